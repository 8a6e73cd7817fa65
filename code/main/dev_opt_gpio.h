#pragma once

#include <atomic>
#include <cstdint>

// GPIO lines and outputs (sysfs).

// Non-zero disables the mains-loss reaction; set when the mains line cannot be read and by
// the breaker restart and close commands.
extern std::atomic<int32_t> g_dev_restart;

// Sets every line direction; returns the level of the mains monitor line.
int dev_gpio_init(void);
// Locked read of one line: its level (never negative).
uint8_t dev_gpio_read(int pin);
// Locked write of one line.
void dev_gpio_write(int pin, uint8_t value);
// Lamp and fan: 1 on, 0 off.
int dev_opt_led(uint8_t on);
int dev_opt_fan(uint8_t on);
// Drives the settable power outputs from conf_setting.
int dev_opt_relay(void);
