#pragma once

#include <cstdint>

// Mains-loss reaction: one poll of the mains monitor per supervision turn.
int lost_power_check(void);
// Re-arms the reaction (tests).
void lost_power_reset(void);

constexpr int MAINS_MONITOR_PIN = 124;  // 1 = mains lost
constexpr uint8_t MAINS_NOTIFY_COUNT = 3;
// DC 12 V outputs 1 to 4, then AC 24 V output 1: switched off on mains loss.
constexpr int MAINS_LOAD_PINS[] = {117, 115, 116, 129, 123};
