// The bytes a cloud server sends on the framed TCP link: the login reply (first byte odd),
// then frames read by the receive path until the stream ends; every queued command is run.
#include <cstddef>
#include <cstdint>

#include "socket_opt_line.h"
#include "socket_opt_link_io.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    if (size == 0) return 0;
    bool login = data[0] & 1;
    fuzz_stream s(data + 1, size - 1);
    if (s.box < 0) return 0;
    if (login) socket_opt_login(s.box);
    // 0 read, 1 bad header: the next frame follows; -1 the stream cannot be followed.
    while (server_sock_recv(s.box) >= 0) fuzz_drain_queue(true);
    fuzz_drain_queue(true);
    return 0;
}
