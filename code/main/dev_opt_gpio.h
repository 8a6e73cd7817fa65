#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Kernel GPIO numbers of the board's discrete lines.
constexpr int GPIO_DC12V_1 = 117;
constexpr int GPIO_DC12V_2 = 115;
constexpr int GPIO_DC12V_3 = 116;
constexpr int GPIO_DC12V_4 = 129;
constexpr int GPIO_AC24V_1 = 123;
constexpr int GPIO_LAMP = 121;
constexpr int GPIO_FAN = 120;
constexpr int GPIO_GPS = 136;
constexpr int GPIO_SPARE = 122;
constexpr int GPIO_MAINS = 124;  // in, 1 = mains lost
constexpr int GPIO_DOOR = 119;   // in, 1 = door open
constexpr int GPIO_WATER = 118;  // in, 0 = water present
constexpr int GPIO_KEY1 = 3;     // in, 0 = pressed (board_type 0 only)
constexpr int GPIO_KEY2 = 4;

// The sysfs GPIO class's export file: a line's files exist once its number is written there.
constexpr const char *GPIO_EXPORT_PATH = "/sys/class/gpio/export";
constexpr const char *GPIO_UNEXPORT_PATH = "/sys/class/gpio/unexport";

// Held around every sysfs access made through dev_gpio_read / dev_gpio_write.
extern pthread_mutex_t gpio_mutex;
// Set when the mains line cannot be read and by the breaker restart/close commands;
// while non-zero the mains-loss check ignores the line. Never reset.
extern std::atomic<int32_t> g_dev_restart;

// Sysfs primitives: open, use and close on every call. 0 (or the level) / -1.
int gpio_direction(int pin, int out);
int gpio_write(int pin, uint8_t value);
int gpio_read(int pin);

// Locked access used by every thread. A failed read yields 0, for the mains line 1.
uint8_t dev_gpio_read(int pin);
void dev_gpio_write(int pin, uint8_t value);

// Lamp and fan: 1 on, 0 off (history line each), always the change bit. Return 0.
int dev_opt_led(uint8_t on);
int dev_opt_fan(uint8_t on);
// Drives the five settable power outputs from conf_setting. Returns 0.
int dev_opt_relay(void);
// Sets every line's direction (start-up, single-threaded); returns the mains line level.
int dev_gpio_init(void);
