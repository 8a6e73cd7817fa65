#pragma once

#include <cstdint>

// One pass of the box status monitor: climate, light, extension board, breaker, door,
// water. Returns 0.
int box_status_update(void);
// Box status monitor thread: a pass every second (plus the waits inside a pass).
void *pthread_main_handle(void *arg);

// One round of the temperature control: fan and temperature alarm against
// conf_setting.temperature_h / temperature_l. Returns the event (1 too hot, 2 too cold, 0).
int dev_opt_temperature_control(void);
// Temperature control thread: a round every 5 s.
void *pthread_sensor_handle(void *arg);
