// Camera table and its file /cfg/ipc_config.
#include "socket_opt_ipc.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "file_opt.h"

server_set_ipc_info_t server_set_ipc_info[IPC_INFO_COUNT];

namespace {

// Guards server_set_ipc_info. It is not recursive, so a function holding it must not call another
// one here that locks it.
std::mutex ipc_info_mutex;

}  // namespace

int ipc_conf_setting_update(int mode) {
    if (mode != 0) return 0;
    FILE *f = fopen(IPC_CONFIG_PATH, "rbe");
    if (!f) {
        printf("open ipc_config failed!\r");
        return -1;
    }
    std::lock_guard<std::mutex> lock(ipc_info_mutex);
    // A shorter file fills only the leading part of the table.
    size_t n = fread(server_set_ipc_info, 1, sizeof(server_set_ipc_info), f);
    (void)n;
    fclose(f);
    return 0;
}

int ipc_info_init(void) {
    {
        // This block ends before the file is loaded because ipc_conf_setting_update takes the same
        // lock.
        std::lock_guard<std::mutex> lock(ipc_info_mutex);
        memset(server_set_ipc_info, 0, sizeof(server_set_ipc_info));
    }
    if (file_detect(IPC_CONFIG_PATH)) ipc_conf_setting_update(0);
    return 0;
}

int ipc_info_replace(int i, const server_set_ipc_info_t *rec) {
    if (i < 0 || i >= IPC_INFO_COUNT || !rec) return -1;
    std::lock_guard<std::mutex> lock(ipc_info_mutex);
    server_set_ipc_info_t &r = server_set_ipc_info[i];
    // The camera list carries no measured traffic, so the figure from the switch link is saved
    // across the whole-record copy.
    int32_t traffic = r.traffic;
    r = *rec;
    r.traffic = traffic;
    return 0;
}

void ipc_info_set_traffic(uint16_t port, int32_t traffic) {
    std::lock_guard<std::mutex> lock(ipc_info_mutex);
    // The loop does not stop at the first match, since several records may name the same port.
    for (server_set_ipc_info_t &r : server_set_ipc_info)
        if (r.port == port) r.traffic = traffic;
}

int ipc_info_get(int i, server_set_ipc_info_t *out) {
    if (!out) return -1;
    if (i < 0 || i >= IPC_INFO_COUNT) {
        // Cleared so that a caller ignoring the -1 reads zeros, not leftover bytes.
        memset(out, 0, sizeof(*out));
        return -1;
    }
    std::lock_guard<std::mutex> lock(ipc_info_mutex);
    *out = server_set_ipc_info[i];
    return 0;
}
