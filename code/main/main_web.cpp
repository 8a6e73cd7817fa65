#include "main_web.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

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

}  // namespace

int web_get_query_handler(int flags) {
    intelligent_conf_t &a = *intelligent_conf;
    const conf_setting_t &c = conf_setting;
    const uint32_t f = static_cast<uint32_t>(flags);

    if (f & WEB_GET_IDENTITY) {
        whole_copy(a.device_num, c.device_num);
        whole_copy(a.ip_addr, c.ip_addr);
        whole_copy(a.mac_addr, c.mac_addr);
        const gps_fix_t g = gps_opt_fix();
        gps_text(a.gps_longitude, g.longitude, g.lon_dir);
        gps_text(a.gps_latitude, g.latitude, g.lat_dir);
    }
    if (f & WEB_GET_THRESHOLDS) {
        a.temperature_h = c.temperature_h;
        a.temperature_l = c.temperature_l;
    }
    if (f & WEB_GET_OUTPUTS) {
        a.dc_12v[0] = c.dc_12v_1;
        a.dc_12v[1] = c.dc_12v_2;
        a.dc_12v[2] = c.dc_12v_3;
        a.dc_12v[3] = c.dc_12v_4;
        a.ac_24v_1 = c.ac_24v_1;
        a.out_spare = 0;
    }
    if (f & WEB_GET_CLIMATE) {
        a.temperature = box_status.temperature;
        a.humidity = box_status.humidity;
        a.light = box_status.light;
    }
    if (f & WEB_GET_CABINET) {
        a.door = box_status.door;
        a.water = box_status.water;
        a.lamp = box_status.lamp;
        a.fan = box_status.fan;
    }
    if (f & WEB_GET_NETWORK) {
        text_copy(a.net_ip_addr, c.ip_addr);
        text_copy(a.net_mask, c.mask);
        text_copy(a.net_gateway, c.gateway);
        text_copy(a.sys_version, c.sys_version);
    }
    if (f & WEB_GET_LOG) {
        a.sys_log_en = c.sys_log_en;
        text_copy(a.sys_log_server_ip, c.sys_log_server_ip);
    }
    if (f & WEB_GET_ALARMS) {
        a.close_alarm_en = c.close_alarm_en;
        a.alarm_bits = box_status.alarm_bits.load();
    }
    if (f & WEB_GET_LOGIN) {
        whole_copy(a.username, c.username);
        whole_copy(a.password, c.password);
        history_opt_update(HISTORY_TEXT, 0, "user login success");
    }
    if (f & WEB_GET_CLOUD) {
        a.server_en = c.server_en;
        whole_copy(a.server_ip, c.server_ip);
        whole_copy(a.server_user, c.server_user);
        whole_copy(a.server_pass, c.server_pass);
    }
    if (f & WEB_GET_SWITCH) {
        a.switch_en = c.switch_en;
        if (c.switch_en) whole_copy(a.switch_ip, c.switch_ip);
    }
    if (f & WEB_GET_BREAKER) query_breaker(a);
    if (f & WEB_GET_CAMERAS) query_cameras(a);
    if (f & WEB_GET_VIDEO) {
        a.video_login = c.video_login;
        text_copy(a.video_ipc_ip, c.video_ipc_ip);
        if (c.video_login == 1) {
            text_copy(a.video_ipc_user, c.video_ipc_user);
            text_copy(a.video_ipc_pass, c.video_ipc_pass);
        }
    }
    if (f & WEB_GET_UPLINK) a.net_choice = c.net_choice;
    if (f & WEB_GET_UART) query_uart(a);
    if (f & WEB_GET_UART_RX) update_uart_dev_msg();

    page_at_uart_service = (f & WEB_GET_UART_RX) ? 1 : 0;
    a.get_flags = 0;
    return 0;
}

int web_set_query_handler(int flags) {
    intelligent_conf_t &a = *intelligent_conf;
    conf_setting_t &c = conf_setting;
    const uint32_t f = static_cast<uint32_t>(flags);

    if (f & WEB_SET_DEVICE_NUM) {
        text_copy(c.device_num, a.set_device_num);
        text_copy(c.mac_addr, c.device_num);
        dev_to_mac(c.mac_addr, '-', ':');
        set_local_mac("eth0", c.mac_addr);
        history_opt_textf("set device_num : %s", c.device_num);
        conf_opt_setting_update(1);
        sys_info_update(1);
        a.set_result = 1;
    }
    if (f & WEB_SET_THRESHOLDS) {
        c.temperature_h = a.set_temperature_h;
        c.temperature_l = a.set_temperature_l;
        history_opt_textf("set temph : %d templ : %d", c.temperature_h, c.temperature_l);
        a.set_result = 1;
    }
    if (f & WEB_SET_OUTPUTS) {
        c.dc_12v_1 = a.set_dc_12v[0];
        c.dc_12v_2 = a.set_dc_12v[1];
        c.dc_12v_3 = a.set_dc_12v[2];
        c.dc_12v_4 = a.set_dc_12v[3];
        c.ac_24v_1 = a.set_ac_24v_1;
        dev_opt_relay();
        history_opt_textf("set dc1:%d dc2:%d dc3:%d dc4:%d ac1:%d", c.dc_12v_1, c.dc_12v_2, c.dc_12v_3,
                          c.dc_12v_4, c.ac_24v_1);
        a.set_result = 1;
    }
    if (f & WEB_SET_ALARM_CLOSE) {
        c.close_alarm_en = a.set_close_alarm_en;
        history_opt_textf("set close_alarm_en %s", c.close_alarm_en ? "enable" : "disable");
        a.set_result = 1;
    }
    if (f & WEB_SET_LOG) {
        // Shared with the forwarding thread, which reads them on its own.
        sys_log_settings_store(a.set_sys_log_en, a.set_sys_log_server_ip, sizeof a.set_sys_log_server_ip);
        if (c.sys_log_en)
            history_opt_textf("set logserver ip %s", c.sys_log_server_ip);
        else
            history_opt_textf("close log server");
        a.set_result = 1;
    }
    if (f & WEB_SET_PASSWORD) {
        memset(c.password, 0, sizeof c.password);
        whole_copy_in(c.password, a.set_password);
        history_opt_textf("change password");
        a.set_result = 1;
    }
    if (f & WEB_SET_CLOUD) {
        c.server_en = a.set_server_en;
        if (c.server_en) {
            whole_copy_in(c.server_ip, a.set_server_ip);
            whole_copy_in(c.server_user, a.set_server_user);
            whole_copy_in(c.server_pass, a.set_server_pass);
            socket_update();
            history_opt_textf("set cloud server ip %s", c.server_ip);
        } else {
            history_opt_textf("close cloud server");
        }
        a.set_result = 1;
    }
    if (f & WEB_SET_SWITCH) {
        conf_switch_en_set(a.set_switch_en);
        if (c.switch_en) {
            whole_copy_in(c.switch_ip, a.set_switch_ip);
            socket_update();
            history_opt_textf("set connect switch ip %s", c.switch_ip);
        } else {
            history_opt_textf("close connect switch");
        }
        a.set_result = 1;
    }
    if (f & WEB_SET_ADDRESS) {
        memset(c.mask, 0, sizeof c.mask);
        memset(c.gateway, 0, sizeof c.gateway);
        conf_ip_addr_set(a.set_ip_addr);
        whole_copy_in(c.mask, a.set_mask);
        whole_copy_in(c.gateway, a.set_gateway);
        fournet_ip_set("eth0", c.ip_addr);
        fournet_mask_set("eth0", c.mask);
        fournet_route_set(c.gateway);
        history_opt_textf("set box ip %s", c.ip_addr);
        a.set_result = 1;
    }
    if (f & WEB_SET_VIDEO) {
        c.video_login = a.set_video_login;
        memset(c.video_ipc_ip, 0, sizeof c.video_ipc_ip);
        memset(c.video_ipc_user, 0, sizeof c.video_ipc_user);
        memset(c.video_ipc_pass, 0, sizeof c.video_ipc_pass);
        text_copy(c.video_ipc_ip, a.set_video_ipc_ip);
        if (c.video_login == 1) {
            text_copy(c.video_ipc_user, a.set_video_ipc_user);
            text_copy(c.video_ipc_pass, a.set_video_ipc_pass);
        }
        history_opt_textf("set video camera IP : %s", c.video_ipc_ip);
        a.set_result = 1;
    }
    if (f & WEB_SET_UPLINK) {
        c.net_choice = a.set_net_choice;
        history_opt_textf("choose net way : %s", c.net_choice ? "4G" : "line");
        a.set_result = 1;
    }
    if (f & WEB_SET_UART) {
        if (ext_board_fitted()) {
            a.set_result = 0;
        } else {
            uart_set_handle();
            a.set_result = 1;
        }
    }
    page_at_uart_service = (f & (WEB_SET_UART | WEB_SET_UART_SEND)) ? 1 : 0;
    if (f & WEB_SET_UART_SEND) {
        uart_send_msg();
        a.set_result = 1;
    }
    if (f & WEB_SET_SAVE) {
        conf_opt_setting_update(1);
        a.set_result = 1;
    }
    if (f & WEB_SET_BREAKER_RESET) {
        dev_reclosing_reset_alarm();
        reclosing_info_update(1);
        a.set_result = 1;
    }
    if (f & WEB_SET_REBOOT) {
        oledShutdown();
        dev_opt_led(0);
        dev_opt_fan(0);
        for (int pin : {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1})
            dev_gpio_write(pin, 0);
        a.set_result = 1;
        history_opt_textf("system reboot");
    }
    a.set_flags = 0;
    return 0;
}
