#pragma once

#include <cstdint>

// Device start-up: opens the three serial ports of dev_uart, applies the wired network
// settings and drives the power outputs. Called once, before the service threads start.
int dev_opt_init(void);
// mode 1 re-configures rows 0 and 1 whose settings changed; other modes do nothing. Returns 0.
int dev_opt_setting_update(uint8_t mode);
