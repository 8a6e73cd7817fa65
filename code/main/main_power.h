#pragma once

#include <cstdint>

#include "dev_opt_gpio.h"

// Mains-loss reaction: one poll of the mains monitor per supervision turn.
int lost_power_check(void);
// Re-arms the reaction (tests).
void lost_power_reset(void);

constexpr uint8_t MAINS_NOTIFY_COUNT = 3;
// Switched off on mains loss, in this order: DC 12 V outputs 1 to 4, AC 24 V output 1.
constexpr int MAINS_LOAD_PINS[] = {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1};
