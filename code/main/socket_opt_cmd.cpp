// Handlers of the commands the cloud server sends, by message id.
#include "socket_opt.h"

namespace {

struct cmd_entry_t {
    int msg_id;
    socket_opt_handler_t handler;
};

// One row per command id; ids without a row are logged as unexpected by the dispatcher.
constexpr cmd_entry_t CMD_TABLE[] = {
    {0, nullptr},
};

}  // namespace

socket_opt_handler_t socket_opt_cmd_handler(int msg_id) {
    for (const cmd_entry_t &e : CMD_TABLE)
        if (e.handler && e.msg_id == msg_id) return e.handler;
    return nullptr;
}
