// /cfg/ipc_config as start-up finds it, and the table it gives as its readers see it.
#include <cstddef>
#include <cstdint>

#include "main_web.h"
#include "shm_opt_area.h"
#include "socket_opt_ipc.h"
#include "socket_opt_switch.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    fuzz_write_file(IPC_CONFIG_PATH, data, size);
    ipc_info_init();
    web_get_query_handler(static_cast<int>(WEB_GET_CAMERAS));
    server_set_ipc_info_t rec;
    for (int i = 0; i < IPC_INFO_COUNT; i++) ipc_info_get(i, &rec);
    // Port traffic from the switch lands in the records by their port.
    uint8_t ports[1 + SWITCH_PORT_RECORD_LEN] = {SWITCH_DG_PORTS, size > 96 ? data[96] : uint8_t{0}};
    switch_opt_datagram(ports, sizeof ports);
    fuzz_drain_queue(false);
    return 0;
}
