/*
 * Two endless thread loops work on the shared box_status. The sampling loop reads sensors and
 * inputs about once a second, compares them with the stored state and turns differences into
 * change bits, alarms, history lines and lamp switching. The control loop wakes every five
 * seconds, compares the stored temperature with the configured limits and drives the fan and the
 * temperature alarm. It takes the temperature the sampling loop accepted, not the raw reading, so
 * the sampling has to run first.
 */
#include "dev_opt_monitor.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_breaker.h"
#include "dev_opt_ext.h"
#include "dev_opt_gpio.h"
#include "dev_opt_sensor.h"
#include "history_opt.h"
#include "socket_opt_link.h"
#include "upload_video.h"

namespace {

constexpr int32_t TEMPERATURE_WINDOW = 50;  // tenths of a degree
constexpr useconds_t DOOR_DEBOUNCE_US = 300 * 1000;
constexpr uint8_t SLOW_PASSES = 5;

void monitor_climate(void) {
    // A failed read leaves both raw fields untouched, so the comparisons below then work on the
    // last good reading.
    dev_dht11_read(&box_status.temperature_raw, &box_status.humidity_raw);
    if (box_status.temperature_raw != box_status.temperature) {
        // A jump of more than 5.0 degrees from the accepted value is not taken over: with 250
        // stored, 290 is accepted and 310 is not. A stored 0 accepts any reading, which lets the
        // first one in.
        if (abs(box_status.temperature_raw - box_status.temperature) <= TEMPERATURE_WINDOW ||
            box_status.temperature == 0)
            box_status.temperature = box_status.temperature_raw;
        box_status_set_change(CHG_TEMPERATURE);
    }
    if (box_status.humidity_raw != box_status.humidity) {
        box_status.humidity = box_status.humidity_raw;
        box_status_set_change(CHG_HUMIDITY);
    }
}

// expected is the opposite of the stored door state, so the usual pass ends at the first read. A
// change counts only when a second read 300 ms later shows it too; that wait holds up the whole
// monitor pass.
void monitor_door(uint8_t expected) {
    if (dev_gpio_read(GPIO_DOOR) != expected) return;
    usleep(DOOR_DEBOUNCE_US);
    if (dev_gpio_read(GPIO_DOOR) != expected) return;
    box_status.door = expected;
    box_status_set_change(CHG_DOOR);
    if (dev_gpio_read(GPIO_DOOR) == 1) {
        box_status_set_alarm(ALARM_DOOR);
        if (box_status.lamp == 0) {
            puts("open led");
            box_status.lamp = 1;
            dev_opt_led(1);
        }
        if (server_link_status == 1) upload_video_capture_clip();
        history_opt_update(HISTORY_DOOR, HISTORY_WARNING_GAP, nullptr);
    } else {
        if (box_status.lamp == 1) {
            puts("close led");
            box_status.lamp = 0;
            dev_opt_led(0);
        }
        box_status_clear_alarm(ALARM_DOOR);
        history_opt_update(HISTORY_TEXT, 0, "door closed");
    }
}

void monitor_water(void) {
    uint8_t level = dev_gpio_read(GPIO_WATER);  // 0 = water
    // The line is low with water while the stored flag is 1 with water, so equal values mean a
    // change: level 0 with stored 0 is water arriving, level 1 with stored 1 is water gone.
    if (level != box_status.water) return;
    box_status.water = static_cast<uint8_t>(1 - level);
    if (box_status.water == 1) {
        box_status_set_change(CHG_WATER);
        history_opt_update(HISTORY_WATER, HISTORY_WARNING_GAP, nullptr);
        box_status_set_alarm(ALARM_WATER);
    } else {
        box_status_clear_alarm(ALARM_WATER);
    }
}

}  // namespace

int box_status_update(void) {
    // Runs from 0 to 4, so the light sensor and the extension board are served on the first pass
    // and on every fifth one after it.
    static uint8_t pass = 0;
    uint8_t expected = static_cast<uint8_t>(1 - box_status.door);

    monitor_climate();
    if (pass == 0) box_status.light_raw = dev_light_read();
    if (box_status.light_raw != box_status.light) {
        box_status.light = box_status.light_raw;
        box_status_set_change(CHG_LIGHT);
    }
    if (pass == 0) dev_ext_data_update();
    dev_reclosing_poll_step();
    monitor_door(expected);
    monitor_water();

    if (++pass >= SLOW_PASSES) pass = 0;
    return 0;
}

void *pthread_main_handle(void *) {
    puts("create main pthread");
    for (;;) {
        box_status_update();
        sleep(1);
    }
    return nullptr;
}

// The alarm bit doubles as the memory of an excursion: the history call is made only by the round
// that sets it, and a round within the limits clears it for the next one.
int dev_opt_temperature_control(void) {
    // 64-bit: the limits come from the web and the cloud and may be any 32-bit value.
    int64_t t = box_status.temperature;
    // Limits are whole degrees, the temperature is in tenths: a limit of 30 becomes 300, so 301 is
    // too hot and 300 is not.
    int64_t high = int64_t{conf_setting.temperature_h} * 10;
    int64_t low = int64_t{conf_setting.temperature_l} * 10;
    int event;
    if (t > high) {
        if (box_status.fan != 1) {
            box_status.fan = 1;
            dev_opt_fan(1);
        }
        event = HISTORY_TEMP_HIGH;
    } else {
        if (box_status.fan == 1) {
            box_status.fan = 0;
            dev_opt_fan(0);
        }
        if (t >= low) {
            box_status_clear_alarm(ALARM_TEMPERATURE);
            return 0;
        }
        event = HISTORY_TEMP_LOW;
    }
    // Raised once per excursion; the history limits repeats to one line per 300 s.
    if ((box_status.alarm_bits.fetch_or(ALARM_TEMPERATURE) & ALARM_TEMPERATURE) == 0)
        history_opt_update(event, HISTORY_WARNING_GAP, nullptr);
    return event;
}

void *pthread_sensor_handle(void *) {
    // The pause comes first, so that the first round sees a reading of the monitor rather than
    // the zero of start-up (a false "too low" with a positive low limit, which would also hold
    // back the real warning for 300 s).
    for (;;) {
        sleep(5);
        dev_opt_temperature_control();
    }
    return nullptr;
}
