// One datagram from the PoE switch, of any length the receive buffer takes.
#include <cstddef>
#include <cstdint>

#include "main_web.h"
#include "socket_opt_switch.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    if (size > SWITCH_BUF) return 0;
    switch_opt_datagram(data, static_cast<int>(size));
    fuzz_drain_queue(false);
    web_get_query_handler(static_cast<int>(WEB_GET_CAMERAS));
    return 0;
}
