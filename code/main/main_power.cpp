// Mains-loss reaction, polled by the supervision loop.
#include "main_power.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "conf_opt.h"
#include "dev_opt_gpio.h"
#include "history_opt.h"
#include "oled96.h"
#include "socket_opt_frame.h"
#include "socket_opt_link_io.h"

namespace {

// Switch-off once, "SF:1" offered on three turns, once per process lifetime.
uint8_t lost_power_notify = MAINS_NOTIFY_COUNT;

void loads_off(void) {
    dev_opt_led(0);
    dev_opt_fan(0);
    for (int pin : MAINS_LOAD_PINS) dev_gpio_write(pin, 0);
    oledShutdown();
    history_opt_update(HISTORY_POWER_LOST, HISTORY_WARNING_GAP, nullptr);
}

}  // namespace

int lost_power_check(void) {
    uint8_t lost = dev_gpio_read(GPIO_MAINS);
    if (lost != 1 || lost_power_notify == 0 || g_dev_restart != 0) return 0;
    if (lost_power_notify == MAINS_NOTIFY_COUNT) loads_off();
    lost_power_notify--;

    char payload[CLOUD_TEXT_PAYLOAD];
    char frame[CLOUD_TEXT_FRAME];
    snprintf(payload, sizeof(payload), "{[%s][%s]}", conf_setting.device_num, "SF:1");
    int len = static_cast<int>(strlen(payload));
    build_pakedge(MSG_ALARM_RAISED, frame, payload, len);

    // Sent directly, not queued, so that it leaves at once.
    socket_opt_send_now(frame, CLOUD_HEAD_LEN + len);
    return 0;
}

void lost_power_reset(void) {
    lost_power_notify = MAINS_NOTIFY_COUNT;
}
