// The payload of every cloud command: the first byte picks the command, the rest is its
// payload as the dispatcher hands it over. The firmware command's download is not started;
// its payload goes to the URL parser.
#include <cstddef>
#include <cstdint>
#include <string>

#include "socket_opt_dispatch.h"
#include "socket_opt_frame.h"
#include "socket_opt_update.h"
#include "support.h"

namespace {
constexpr int COMMANDS[] = {MSG_SET_TEMP,    MSG_SWITCH_PORT_20,  MSG_POWER_OUTPUT, MSG_SWITCH_PORT_10,
                            MSG_CAMERA_LIST, MSG_BREAKER_RESTART, MSG_RESET,        MSG_BREAKER_CLOSE,
                            MSG_FIRMWARE,    MSG_CLIP_NAME};
constexpr size_t COMMAND_COUNT = sizeof(COMMANDS) / sizeof(COMMANDS[0]);
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    if (size == 0) return 0;
    int id = COMMANDS[data[0] % COMMAND_COUNT];
    // An inbound payload holds at most CLOUD_RECV_BUF - 1 bytes and is zero-terminated.
    std::string payload = fuzz_text(data + 1, size - 1 < CLOUD_RECV_BUF - 1 ? size - 1 : CLOUD_RECV_BUF - 1);
    if (id == MSG_FIRMWARE) {
        char url[UPDATE_URL_MAX + 1];
        update_url(payload.c_str(), url, sizeof url);
    } else {
        socket_opt_cmd_handler(id)(-1, payload.data());
    }
    fuzz_drain_queue(false);
    return 0;
}
