#include "main_web.h"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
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
    // strnlen keeps the read inside src even when it holds no NUL. With D = 16 and an 18-character
    // text, n is cut to 15 and the last byte becomes the terminator; n never exceeds D - 1, so at
    // least one zero is written.
    size_t n = strnlen(src, S);
    if (n > D - 1) n = D - 1;
    memcpy(dst, src, n);
    memset(dst + n, 0, D - n);
}

// Whole copy of a settings field into the area.
template <size_t N>
void whole_copy(char (&dst)[N], const char (&src)[N]) {
    // Both arrays must have the same width or the template does not match. Bytes behind the NUL
    // are copied too, and no terminator is added, so the text ends only where the settings field
    // ends it.
    memcpy(dst, src, N);
}

// Whole copy of an area field into the settings: the web side may fill all N bytes, so the
// last one is always the terminator.
template <size_t N>
void whole_copy_in(char (&dst)[N], const char (&src)[N]) {
    memcpy(dst, src, N);
    dst[N - 1] = 0;
}

// Divides by 100 and prints two decimals and the direction letter: 12345.0 with 'E' gives
// "123.45E". At most nine characters fit and snprintf cuts the rest. The area is zeroed first, so
// nothing of a longer earlier text stays behind the new one.
void gps_text(char (&dst)[10], float value, char dir) {
    memset(dst, 0, sizeof dst);
    const float degrees = value / 100.0f;
    snprintf(dst, sizeof dst, "%.02f%c", static_cast<double>(degrees), dir);
}

// The block starts at breaker_valid, while offset counts from the start of box_status_t, so the
// difference is the place in the block: breaker_valid itself is read at 0. memcpy is used because
// a field may lie unaligned in the byte array. T must have the field's width.
template <class T>
T breaker_field(const uint8_t *block, size_t offset) {
    T v;
    memcpy(&v, block + offset - offsetof(box_status_t, breaker_valid), sizeof v);
    return v;
}

// Takes one copy of the breaker block and reads every value from that copy, not from box_status
// field by field.
void query_breaker(intelligent_conf_t &a) {
    uint8_t block[BREAKER_BLOCK_SIZE];
    dev_reclosing_block_copy(block);
    a.breaker_valid = breaker_field<uint8_t>(block, offsetof(box_status_t, breaker_valid));
    a.breaker_status = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_status));
    // Integer division drops the remainder toward zero: 57 becomes 5 and -57 becomes -5. The area
    // therefore holds a tenth of the stored value, while leakage and voltage pass unscaled.
    a.breaker_current =
        static_cast<int16_t>(breaker_field<int16_t>(block, offsetof(box_status_t, breaker_current)) / 10);
    a.breaker_leakage = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_leakage));
    a.breaker_voltage = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_voltage));
    // The order of this table decides which counter lands at which index of breaker_counts, so the
    // reader of the area depends on it.
    static constexpr size_t counts[5] = {
        offsetof(box_status_t, breaker_curerr), offsetof(box_status_t, breaker_leakerr),
        offsetof(box_status_t, breaker_vinlerr), offsetof(box_status_t, breaker_vinherr),
        offsetof(box_status_t, breaker_vinoff)};
    for (int i = 0; i < 5; i++) a.breaker_counts[i] = breaker_field<int16_t>(block, counts[i]);
    a.breaker_thunder = breaker_field<int16_t>(block, offsetof(box_status_t, breaker_thunder));
}

// Each record is fetched into a local first, and only the three fields that the area holds are
// taken from it. Every entry is rewritten on each query, with the address cut and zero-filled by
// text_copy.
void query_cameras(intelligent_conf_t &a) {
    for (int i = 0; i < SHM_IPC_ENTRIES; i++) {
        server_set_ipc_info_t rec;
        ipc_info_get(i, &rec);
        a.ipc[i].start_detection = static_cast<uint8_t>(rec.startDetection);
        a.ipc[i].port = static_cast<uint8_t>(rec.port);
        text_copy(a.ipc[i].pdip, rec.pdip);
    }
}

// The area has a single set of line settings, filled from the RS485 fields for select 0 and from
// the RS232 fields for 1. With another value only uart_select is updated and the four line values
// keep what they held.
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

// ---- boxd's copies between the settings record and the area's fields (shm_opt_area.h): on a
// query from a setting into a status field, on a save from a settings field into a setting.

uint8_t flag_on(uint8_t flag, uint8_t on) {
    return on ? flag == on : flag != 0;
}

// How a field is copied.
enum class copy_how : uint8_t {
    whole,  // every byte of a text of the same width; into the setting the last byte is the end
    cut,    // a text up to its end, cut to fit, the rest zeroed
    value,  // a number or flag
};
// When a save's copy is made: always, or only while a settings flag has a value.
enum class copy_when : uint8_t {
    always,
    flag_on,             // otherwise the setting keeps what it holds
    flag_on_else_empty,  // otherwise the setting is emptied
};

consteval size_t status_index(const char *name) {
    return static_cast<size_t>(shm_status(name) - shm_status_fields);
}

// For each status field, the offset of the flag its value depends on (-1: none). Made once
// outside the copy templates: clang does not evaluate a consteval lookup inside them.
consteval std::array<int, std::size(shm_status_fields)> valid_flag_offsets() {
    std::array<int, std::size(shm_status_fields)> out{};
    for (size_t i = 0; i < out.size(); i++) {
        const char *flag = shm_status_fields[i].valid_flag;
        out[i] = flag != nullptr ? static_cast<int>(shm_status(flag)->offset) : -1;
    }
    return out;
}
constexpr auto VALID_FLAG_OFFSETS = valid_flag_offsets();

// A query's copy of setting M into status field F (its index in the layout); a field the layout marks as
// valid only while a flag is on is copied only then (the flag is copied before it: table order).
template <size_t F, auto A, copy_how H, auto M>
void to_area(intelligent_conf_t &a, conf_setting_t &c) {
    if constexpr (constexpr int flag = VALID_FLAG_OFFSETS[F]; flag >= 0) {
        if (!flag_on(reinterpret_cast<const uint8_t *>(&a)[flag], shm_status_fields[F].valid_on)) return;
    }
    auto &dst = a.*A;
    if constexpr (H == copy_how::whole)
        whole_copy(dst, c.*M);
    else if constexpr (H == copy_how::cut)
        text_copy(dst, c.*M);
    else
        dst = static_cast<std::remove_reference_t<decltype(dst)>>(c.*M);
}

// A save's copy of settings field A into setting M; with a flag, only while the settings flag
// FLAG has the value ON (0: any but 0).
template <auto A, copy_how H, auto M, copy_when W = copy_when::always, auto FLAG = nullptr, uint8_t ON = 0>
void to_conf(intelligent_conf_t &a, conf_setting_t &c) {
    auto &dst = c.*M;
    if constexpr (W != copy_when::always) {
        if (!flag_on(a.*FLAG, ON)) {
            if constexpr (W == copy_when::flag_on_else_empty) memset(dst, 0, sizeof dst);
            return;
        }
    }
    const auto &src = a.*A;
    if constexpr (H == copy_how::whole)
        whole_copy_in(dst, src);
    else if constexpr (H == copy_how::cut)
        text_copy(dst, src);
    else
        dst = static_cast<std::remove_reference_t<decltype(dst)>>(src);
}

struct field_copy_t {
    const shm_field_t *field;  // the group is the field's (its bit)
    void (*copy)(intelligent_conf_t &a, conf_setting_t &c);
};

// Status field f from setting m.
#define GET(f, how, m) \
    { shm_status(#f), to_area<status_index(#f), &intelligent_conf_t::f, copy_how::how, &conf_setting_t::m> }
// Setting m from settings field f; SET_IF copies only while flag has the value on, SET_ONLY_IF
// empties the setting otherwise.
#define SET(f, how, m) \
    { shm_setting(#f), to_conf<&intelligent_conf_t::f, copy_how::how, &conf_setting_t::m> }
#define SET_IF(f, how, m, flag, on)                                                         \
    {                                                                                       \
        shm_setting(#f), to_conf<&intelligent_conf_t::f, copy_how::how, &conf_setting_t::m, \
                                 copy_when::flag_on, &intelligent_conf_t::flag, on>         \
    }
#define SET_ONLY_IF(f, how, m, flag, on)                                                       \
    {                                                                                          \
        shm_setting(#f), to_conf<&intelligent_conf_t::f, copy_how::how, &conf_setting_t::m,    \
                                 copy_when::flag_on_else_empty, &intelligent_conf_t::flag, on> \
    }

// In the area's order: a flag before the fields it governs.
constexpr field_copy_t get_copies[] = {
    GET(device_num, whole, device_num),
    GET(ip_addr, whole, ip_addr),
    GET(mac_addr, whole, mac_addr),
    GET(temperature_h, value, temperature_h),
    GET(temperature_l, value, temperature_l),
    GET(ac_24v_1, value, ac_24v_1),
    GET(sys_log_en, value, sys_log_en),
    GET(sys_log_server_ip, cut, sys_log_server_ip),
    GET(close_alarm_en, value, close_alarm_en),
    GET(username, whole, username),
    GET(password, whole, password),
    GET(server_en, value, server_en),
    GET(server_ip, whole, server_ip),
    GET(server_user, whole, server_user),
    GET(server_pass, whole, server_pass),
    GET(switch_en, value, switch_en),
    GET(switch_ip, whole, switch_ip),
    GET(video_ipc_ip, cut, video_ipc_ip),
    GET(video_login, value, video_login),
    GET(video_ipc_user, cut, video_ipc_user),
    GET(video_ipc_pass, cut, video_ipc_pass),
    GET(net_ip_addr, cut, ip_addr),
    GET(net_mask, cut, mask),
    GET(net_gateway, cut, gateway),
    GET(sys_version, cut, sys_version),
    GET(net_choice, value, net_choice),
};

// The settings that other threads read go through their accessors (conf_opt.h).
constexpr field_copy_t set_copies[] = {
    SET(set_device_num, cut, device_num),
    SET(set_temperature_h, value, temperature_h),
    SET(set_temperature_l, value, temperature_l),
    SET(set_ac_24v_1, value, ac_24v_1),
    SET(set_close_alarm_en, value, close_alarm_en),
    SET(set_net_choice, value, net_choice),
    SET(set_password, whole, password),
    SET(set_server_en, value, server_en),
    SET_IF(set_server_ip, whole, server_ip, set_server_en, 0),
    SET_IF(set_server_user, whole, server_user, set_server_en, 0),
    SET_IF(set_server_pass, whole, server_pass, set_server_en, 0),
    {shm_setting("set_switch_en"),
     [](intelligent_conf_t &a, conf_setting_t &) { conf_switch_en_set(a.set_switch_en); }},
    SET_IF(set_switch_ip, whole, switch_ip, set_switch_en, 0),
    {shm_setting("set_ip_addr"),
     [](intelligent_conf_t &a, conf_setting_t &) { conf_ip_addr_set(a.set_ip_addr); }},
    SET(set_mask, whole, mask),
    SET(set_gateway, whole, gateway),
    SET(set_video_ipc_ip, cut, video_ipc_ip),
    SET(set_video_login, value, video_login),
    SET_ONLY_IF(set_video_ipc_user, cut, video_ipc_user, set_video_login, 1),
    SET_ONLY_IF(set_video_ipc_pass, cut, video_ipc_pass, set_video_login, 1),
};
#undef GET
#undef SET
#undef SET_IF
#undef SET_ONLY_IF

// The table's copies of one group, in table order.
template <size_t N>
void copy_group(const field_copy_t (&copies)[N], uint32_t bit, intelligent_conf_t &a, conf_setting_t &c) {
    for (const field_copy_t &x : copies)
        if (x.field->bit == bit) x.copy(a, c);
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
