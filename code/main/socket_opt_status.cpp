// Status reports: change report 106, alarms 110/116, power records 145-147, keep-alive 666.
#include "socket_opt_status.h"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_breaker.h"
#include "dev_opt_ext.h"
#include "gps_opt.h"
#include "socket_opt_frame.h"
#include "socket_opt_link.h"
#include "socket_opt_link_io.h"
#include "socket_opt_queue.h"

namespace {

constexpr int ITEM_LIST_SIZE = 512;
constexpr int ITEM_SIZE = 128;

// Appends one item to list, with a leading comma unless the list is empty; cut to size.
void append_item(char *list, size_t size, const char *fmt, ...) {
    char item[ITEM_SIZE];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(item, sizeof(item), fmt, ap);
    va_end(ap);
    size_t used = strnlen(list, size);
    if (used + 1 >= size) return;
    snprintf(list + used, size - used, "%s%s", used ? "," : "", item);
}

// value / divisor with the given number of fractional digits; the sign is kept also when
// the whole part is 0 (-5 tenths is -0.5).
void fixed_point(char *out, size_t size, long value, long divisor, int digits) {
    long mag = labs(value);
    snprintf(out, size, "%s%ld.%0*ld", value < 0 ? "-" : "", mag / divisor, digits, mag % divisor);
}

int status_bit(int16_t status, int bit) {
    return (status >> bit) & 1;
}

void breaker_item(char *list, size_t size) {
    // A copy taken under the breaker block's lock: never half a reply.
    box_status_t b;
    dev_reclosing_block_snapshot(&b);
    char current[24];
    fixed_point(current, sizeof(current), b.breaker_current, 100, 2);
    // The voltage goes out raw when Z1 is first, plus 1 when it follows other items.
    int voltage = b.breaker_voltage + (list[0] ? 1 : 0);
    append_item(list, size, "Z1:%d#%d#%d#%d#%d#%s#%d#%d#%d#%d#%d#%d#%d#%d", b.breaker_valid,
                status_bit(b.breaker_status, 0), status_bit(b.breaker_status, 3),
                status_bit(b.breaker_status, 1), status_bit(b.breaker_status, 2), current, voltage,
                b.breaker_leakage, b.breaker_curerr, b.breaker_leakerr, b.breaker_vinlerr, b.breaker_vinherr,
                b.breaker_vinoff, b.breaker_thunder);
}

struct alarm_item_t {
    uint32_t bit;
    const char *key;
};
constexpr alarm_item_t ALARM_ITEMS[] = {{ALARM_TEMPERATURE, "S1"}, {ALARM_DOOR, "S4"}, {ALARM_WATER, "S5"}};

// "{[device][list]}": its length.
int report_payload(const char *list, char *payload, size_t size) {
    snprintf(payload, size, "{[%s][%s]}", conf_setting.device_num, list);
    return static_cast<int>(strnlen(payload, size));
}

void queue_text(int msg_id, const char *list, int *queued) {
    char payload[CLOUD_TEXT_PAYLOAD];
    int len = report_payload(list, payload, sizeof(payload));
    *queued = socket_opt_queue_frame(msg_id, payload, len, msg_id);
}

}  // namespace

int get_sys_runtime(void) {
    struct sysinfo info;
    if (sysinfo(&info) != 0) return 0;
    return static_cast<int>(info.uptime);
}

void status_report_items(uint32_t flags, char *list, size_t size) {
    const box_status_t &b = box_status;
    list[0] = 0;
    if (flags & CHG_TEMPERATURE) {
        char t[24];
        fixed_point(t, sizeof(t), b.temperature, 10, 1);
        append_item(list, size, "S1:%s", t);
    }
    if (flags & CHG_HUMIDITY) append_item(list, size, "S2:%d", b.humidity);
    if (flags & CHG_LIGHT) append_item(list, size, "S3:%0.2f", static_cast<double>(b.light));
    if (flags & CHG_DOOR) append_item(list, size, "S4:%d", b.door);
    if (flags & CHG_WATER) append_item(list, size, "S5:%d", b.water);
    if (flags & CHG_LAMP) append_item(list, size, "S6:%d", b.lamp);
    if (flags & CHG_GPS) {
        const gps_fix_t g = gps_opt_fix();
        append_item(list, size, "S8:%.3f%c,%.3f%c", static_cast<double>(g.longitude) / 100, g.lon_dir,
                    static_cast<double>(g.latitude) / 100, g.lat_dir);
    }
    const conf_setting_t &c = conf_setting;
    if (flags & CHG_RELAY_A)
        append_item(list, size, "S9:%d%d%d%d%d%d%d%d", 0, 0, 0, 0, c.dc_12v_4, c.dc_12v_3, c.dc_12v_2,
                    c.dc_12v_1);
    if (flags & CHG_RELAY_B) append_item(list, size, "SA:%d%d%d%d%d%d%d%d", 0, 0, 0, 0, 0, 0, 0, c.ac_24v_1);
    if (flags & CHG_FAN) append_item(list, size, "SC:%d", b.fan);
    if (flags & CHG_KEY_CODE)
        append_item(list, size, "SP:%d%d%d", b.key_code[0], b.key_code[1], b.key_code[2]);
    if (flags & CHG_BREAKER) breaker_item(list, size);
    append_item(list, size, "ST:%d", get_sys_runtime());
}

void status_alarm_items(uint32_t cur, uint32_t last, int raised, char *list, size_t size) {
    list[0] = 0;
    for (const alarm_item_t &a : ALARM_ITEMS) {
        bool on = (cur & a.bit) != 0;
        bool changed = ((cur ^ last) & a.bit) != 0;
        if (changed && on == (raised != 0)) append_item(list, size, "%s:%d", a.key, raised ? 1 : 0);
    }
}

void update_status_pass(status_report_state_t *st) {
    char list[ITEM_LIST_SIZE];
    int queued = 0;

    // 1. Pending changes. The bits are taken and the report built under the server lock, so no
    // report from before a login can be queued after it; bits are taken before the values are
    // read, so a bit set again meanwhile stays pending for the next report. While the link is
    // down, or a new connection waits for its full report, the bits stay pending.
    {
        queue_producer_hold hold;
        if (server_link_status == 1 && !server_full_report_wait) {
            uint32_t flags = box_status_take_change();
            if (flags != 0) {
                status_report_items(flags, list, sizeof(list));
                char payload[CLOUD_TEXT_PAYLOAD];
                int len = report_payload(list, payload, sizeof(payload));
                socket_opt_queue_frame_held(hold, MSG_STATUS, payload, len, MSG_STATUS);
                st->keepalive_cnt = 0;
            }
        }
    }

    // 2. Alarm transitions, both sets against the same last reported word.
    uint32_t cur = box_status.alarm_bits.load();
    uint32_t last = st->report_alarm_status;
    if (cur != last) {
        status_alarm_items(cur, last, 1, list, sizeof(list));
        if (list[0]) {
            queue_text(MSG_ALARM_RAISED, list, &queued);
            if (queued) st->report_alarm_status = cur;
        }
        status_alarm_items(cur, last, 0, list, sizeof(list));
        if (list[0]) {
            queue_text(MSG_ALARM_CLEARED, list, &queued);
            if (queued) {
                st->keepalive_cnt = 0;
                st->report_alarm_status = cur;
            }
        }
    }

    // 3. Raw power channel records, about every 10 s; all three queued under id 145.
    if (st->power_cnt == STATUS_EVERY_PASSES) {
        st->power_cnt = 0;
        const power_info_t *records[] = {&dc_info, &ac24_info, &ac220_info};
        const int ids[] = {MSG_DC_INFO, MSG_AC24_INFO, MSG_AC220_INFO};
        for (int i = 0; i < 3; i++) {
            power_info_t rec;
            dev_ext_power_info_copy(records[i], &rec);
            socket_opt_queue_frame(ids[i], &rec, sizeof(rec), MSG_DC_INFO);
        }
    } else {
        st->power_cnt++;
    }

    // 4. Keep-alive after about 10 s without a 106 or 116.
    if (st->keepalive_cnt == STATUS_EVERY_PASSES) {
        st->keepalive_cnt = 0;
        queue_text(MSG_KEEPALIVE, "", &queued);
    } else {
        st->keepalive_cnt++;
    }
}

void *update_status_thread(void *arg) {
    (void)arg;
    puts("socket_status_thread creat");
    status_report_state_t st{};
    for (;;) {
        update_status_pass(&st);
        usleep(STATUS_PERIOD_MS * 1000);
    }
    return nullptr;
}
