#pragma once

// Mains-loss reaction: one poll of the mains monitor per supervision turn.
int lost_power_check(void);
