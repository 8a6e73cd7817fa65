#include "history_opt_log.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "conf_opt.h"
#include "file_opt.h"
#include "history_opt.h"

namespace {

// Guards conf_setting.sys_log_server_ip between the web settings handler and this thread.
std::mutex sys_log_addr_mutex;

// Opens the history file from its beginning and notes which file it is.
bool open_history(sys_log_client_t *c) {
    FILE *f = fopen(HISTORY_PATH, "re");
    if (f == nullptr) return false;
    struct stat st {};
    if (fstat(fileno(f), &st) == 0) {
        c->dev = st.st_dev;
        c->ino = st.st_ino;
    }
    if (c->file) fclose(c->file);
    c->file = f;
    return true;
}

// The path names another file than the open one: the history was rotated.
bool history_rotated(const sys_log_client_t *c) {
    struct stat st {};
    if (stat(HISTORY_PATH, &st) != 0) return false;  // not yet re-created
    return st.st_dev != c->dev || st.st_ino != c->ino;
}

}  // namespace

void sys_log_settings_store(int32_t en, const char *server_ip, size_t size) {
    {
        std::lock_guard lock(sys_log_addr_mutex);
        char(&dst)[sizeof conf_setting.sys_log_server_ip] = conf_setting.sys_log_server_ip;
        size_t n = strnlen(server_ip, size);
        if (n > sizeof dst - 1) n = sizeof dst - 1;
        memset(dst, 0, sizeof dst);
        memcpy(dst, server_ip, n);
    }
    conf_sys_log_en_set(en);
}

void sys_log_client_close(sys_log_client_t *c) {
    if (c->file) fclose(c->file);
    c->file = nullptr;
    if (c->sock >= 0) close(c->sock);
    c->sock = -1;
}

int sys_log_client_turn(sys_log_client_t *c) {
    if (conf_sys_log_en() != 1) return 0;
    if (c->file == nullptr && !open_history(c)) {
        printf("can not open file %s\r\n", HISTORY_PATH);
        return 0;
    }
    if (c->sock < 0) {
        c->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (c->sock < 0) {
            printf("pthread_sys_log_client sock<0\n");
            return 0;
        }
        char ip[sizeof conf_setting.sys_log_server_ip];
        {
            std::lock_guard lock(sys_log_addr_mutex);
            memcpy(ip, conf_setting.sys_log_server_ip, sizeof ip);
        }
        ip[sizeof ip - 1] = 0;
        c->dest = {};
        c->dest.sin_family = AF_INET;
        c->dest.sin_port = htons(SYS_LOG_PORT);
        c->dest.sin_addr.s_addr = inet_addr(ip);  // unparsable: all ones, where sending fails
    }
    return 1;
}

int sys_log_client_line(sys_log_client_t *c) {
    char line[SYS_LOG_DATAGRAM] = {};
    clearerr(c->file);  // the end of the file is not final: the history grows
    if (fgets(line, sizeof line, c->file) == nullptr) {
        // At the end of a file that was rotated away nothing more will come: go on with
        // the new file, whose lines would otherwise never be sent.
        if (!history_rotated(c) || !open_history(c)) return 0;
        clearerr(c->file);
        if (fgets(line, sizeof line, c->file) == nullptr) return 0;
    }
    sendto(c->sock, line, sizeof line, 0, reinterpret_cast<const sockaddr *>(&c->dest), sizeof c->dest);
    if (conf_sys_log_en() == 0) {
        sys_log_client_close(c);
        return -1;
    }
    return 1;
}

void *pthread_sys_log_client(void *) {
    printf("create sys_log_client pthread\n");
    sys_log_client_t c;
    for (;;) {
        sleep(10);
        if (sys_log_client_turn(&c) != 1) continue;
        for (;;) {
            sleep(1);
            if (sys_log_client_line(&c) < 0) break;
        }
    }
    return nullptr;
}
