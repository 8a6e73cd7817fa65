#pragma once

#include <cstdint>

// Key codes of both key sources.
constexpr uint8_t KEY_NONE = 0;
constexpr uint8_t KEY_1 = 1;
constexpr uint8_t KEY_2 = 2;
constexpr uint8_t KEY_BOTH = 3;

extern int32_t dht11_fd;  // /dev/dht11, -1 while closed
extern int32_t key_fd;    // /dev/input/event1, -1 while closed

constexpr const char *KEY_EVENT_PATH = "/dev/input/event1";
// Linux key codes of the two keys on the input device: down arrow (key 1), up arrow (key 2).
constexpr uint16_t KEY_CODE_DOWN = 108;
constexpr uint16_t KEY_CODE_UP = 103;
// The board variant: 1 when the key input device existed at start-up (keys as input events),
// else 0 (keys on GPIO 3 and 4). Set once, by dev_board_type_init at start-up.
extern int board_type;
int dev_board_type_init(void);

// Temperature and humidity sensor: a 6-byte record.
constexpr const char *DHT11_PATH = "/dev/dht11";
constexpr int DHT11_RECORD_SIZE = 6;
int dev_dht11_open(void);
// temperature in tenths of a degree; 0 when both were written, 1 on a read error.
int dev_dht11_read(int32_t *temperature, uint8_t *humidity);
// Decodes one sensor record (bytes 0, 2 and 3).
void dev_dht11_decode(const uint8_t rec[6], int32_t *temperature, uint8_t *humidity);

// Light level from ADC channel 9 of the first IIO device: raw * scale / 10 * 0.7; 0.0 on failure.
constexpr const char *ADC_RAW_PATH = "/sys/bus/iio/devices/iio:device0/in_voltage9_raw";
constexpr const char *ADC_SCALE_PATH = "/sys/bus/iio/devices/iio:device0/in_voltage_scale";
float dev_light_read(void);
float dev_light_level(int raw, double scale);

// Keys as input events (board_type 1): the code gathered during two 10 ms rounds.
int dev_key_open(void);
uint8_t dev_key_read(void);
// Keys as GPIO 3 and 4 (board_type 0), active low.
uint8_t key_scan(void);
