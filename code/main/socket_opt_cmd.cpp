// Handlers of the commands the cloud server sends, by message id.
#include "socket_opt_cmd.h"

#include <unistd.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf_opt.h"
#include "dev_opt_breaker.h"
#include "dev_opt_clip_name.h"
#include "dev_opt_gpio.h"
#include "history_opt.h"
#include "socket_opt_dispatch.h"
#include "socket_opt_frame.h"
#include "socket_opt_link.h"
#include "socket_opt_link_io.h"
#include "socket_opt_switch.h"
#include "socket_opt_update.h"

namespace {

struct cmd_entry_t {
    int msg_id;
    socket_opt_handler_t handler;
};

// One row per command id; ids without a row are logged as unexpected by the dispatcher.
constexpr cmd_entry_t CMD_TABLE[] = {
    {MSG_SET_TEMP, socket_opt_parse_s1},      {MSG_SWITCH_PORT_20, socket_opt_parse_122},
    {MSG_POWER_OUTPUT, socket_opt_parse_123}, {MSG_SWITCH_PORT_10, socket_opt_parse_124},
    {MSG_CAMERA_LIST, socket_opt_parse_210},  {MSG_BREAKER_RESTART, socket_opt_parse_400},
    {MSG_RESET, socket_opt_parse_401},        {MSG_BREAKER_CLOSE, socket_opt_parse_403},
    {MSG_FIRMWARE, socket_opt_parse_601},     {MSG_CLIP_NAME, socket_opt_parse_602},
};

// Command payloads: skip the device number, take the request id, then the values, each
// after the next ":". Widths keep every capture inside its buffer.
constexpr const char *SCAN_ID = "%*[^[][%*[^]]%*[^[][%31[^]]";
constexpr const char *SCAN_ONE = "%*[^[][%*[^]]%*[^[][%31[^]]%*[^:]:%3[^]]";
constexpr const char *SCAN_TWO = "%*[^[][%*[^]]%*[^[][%31[^]]%*[^:]:%3[^,]%*[^:]:%3[^]]";
constexpr const char *SCAN_THREE = "%*[^[][%*[^]]%*[^[][%31[^]]%*[^:]:%3[^,]%*[^:]:%15[^,]%*[^:]:%3[^]]";

char RESULT_OK[] = "ok";
char RESULT_FAIL[] = "fail";

const char *enable_text(int value) {
    return value != 0 ? "enable" : "disable";
}

// Runs a fixed command text through the shell.
void cmd_run(const char *command) {
    if (system(command) != 0) printf("run %s failed\r\n", command);
}

// 122 and 124: history, then the 35-byte port datagram.
int switch_port_command(const char *payload, uint8_t type) {
    char request_id[CMD_ID_SIZE] = {0};
    char port[CMD_VALUE_SIZE] = {0};
    char value[CMD_VALUE_SIZE] = {0};
    sscanf(payload, SCAN_TWO, request_id, port, value);
    int port_num = cmd_value(port);
    int on = cmd_value(value);
    history_opt_textf("set port%d %s", port_num, enable_text(on));

    uint8_t datagram[SWITCH_PORT_CMD_LEN] = {0};
    datagram[0] = type;
    datagram[1] = static_cast<uint8_t>(port_num);
    datagram[2] = static_cast<uint8_t>(on);
    memcpy(datagram + 3, request_id, sizeof(request_id));
    return cmd_switch_send(request_id, datagram, sizeof(datagram));
}

// Output setting addressed by 123's type and index; null for an index outside the group.
uint8_t *output_setting(int type, int index) {
    // No group has more than 11 outputs; the bound also keeps index + 2 from overflowing.
    if (index < 0 || index > 10) return nullptr;
    switch (type) {
        case 0:
            return conf_ac_24v(index + 1);
        case 1:
            // dc_12v_4 is not addressed: indexes 3 to 10 are dc_12v_5 to dc_12v_12.
            if (index <= 2) return conf_dc_12v(index + 1);
            return index <= 10 ? conf_dc_12v(index + 2) : nullptr;
        case 2:
            return conf_ac_220v(index + 1);
        default:
            return nullptr;
    }
}

const char *output_prefix(int type) {
    switch (type) {
        case 0:
            return "ac_24v_";
        case 2:
            return "ac_220v_";
        default:
            return "dc_12v_";
    }
}

// 400 and 403: the request id, history, g_dev_restart, then the breaker frame.
int breaker_command(const char *payload, const char *text, int (*frame)(void)) {
    char request_id[CMD_ID_SIZE] = {0};
    sscanf(payload, SCAN_ID, request_id);
    history_opt_textf("reclosing restart! %s", request_id);
    g_dev_restart = 1;
    sleep(1);
    history_opt_update(HISTORY_TEXT, 0, text);
    socket_send_kc(socket_link_sock(&socket_server), request_id, RESULT_OK);
    frame();
    return 0;
}

}  // namespace

socket_opt_handler_t socket_opt_cmd_handler(int msg_id) {
    for (const cmd_entry_t &e : CMD_TABLE)
        if (e.msg_id == msg_id) return e.handler;
    return nullptr;
}

int cmd_value(const char *text) {
    long long v = strtoll(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int cmd_switch_send(char *request_id, const void *data, int len) {
    int failed = 0;
    pthread_mutex_lock(&switch_socket_mutex_lock);
    int sock = socket_link_sock(&socket_switch);
    if (sock != -1 && socket_send_to_switch(sock, data, len) < 0) {
        // Lock order: the switch lock may be held while the reply takes the server lock.
        socket_send_kc(socket_link_sock(&socket_server), request_id, RESULT_FAIL);
        close(sock);
        socket_link_set_sock(&socket_switch, -1);
        failed = 1;
    }
    pthread_mutex_unlock(&switch_socket_mutex_lock);
    if (failed) return -1;
    socket_send_kc(socket_link_sock(&socket_server), request_id, RESULT_OK);
    return 0;
}

int socket_opt_parse_s1(int sock, char *payload) {
    char request_id[CMD_ID_SIZE] = {0};
    char high[CMD_VALUE_SIZE] = {0};
    char low[CMD_VALUE_SIZE] = {0};
    sscanf(payload, SCAN_TWO, request_id, high, low);
    history_opt_textf("set temp range : %s ~ %s", low, high);
    conf_setting.temperature_h = cmd_value(high);
    conf_setting.temperature_l = cmd_value(low);
    conf_opt_setting_update(1);
    socket_send_kc(sock, request_id, RESULT_OK);
    return 0;
}

int socket_opt_parse_122(int sock, char *payload) {
    (void)sock;
    return switch_port_command(payload, SWITCH_CMD_PORT_20);
}

int socket_opt_parse_124(int sock, char *payload) {
    (void)sock;
    return switch_port_command(payload, SWITCH_CMD_PORT_10);
}

int socket_opt_parse_123(int sock, char *payload) {
    char request_id[CMD_ID_SIZE] = {0};
    char type_text[CMD_VALUE_SIZE] = {0};
    char index_text[CMD_INDEX_SIZE] = {0};
    char value_text[CMD_VALUE_SIZE] = {0};
    sscanf(payload, SCAN_THREE, request_id, type_text, index_text, value_text);
    int type = cmd_value(type_text);
    int index = cmd_value(index_text);
    int value = cmd_value(value_text);
    history_opt_textf("set %s%d %s", output_prefix(type), index, enable_text(value));

    bool known_type = type >= 0 && type <= 2;
    uint8_t *setting = output_setting(type, index);
    if (known_type && !setting) {
        // An index outside its group changes nothing and is refused.
        socket_send_kc(sock, request_id, RESULT_FAIL);
        return -1;
    }
    if (setting) *setting = static_cast<uint8_t>(value);
    dev_opt_relay();
    conf_opt_setting_update(1);
    usleep(200 * 1000);
    socket_send_kc(sock, request_id, RESULT_OK);
    return 0;
}

int socket_opt_parse_400(int sock, char *payload) {
    (void)sock;
    return breaker_command(payload, "restart reclosing!", dev_reclosing_restart);
}

int socket_opt_parse_403(int sock, char *payload) {
    (void)sock;
    return breaker_command(payload, "close reclosing!", dev_reclosing_close);
}

int socket_opt_parse_401(int sock, char *payload) {
    char request_id[CMD_ID_SIZE] = {0};
    char value_text[CMD_VALUE_SIZE] = {0};
    sscanf(payload, SCAN_ONE, request_id, value_text);
    int value = cmd_value(value_text);
    history_opt_textf("cmd reset %s\n", value != 0 ? "box" : "switch");

    if (value == 0) {
        uint8_t datagram[SWITCH_RESET_LEN] = {0};
        datagram[0] = SWITCH_CMD_PORT_10;
        memcpy(datagram + 1, request_id, sizeof(request_id));
        return cmd_switch_send(request_id, datagram, sizeof(datagram));
    }
    if (value == 1) {
        // The reply goes out only if the process outlives the reboot command.
        socket_send_kc(sock, request_id, RESULT_OK);
        cmd_run("sync");
        cmd_run("reboot");
    }
    return 0;
}

int socket_opt_parse_602(int sock, char *payload) {
    (void)sock;
    char suffix[CLIP_NAME_PART_SIZE] = {0};
    // The text after the first "|" up to the next "#", cut to the field.
    const char *bar = strchr(payload, '|');
    if (bar) {
        size_t n = strcspn(bar + 1, "#");
        if (n > sizeof(suffix) - 1) n = sizeof(suffix) - 1;
        memcpy(suffix, bar + 1, n);
    }
    dev_video_name_set("0", suffix);
    return 0;
}
