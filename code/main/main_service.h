#pragma once

// Service threads; each never returns.
void *pthread_watchdog_handler(void *arg);
void *pthread_sys_led_handle(void *arg);
void *pthread_update_net_link_status(void *arg);
