// Camera list (message 210): JSON camera records into the camera table and the watch
// settings to the switch.
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstring>

#include "history_opt.h"
#include "socket_opt_cmd.h"
#include "socket_opt_config.h"
#include "socket_opt_ipc.h"
#include "socket_opt_link_io.h"

namespace {

constexpr size_t CAMLIST_TEXT_SIZE = 2048;  // payloads must be shorter than this
// Request id, then the text from the first ":" after it up to the first "]"; the width
// leaves room for the closing "]}" and the terminator.
constexpr const char *SCAN_CAMLIST = "%*[^[][%*[^]]%*[^[][%31[^]]%*[^:]:%2045[^]]";
constexpr const char *CAMLIST_CLOSE = "]}";

// Camera datagram: type, then per slot the watch flag, the reset flag and the delay, then
// the request id.
constexpr int CAM_DETECT_AT = 1;
constexpr int CAM_RESET_AT = 9;
constexpr int CAM_DELAY_AT = 17;
constexpr int CAM_ID_AT = 25;
constexpr int CAM_DATAGRAM_LEN = 57;

char RESULT_FAIL[] = "fail";

void copy_text(char (&field)[32], cJSON *obj, const char *name) {
    const char *s = cJSON_GetString(obj, name, "");
    memset(field, 0, sizeof(field));
    snprintf(field, sizeof(field), "%s", s);
}

int number(cJSON *obj, const char *name) {
    int v = 0;
    cJSON_GetNumber(obj, name, &v);
    return v;
}

// One camera object into a record, keys in the order of the table.
void camera_record(cJSON *obj, server_set_ipc_info_t *r) {
    copy_text(r->devicesn, obj, "devicesn");
    copy_text(r->deviceesn, obj, "deviceesn");
    copy_text(r->pdip, obj, "pdip");
    r->port = static_cast<uint16_t>(number(obj, "port"));
    copy_text(r->manufacturer, obj, "manufacturer");
    copy_text(r->model, obj, "model");
    r->pdtype = number(obj, "pdtype");
    copy_text(r->trigger, obj, "trigger");
    r->mintraffic = number(obj, "mintraffic");
    r->maxtraffic = number(obj, "maxtraffic");
    r->startDetection = static_cast<uint16_t>(number(obj, "startDetection"));
    r->resetPoe = static_cast<uint16_t>(number(obj, "resetPoe"));
    r->delaySec = static_cast<uint16_t>(number(obj, "delaySec"));
}

}  // namespace

int socket_opt_parse_210(int sock, char *payload) {
    uint8_t datagram[CAM_DATAGRAM_LEN] = {0};
    char request_id[CMD_ID_SIZE] = {0};
    char text[CAMLIST_TEXT_SIZE] = {0};

    if (strlen(payload) >= CAMLIST_TEXT_SIZE) {
        socket_send_kc(sock, request_id, RESULT_FAIL);
        return -1;
    }
    sscanf(payload, SCAN_CAMLIST, request_id, text);
    strcat(text, CAMLIST_CLOSE);
    printf("info : %s\r\n", text);

    cJSON *root = cJSON_Parse(text);
    if (!root) {
        socket_send_kc(sock, request_id, RESULT_FAIL);
        return -1;
    }
    datagram[0] = SWITCH_CMD_CAMERAS;
    memcpy(datagram + CAM_ID_AT, request_id, sizeof(request_id));

    cJSON *list = cJSON_GetObjectItem(root, "camlist");
    if (!list) {
        cJSON_Delete(root);
        socket_send_kc(sock, request_id, RESULT_FAIL);
        return -1;
    }
    // The table and the datagram have eight slots; further cameras are ignored.
    int count = cJSON_GetArraySize(list);
    if (count > IPC_INFO_COUNT) count = IPC_INFO_COUNT;
    for (int i = 0; i < count; i++) {
        cJSON *obj = cJSON_GetArrayItem(list, i);
        if (!obj) {
            cJSON_Delete(root);
            socket_send_kc(sock, request_id, RESULT_FAIL);
            return -1;
        }
        server_set_ipc_info_t rec = {};
        camera_record(obj, &rec);
        ipc_info_replace(i, &rec);
        if (rec.startDetection != 0) {
            datagram[CAM_DETECT_AT + i] = 1;
            if (rec.resetPoe != 0) {
                datagram[CAM_RESET_AT + i] = 1;
                datagram[CAM_DELAY_AT + i] = static_cast<uint8_t>(rec.delaySec);
            }
        }
    }
    cJSON_Delete(root);
    history_opt_update(HISTORY_TEXT, 0, "server set IPC info");
    return cmd_switch_send(request_id, datagram, sizeof(datagram));
}
