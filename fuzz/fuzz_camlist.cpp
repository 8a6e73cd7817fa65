// The JSON camera list of message 210, after the "camlist:" of its payload, and the table it
// leaves as the web page reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "main_web.h"
#include "socket_opt_cmd.h"
#include "socket_opt_frame.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    if (size >= CLOUD_RECV_BUF - 64) return 0;
    std::string payload = "{[00-00-00-00-00-01][cam1][camlist:" + fuzz_text(data, size);
    socket_opt_parse_210(-1, payload.data());
    fuzz_drain_queue(false);
    web_get_query_handler(static_cast<int>(WEB_GET_CAMERAS));
    return 0;
}
