// The settings files as start-up finds them: /cfg/config.temp (loaded because /cfg/config
// exists) and /cfg/mac_addr_info, split at the first NUL byte of the input; then the texts
// that carry settings outward (login, configuration request, web query of every group).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "conf_opt.h"
#include "main_web.h"
#include "shm_opt_area.h"
#include "socket_opt_config.h"
#include "socket_opt_line.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    const uint8_t *nul = static_cast<const uint8_t *>(memchr(data, 0, size));
    size_t first = nul ? static_cast<size_t>(nul - data) : size;
    fuzz_write_file("/cfg/config", data, first);
    fuzz_write_file("/cfg/config.temp", data, first);
    if (nul)
        fuzz_write_file("/cfg/mac_addr_info", nul + 1, size - first - 1);
    else
        unlink("/cfg/mac_addr_info");
    conf_seting_g_init();
    sys_info_init();

    char request[1024];
    cloud_config_request(request, sizeof request);
    fuzz_stream s(nullptr, 0);
    if (s.box >= 0) socket_opt_login(s.box);  // the login frame; no reply comes
    web_get_query_handler(0x1ffff & ~static_cast<int>(WEB_GET_UART_RX | WEB_GET_LOGIN));
    return 0;
}
