#pragma once

#include <atomic>
#include <cstdint>

// The watchdog, armed with this time-out and fed every second.
constexpr const char *WATCHDOG_PATH = "/dev/watchdog0";
constexpr int WATCHDOG_TIMEOUT_S = 60;
// The status LED's brightness file and eth0's carrier file.
constexpr const char *SYS_LED_PATH = "/sys/class/leds/system_status/brightness";
constexpr const char *CARRIER_PATH = "/sys/class/net/eth0/carrier";

// Last carrier value read for eth0: 1 link, 0 no link or unreadable.
extern uint8_t net_link_status;

// Service threads; the argument is ignored and they never return.
void *pthread_watchdog_handler(void *arg);
void *pthread_sys_led_handle(void *arg);
void *pthread_update_net_link_status(void *arg);

// Sets the status LED (1 on, 0 off) through its brightness file; 0 or -1.
int sys_led_set(int on);

// One look at eth0's carrier (open, read, close), with its console messages.
// -1 when the file cannot be opened, else the stored net_link_status.
int net_link_status_check(void);
