#include "main_web.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_breaker.h"
#include "dev_opt_ext.h"
#include "dev_opt_gpio.h"
#include "fournet_opt.h"
#include "gps_opt.h"
#include "history_opt.h"
#include "history_opt_log.h"
#include "main_uart_service.h"
#include "oled96.h"
#include "shm_opt.h"
#include "socket_opt_ipc.h"
#include "socket_opt_link.h"

// alarm_bits reaches the area as the box keeps it: the area's meanings are the box's own.
static_assert(SHM_ALARM_TEMPERATURE == ALARM_TEMPERATURE && SHM_ALARM_WATER == ALARM_WATER &&
              SHM_ALARM_DOOR == ALARM_DOOR);

namespace {

// Text copy: up to the source's NUL (within its width), cut to the destination less one,
// the rest of the destination zeroed.
template <size_t D, size_t S>
void text_copy(char (&dst)[D], const char (&src)[S]) {
    size_t n = strnlen(src, S);
    if (n > D - 1) n = D - 1;
    memcpy(dst, src, n);
    memset(dst + n, 0, D - n);
}

// Whole copy of a settings field into the area.
template <size_t N>
void whole_copy(char (&dst)[N], const char (&src)[N]) {
    memcpy(dst, src, N);
}

// Whole copy of an area field into the settings: the web side may fill all N bytes, so the
// last one is always the terminator.
template <size_t N>
void whole_copy_in(char (&dst)[N], const char (&src)[N]) {
    memcpy(dst, src, N);
    dst[N - 1] = 0;
}

void gps_text(char (&dst)[10], float value, char dir) {
    memset(dst, 0, sizeof dst);
    const float degrees = value / 100.0f;
    snprintf(dst, sizeof dst, "%.02f%c", static_cast<double>(degrees), dir);
}

template <class T>
T breaker_field(const uint8_t *block, size_t offset) {
    T v;
    memcpy(&v, block + offset - offsetof(box_status_t, breaker_valid), sizeof v);
    return v;
}

void query_breaker(intelligent_conf_t &a) {
    uint8_t block[BREAKER_BLOCK_SIZE];
    dev_reclosing_block_copy(block);
    a.breaker_valid = breaker_field<uint8_t>(block, offsetof(box_status_t, breaker_valid));
    a.breaker_status = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_status));
    a.breaker_current =
        static_cast<int16_t>(breaker_field<int16_t>(block, offsetof(box_status_t, breaker_current)) / 10);
    a.breaker_leakage = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_leakage));
    a.breaker_voltage = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_voltage));
    static constexpr size_t counts[5] = {
        offsetof(box_status_t, breaker_curerr), offsetof(box_status_t, breaker_leakerr),
        offsetof(box_status_t, breaker_vinlerr), offsetof(box_status_t, breaker_vinherr),
        offsetof(box_status_t, breaker_vinoff)};
    for (int i = 0; i < 5; i++) a.breaker_counts[i] = breaker_field<int16_t>(block, counts[i]);
    a.breaker_thunder = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_thunder));
}

void query_cameras(intelligent_conf_t &a) {
    for (int i = 0; i < SHM_IPC_ENTRIES; i++) {
        server_set_ipc_info_t rec;
        ipc_info_get(i, &rec);
        a.ipc[i].start_detection = static_cast<uint8_t>(rec.startDetection);
        a.ipc[i].port = static_cast<uint8_t>(rec.port);
        text_copy(a.ipc[i].pdip, rec.pdip);
    }
}

void query_uart(intelligent_conf_t &a) {
    const conf_setting_t &c = conf_setting;
    a.uart_select = static_cast<uint8_t>(c.uart_select);
    if (c.uart_select == 0) {
        a.uart_baud = c.rs485_baud;
        a.uart_databit = c.rs485_databit;
        a.uart_stopbit = c.rs485_stopbit;
        a.uart_parity = c.rs485_parity;
    } else if (c.uart_select == 1) {
        a.uart_baud = c.rs232_baud;
        a.uart_databit = c.rs232_databit;
        a.uart_stopbit = c.rs232_stopbit;
        a.uart_parity = c.rs232_parity;
    }
}

// ---- the copies of the area's field table (shm_opt_area.h)

uint8_t flag_on(uint8_t flag, uint8_t on) {
    return on ? flag == on : flag != 0;
}

template <auto A, auto B>
constexpr bool same_member() {
    if constexpr (std::is_same_v<decltype(A), decltype(B)>)
        return A == B;
    else
        return false;
}

// A query's copy of setting M into a status field; with a flag, only while the flag (the
// status field, copied before it) is on.
template <shm_copy R, auto M, shm_when W = shm_when::always, auto FLAG = nullptr, uint8_t ON = 0, class D>
void to_area(D &dst, const intelligent_conf_t &a, const conf_setting_t &c) {
    if constexpr (W != shm_when::always)
        if (!flag_on(a.*FLAG, ON)) return;
    if constexpr (R == shm_copy::whole)
        whole_copy(dst, c.*M);
    else if constexpr (R == shm_copy::cut)
        text_copy(dst, c.*M);
    else
        dst = static_cast<D>(c.*M);
}

// A save's copy of a settings field into setting M; the settings that other threads read go
// through their accessors (conf_opt.h).
template <shm_copy R, auto M, shm_when W = shm_when::always, auto FLAG = nullptr, uint8_t ON = 0, class S>
void to_conf(const S &src, const intelligent_conf_t &a, conf_setting_t &c) {
    auto &dst = c.*M;
    if constexpr (W != shm_when::always) {
        if (!flag_on(a.*FLAG, ON)) {
            if constexpr (W == shm_when::flag_on_else_empty) memset(dst, 0, sizeof dst);
            return;
        }
    }
    if constexpr (same_member<M, &conf_setting_t::switch_en>()) {
        static_assert(R == shm_copy::value);
        conf_switch_en_set(src);
    } else if constexpr (same_member<M, &conf_setting_t::ip_addr>()) {
        static_assert(R == shm_copy::whole);
        conf_ip_addr_set(src);
    } else if constexpr (R == shm_copy::whole) {
        whole_copy_in(dst, src);
    } else if constexpr (R == shm_copy::cut) {
        text_copy(dst, src);
    } else {
        dst = static_cast<std::remove_reference_t<decltype(dst)>>(src);
    }
}

template <class T>
void no_copy(T &, const intelligent_conf_t &, const conf_setting_t &) {}

#define GET_NONE no_copy
#define GET_WHOLE(m) to_area<shm_copy::whole, &conf_setting_t::m>
#define GET_CUT(m) to_area<shm_copy::cut, &conf_setting_t::m>
#define GET_VALUE(m) to_area<shm_copy::value, &conf_setting_t::m>
#define GET_WHOLE_IF(m, flag, on) \
    to_area<shm_copy::whole, &conf_setting_t::m, shm_when::flag_on, &intelligent_conf_t::flag, on>
#define GET_CUT_IF(m, flag, on) \
    to_area<shm_copy::cut, &conf_setting_t::m, shm_when::flag_on, &intelligent_conf_t::flag, on>
#define SET_NONE no_copy
#define SET_WHOLE(m) to_conf<shm_copy::whole, &conf_setting_t::m>
#define SET_CUT(m) to_conf<shm_copy::cut, &conf_setting_t::m>
#define SET_VALUE(m) to_conf<shm_copy::value, &conf_setting_t::m>
#define SET_WHOLE_IF(m, flag, on) \
    to_conf<shm_copy::whole, &conf_setting_t::m, shm_when::flag_on, &intelligent_conf_t::flag, on>
#define SET_CUT_ONLY_IF(m, flag, on) \
    to_conf<shm_copy::cut, &conf_setting_t::m, shm_when::flag_on_else_empty, &intelligent_conf_t::flag, on>

struct field_copy_t {
    uint32_t bit;
    void (*copy)(intelligent_conf_t &a, conf_setting_t &c);
};
#define GET_ENTRY(f, off, w, kind, bit, secret, copy, key) \
    {bit, [](intelligent_conf_t &a, conf_setting_t &c) { GET_##copy(a.f, a, c); }},
#define SET_ENTRY(f, off, w, kind, bit, secret, copy, key) \
    {bit, [](intelligent_conf_t &a, conf_setting_t &c) { SET_##copy(a.f, a, c); }},
constexpr field_copy_t get_copies[] = {SHM_STATUS_FIELDS(GET_ENTRY)};
constexpr field_copy_t set_copies[] = {SHM_SETTINGS_FIELDS(SET_ENTRY)};
#undef GET_ENTRY
#undef SET_ENTRY

// The table's copies of one group, in table order (a flag before the fields it governs).
template <size_t N>
void copy_group(const field_copy_t (&copies)[N], uint32_t bit, intelligent_conf_t &a, conf_setting_t &c) {
    for (const field_copy_t &x : copies)
        if (x.bit == bit) x.copy(a, c);
}

// ---- each group's own step: what is not a copy of one setting, the history line, the side
// effects. Groups run in this order; a step of bit 0 runs on every request.

struct get_step_t {
    uint32_t bit;
    void (*step)(intelligent_conf_t &a, const conf_setting_t &c, uint32_t f);
};

const get_step_t get_steps[] = {
    {WEB_GET_IDENTITY,
     [](intelligent_conf_t &a, const conf_setting_t &, uint32_t) {
         const gps_fix_t g = gps_opt_fix();
         gps_text(a.gps_longitude, g.longitude, g.lon_dir);
         gps_text(a.gps_latitude, g.latitude, g.lat_dir);
     }},
    {WEB_GET_THRESHOLDS, nullptr},
    {WEB_GET_OUTPUTS,
     [](intelligent_conf_t &a, const conf_setting_t &c, uint32_t) {
         a.dc_12v[0] = c.dc_12v_1;
         a.dc_12v[1] = c.dc_12v_2;
         a.dc_12v[2] = c.dc_12v_3;
         a.dc_12v[3] = c.dc_12v_4;
         a.out_spare = 0;
     }},
    {WEB_GET_CLIMATE,
     [](intelligent_conf_t &a, const conf_setting_t &, uint32_t) {
         a.temperature = box_status.temperature;
         a.humidity = box_status.humidity;
         a.light = box_status.light;
     }},
    {WEB_GET_CABINET,
     [](intelligent_conf_t &a, const conf_setting_t &, uint32_t) {
         a.door = box_status.door;
         a.water = box_status.water;
         a.lamp = box_status.lamp;
         a.fan = box_status.fan;
     }},
    {WEB_GET_NETWORK, nullptr},
    {WEB_GET_LOG, nullptr},
    {WEB_GET_ALARMS, [](intelligent_conf_t &a, const conf_setting_t &,
                        uint32_t) { a.alarm_bits = box_status.alarm_bits.load(); }},
    {WEB_GET_LOGIN, [](intelligent_conf_t &, const conf_setting_t &,
                       uint32_t) { history_opt_update(HISTORY_TEXT, 0, "user login success"); }},
    {WEB_GET_CLOUD, [](intelligent_conf_t &a, const conf_setting_t &,
                       uint32_t) { a.server_link = server_link_status.load(); }},
    {WEB_GET_SWITCH, [](intelligent_conf_t &a, const conf_setting_t &,
                        uint32_t) { a.switch_link = switch_link_status.load(); }},
    {WEB_GET_BREAKER, [](intelligent_conf_t &a, const conf_setting_t &, uint32_t) { query_breaker(a); }},
    {WEB_GET_CAMERAS, [](intelligent_conf_t &a, const conf_setting_t &, uint32_t) { query_cameras(a); }},
    {WEB_GET_VIDEO, nullptr},
    {WEB_GET_UPLINK, nullptr},
    {WEB_GET_UART, [](intelligent_conf_t &a, const conf_setting_t &, uint32_t) { query_uart(a); }},
    {WEB_GET_UART_RX, [](intelligent_conf_t &, const conf_setting_t &, uint32_t) { update_uart_dev_msg(); }},
    {0, [](intelligent_conf_t &, const conf_setting_t &,
           uint32_t f) { page_at_uart_service = (f & WEB_GET_UART_RX) ? 1 : 0; }},
};

// A set step returns the request's result, or NO_RESULT to leave it.
constexpr int32_t NO_RESULT = -1;
struct set_step_t {
    uint32_t bit;
    int32_t (*step)(intelligent_conf_t &a, conf_setting_t &c, uint32_t f);
};

const set_step_t set_steps[] = {
    {WEB_SET_DEVICE_NUM,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         text_copy(c.mac_addr, c.device_num);
         dev_to_mac(c.mac_addr, '-', ':');
         set_local_mac("eth0", c.mac_addr);
         history_opt_textf("set device_num : %s", c.device_num);
         conf_opt_setting_update(1);
         sys_info_update(1);
         return 1;
     }},
    {WEB_SET_THRESHOLDS,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         history_opt_textf("set temph : %d templ : %d", c.temperature_h, c.temperature_l);
         return 1;
     }},
    {WEB_SET_OUTPUTS,
     [](intelligent_conf_t &a, conf_setting_t &c, uint32_t) {
         c.dc_12v_1 = a.set_dc_12v[0];
         c.dc_12v_2 = a.set_dc_12v[1];
         c.dc_12v_3 = a.set_dc_12v[2];
         c.dc_12v_4 = a.set_dc_12v[3];
         dev_opt_relay();
         history_opt_textf("set dc1:%d dc2:%d dc3:%d dc4:%d ac1:%d", c.dc_12v_1, c.dc_12v_2, c.dc_12v_3,
                           c.dc_12v_4, c.ac_24v_1);
         return 1;
     }},
    {WEB_SET_ALARM_CLOSE,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         history_opt_textf("set close_alarm_en %s", c.close_alarm_en ? "enable" : "disable");
         return 1;
     }},
    {WEB_SET_LOG,
     [](intelligent_conf_t &a, conf_setting_t &c, uint32_t) {
         // Shared with the forwarding thread, which reads them on its own.
         sys_log_settings_store(a.set_sys_log_en, a.set_sys_log_server_ip, sizeof a.set_sys_log_server_ip);
         if (c.sys_log_en)
             history_opt_textf("set logserver ip %s", c.sys_log_server_ip);
         else
             history_opt_textf("close log server");
         return 1;
     }},
    {WEB_SET_PASSWORD,
     [](intelligent_conf_t &, conf_setting_t &, uint32_t) {
         history_opt_textf("change password");
         return 1;
     }},
    {WEB_SET_CLOUD,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         if (c.server_en) {
             socket_update();
             history_opt_textf("set cloud server ip %s", c.server_ip);
         } else {
             history_opt_textf("close cloud server");
         }
         return 1;
     }},
    {WEB_SET_SWITCH,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         if (c.switch_en) {
             socket_update();
             history_opt_textf("set connect switch ip %s", c.switch_ip);
         } else {
             history_opt_textf("close connect switch");
         }
         return 1;
     }},
    {WEB_SET_ADDRESS,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         fournet_ip_set("eth0", c.ip_addr);
         fournet_mask_set("eth0", c.mask);
         fournet_route_set(c.gateway);
         history_opt_textf("set box ip %s", c.ip_addr);
         return 1;
     }},
    {WEB_SET_VIDEO,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         history_opt_textf("set video camera IP : %s", c.video_ipc_ip);
         return 1;
     }},
    {WEB_SET_UPLINK,
     [](intelligent_conf_t &, conf_setting_t &c, uint32_t) {
         history_opt_textf("choose net way : %s", c.net_choice ? "4G" : "line");
         return 1;
     }},
    {WEB_SET_UART,
     [](intelligent_conf_t &, conf_setting_t &, uint32_t) {
         if (ext_board_fitted()) return 0;
         uart_set_handle();
         return 1;
     }},
    {0,
     [](intelligent_conf_t &, conf_setting_t &, uint32_t f) {
         page_at_uart_service = (f & (WEB_SET_UART | WEB_SET_UART_SEND)) ? 1 : 0;
         return NO_RESULT;
     }},
    {WEB_SET_UART_SEND,
     [](intelligent_conf_t &, conf_setting_t &, uint32_t) {
         uart_send_msg();
         return 1;
     }},
    {WEB_SET_SAVE,
     [](intelligent_conf_t &, conf_setting_t &, uint32_t) {
         conf_opt_setting_update(1);
         return 1;
     }},
    {WEB_SET_BREAKER_RESET,
     [](intelligent_conf_t &, conf_setting_t &, uint32_t) {
         dev_reclosing_reset_alarm();
         reclosing_info_update(1);
         return 1;
     }},
    {WEB_SET_REBOOT,
     [](intelligent_conf_t &, conf_setting_t &, uint32_t) {
         oledShutdown();
         dev_opt_led(0);
         dev_opt_fan(0);
         for (int pin : {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1})
             dev_gpio_write(pin, 0);
         history_opt_textf("system reboot");
         return 1;
     }},
};

}  // namespace

int web_get_query_handler(int flags) {
    intelligent_conf_t &a = *intelligent_conf;
    conf_setting_t &c = conf_setting;
    const uint32_t f = static_cast<uint32_t>(flags);
    for (const get_step_t &s : get_steps) {
        if (s.bit != 0 && !(f & s.bit)) continue;
        if (s.bit != 0) copy_group(get_copies, s.bit, a, c);
        if (s.step) s.step(a, c, f);
    }
    a.get_flags = 0;
    return 0;
}

int web_set_query_handler(int flags) {
    intelligent_conf_t &a = *intelligent_conf;
    conf_setting_t &c = conf_setting;
    const uint32_t f = static_cast<uint32_t>(flags);
    for (const set_step_t &s : set_steps) {
        if (s.bit != 0 && !(f & s.bit)) continue;
        if (s.bit != 0) copy_group(set_copies, s.bit, a, c);
        const int32_t result = s.step(a, c, f);
        if (result != NO_RESULT) a.set_result = result;
    }
    a.set_flags = 0;
    return 0;
}
