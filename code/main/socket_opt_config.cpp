// Cloud configuration fetch: one HTTP GET on port 8088 after every login, JSON body applied
// to the settings in memory.
#include "socket_opt_config.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "conf_opt.h"
#include "dev_opt_gpio.h"
#include "fd_guard.h"
#include "history_opt.h"
#include "socket_opt_frame.h"

namespace {

// Applies the members first..last of a group (named prefix1, prefix2, ...) to consecutive
// output settings, low byte of each value.
void apply_outputs(cJSON *group, const char *prefix, int first, int last, uint8_t *(*setting)(int),
                   int offset) {
    // Members are read by number and stored under n + offset: with first 4 and offset 1, Dc4 goes
    // to setting 5 and Dc11 to setting 12.
    for (int n = first; n <= last; n++) {
        char name[16];
        snprintf(name, sizeof(name), "%s%d", prefix, n);
        int v = 0;
        // A member the server left out gives 0 here, so its setting becomes 0 instead of keeping
        // its old value.
        cJSON_GetNumber(group, name, &v);
        uint8_t *field = setting(n + offset);
        // Only the low byte survives: 257 is stored as 1 and 256 as 0. A number for which setting
        // returns null is skipped.
        if (field) *field = static_cast<uint8_t>(v & 0xff);
    }
}

constexpr int HTTP_OK = 200;

// Status code of an HTTP response's status line ("HTTP/1.x NNN ..."), or -1.
int http_status(const char *response) {
    int major = 0, minor = 0, code = -1;
    char sp = 0;
    // "HTTP/1.1 200 OK" fills 1, 1 and 200. Three conversions are enough, so the character after
    // the code may be absent; an empty response gives -1.
    if (sscanf(response, "HTTP/%1d.%1d %3d%c", &major, &minor, &code, &sp) < 3) return -1;
    return code;
}

// connect with a bound on the wait; 0 connected, -1 refused, failed or timed out.
int connect_within(int fd, const sockaddr_in &dest, int timeout_ms) {
    // Kept so the socket can be put back into its former mode at the end; the caller's send and
    // recv loop expects a blocking socket.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int r = connect(fd, reinterpret_cast<const sockaddr *>(&dest), sizeof(dest));
    if (r < 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        int ready;
        do {
            ready = poll(&pfd, 1, timeout_ms);
        } while (ready < 0 && errno == EINTR);
        int err = 0;
        socklen_t len = sizeof(err);
        // A socket also turns writable when its connect fails, so only a zero SO_ERROR counts as
        // connected. After a time-out ready is 0 and r stays -1.
        if (ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) r = 0;
    }
    if (fcntl(fd, F_SETFL, flags) < 0) return -1;
    return r < 0 ? -1 : 0;
}

}  // namespace

// The returned text belongs to the JSON tree and is gone after cJSON_Delete, so a caller that
// needs it longer must copy it.
const char *cJSON_GetString(cJSON *object, const char *name, const char *fallback) {
    cJSON *item = object ? cJSON_GetObjectItem(object, name) : nullptr;
    if (!item || !cJSON_IsString(item) || !item->valuestring) return fallback;
    return item->valuestring;
}

int cJSON_GetNumber(cJSON *object, const char *name, int *out) {
    cJSON *item = object ? cJSON_GetObjectItem(object, name) : nullptr;
    if (!item) {
        *out = 0;
        return -1;
    }
    // A member that exists but is not a number becomes 0 and still counts as found; only a missing
    // one returns -1.
    double d = cJSON_IsNumber(item) ? item->valuedouble : 0.0;
    int v;
    // Casting NaN or a value outside the int range is undefined, so these are settled first: 3e9
    // ends as 2147483647, -3e9 as the smallest int, and 3.9 is cut to 3.
    if (std::isnan(d))
        v = 0;
    else if (d >= 2147483647.0)
        v = 2147483647;
    else if (d <= -2147483648.0)
        v = -2147483647 - 1;
    else
        v = static_cast<int>(d);
    *out = v;
    printf("%s = %d\r\n", name, v);
    return 0;
}

int parse_config_and_update(char *body) {
    // A null body is treated as empty text, which does not parse. Both early returns come before
    // any setting is touched.
    cJSON *root = cJSON_Parse(body ? body : "");
    if (!root) {
        printf("parse str failed!\r");
        return -1;
    }
    cJSON *data = cJSON_GetObjectItem(root, "data");
    if (!data) {
        printf("parse data failed!\r");
        cJSON_Delete(root);
        return -1;
    }

    // These flags stay 0 when SERVICE is missing, which leaves only Dc1 to Dc3 and Ac1 of AC24V to
    // be applied.
    int extdc12 = 0, extac24 = 0, extac220 = 0, gps = 0, g4 = 0;
    cJSON *service = cJSON_GetObjectItem(data, "SERVICE");
    if (service) {
        cJSON_GetNumber(service, "EXTDC12", &extdc12);
        cJSON_GetNumber(service, "EXTAC24", &extac24);
        cJSON_GetNumber(service, "EXTAC220", &extac220);
        cJSON_GetNumber(service, "GPS", &gps);
        cJSON_GetNumber(service, "4G", &g4);
    } else {
        printf("parse SERVICE failed!\r");
    }

    // Dc1..Dc3 are dc_12v_1..3; Dc4..Dc11 are dc_12v_5..12 (the fourth output is skipped).
    cJSON *dc = cJSON_GetObjectItem(data, "DC12V");
    if (dc) {
        apply_outputs(dc, "Dc", 1, 3, conf_dc_12v, 0);
        if (extdc12) {
            conf_setting.ext_dc12_en = 1;
            apply_outputs(dc, "Dc", 4, 11, conf_dc_12v, 1);
        }
    }
    cJSON *ac24 = cJSON_GetObjectItem(data, "AC24V");
    if (ac24) {
        apply_outputs(ac24, "Ac", 1, 1, conf_ac_24v, 0);
        if (extac24) {
            conf_setting.ext_ac24_en = 1;
            apply_outputs(ac24, "Ac", 2, 3, conf_ac_24v, 0);
        }
    }
    cJSON *ac220 = cJSON_GetObjectItem(data, "AC220V");
    // This group has no base outputs: without EXTAC220 none of its members is read.
    if (ac220 && extac220) {
        conf_setting.ext_ac220_en = 1;
        apply_outputs(ac220, "Ac", 1, 4, conf_ac_220v, 0);
    }

    int htemp = 0, ltemp = 0;
    cJSON_GetNumber(data, "HTemp", &htemp);
    cJSON_GetNumber(data, "LTemp", &ltemp);
    conf_setting.temperature_h = htemp;
    conf_setting.temperature_l = ltemp;

    // The values have been copied out by now, so the tree can go. The relay call comes last
    // because it has to work from the finished settings.
    cJSON_Delete(root);
    printf("parse success\r");
    dev_opt_relay();
    return 0;
}

int cloud_config_request(char *buf, size_t size) {
    int n = snprintf(buf, size,
                     "GET /v1/configdv/getconfig/%s HTTP/1.1\r\n"
                     "Host: %s\r\n"
                     "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
                     "User-Agent:Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
                     "Chrome/30.0.1599.114 Safari/537.36\r\n"
                     "Accept-Language:zh-CN,zh;q=0.8,en;q=0.6,en-US;q=0.4,en-GB;q=0.2\r\n"
                     "\r\n",
                     conf_setting.device_num, conf_setting.server_ip);
    // snprintf returns the length the whole text needs, so n equal to size already means a cut
    // text: 1024 bytes hold at most 1023 characters and the zero.
    if (n < 0 || static_cast<size_t>(n) >= size) return -1;
    return n;
}

int update_cloud_config(void) {
    fd_guard sock(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.ok()) {
        history_opt_update(HISTORY_TEXT, 0, "---socket error!\n");
        return 1;
    }
    // A host name is not resolved here: it converts to no address and the connect fails.
    char server_ip[32];
    memcpy(server_ip, conf_setting.server_ip, sizeof(server_ip));
    server_ip[sizeof(server_ip) - 1] = 0;
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(CLOUD_HTTP_PORT);
    dest.sin_addr.s_addr = inet_addr(server_ip);
    if (connect_within(sock.get(), dest, CLOUD_HTTP_WAIT_SEC * 1000) < 0) {
        history_opt_update(HISTORY_TEXT, 0, "connect error!\n");
        return 1;
    }
    puts("connect success");

    char request[1024];
    int len = cloud_config_request(request, sizeof(request));
    if (len < 0) len = static_cast<int>(strlen(request));
    int sent = 0;
    while (sent < len) {
        ssize_t r = send(sock.get(), request + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            perror("Can't send query!");
            return -1;
        }
        sent += static_cast<int>(r);
    }

    pollfd pfd{sock.get(), POLLIN, 0};
    int r = poll(&pfd, 1, CLOUD_HTTP_WAIT_SEC * 1000);
    if (r < 0) {
        sock.reset();
        history_opt_update(HISTORY_TEXT, 0, "select error\n");
        return -1;
    }
    if (r == 0) {
        history_opt_update(HISTORY_TEXT, 0, "select timeout\r\n");
        printf("%s time out!\r\n", "update_cloud_config");
        return 0;
    }

    char response[CLOUD_HTTP_RECV + 1];
    // The buffer is one byte larger than recv may fill, so the cleared last byte ends the text for
    // printf and strstr even after a full read.
    memset(response, 0, sizeof(response));
    ssize_t n = recv(sock.get(), response, CLOUD_HTTP_RECV, 0);
    if (n <= 0) {
        sock.reset();
        history_opt_update(HISTORY_TEXT, 0, "read error\n");
        return -1;
    }
    printf("%s\r\n", response);
    char *body = strstr(response, "\r\n\r\n");
    // The 4 skips the blank line itself. Without one, body points at the terminating zero and is
    // empty, so nothing gets applied.
    body = body ? body + 4 : response + strlen(response);
    // Only an answer the server meant as the configuration is applied (an empty body does not
    // parse, which applies nothing either).
    int status = http_status(response);
    if (status != HTTP_OK) {
        printf("config not applied: HTTP status %d\r\n", status);
        return 0;
    }
    // The result is dropped: a body that does not parse also ends in 0, as a finished fetch.
    parse_config_and_update(body);
    return 0;
}
