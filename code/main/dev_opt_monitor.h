#pragma once

// Box status monitor and environment alarms.

// Monitor thread: door, water, climate, light and breaker; never returns.
void *pthread_main_handle(void *arg);
// Temperature limits and fan; never returns.
void *pthread_sensor_handle(void *arg);
