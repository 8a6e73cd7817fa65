// Shared set-up of the fuzz targets, and the calls they must not make for real.
#include "support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cbuf.h"
#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_uart.h"
#include "fd_guard.h"
#include "file_opt.h"
#include "history_opt.h"
#include "shm_opt.h"
#include "socket_opt_dispatch.h"
#include "socket_opt_frame.h"
#include "socket_opt_ipc.h"
#include "socket_opt_link.h"
#include "socket_opt_queue.h"

namespace {

pthread_t fuzz_thread;
bool fuzz_thread_known = false;

bool on_fuzz_thread(void) {
    return fuzz_thread_known && pthread_equal(pthread_self(), fuzz_thread);
}

void real_sleep_ns(long long ns) {
    timespec ts{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

alignas(8) unsigned char area_bytes[SHM_SIZE];

}  // namespace

// The code under test paces itself with sleeps (up to seconds per command), flushes every
// file system after each save and runs fixed shell commands (cp, sync, reboot, echo into
// sysfs). On the thread that runs the inputs these return at once without doing anything;
// other threads (libFuzzer's own) sleep.
extern "C" unsigned int sleep(unsigned int seconds) {
    if (!on_fuzz_thread()) real_sleep_ns(seconds * 1000000000LL);
    return 0;
}

extern "C" int usleep(useconds_t usec) {
    if (!on_fuzz_thread()) real_sleep_ns(usec * 1000LL);
    return 0;
}

extern "C" void sync(void) {}

extern "C" int system(const char *command) {
    return command ? 0 : 1;
}

void fuzz_init(void) {
    static bool done = false;
    if (done) return;
    done = true;
    // The targets write /cfg and /usr/history: only ever inside a box.
    if (getenv("SIMBOX_STATE") == nullptr) {
        fprintf(stderr, "fuzz targets run inside sim/simbox only (use fuzz/run)\n");
        abort();
    }
    fuzz_thread = pthread_self();
    fuzz_thread_known = true;

    path_check("/cfg/");
    path_check("/usr/history/");
    history_opt_init();
    cbuf_init(&msg_seq);
    memset(static_cast<void *>(&box_status), 0, sizeof box_status);
    conf_seting_g_init();
    sys_info_init();
    ipc_info_init();
    for (uart_port_t &u : dev_uart) u.fd = -1;
    socket_link_set_sock(&socket_server, -1);
    socket_link_set_sock(&socket_switch, -1);
    server_link_status = 1;
    intelligent_conf = reinterpret_cast<intelligent_conf_t *>(area_bytes);
}

void fuzz_drain_queue(bool run_commands) {
    while (queue_msg_t *msg = queue_dispatcher_poll()) {
        if (run_commands && msg->direction == QUEUE_DIR_IN && msg->msg_id != MSG_FIRMWARE) {
            socket_opt_dispatch(msg);  // frees it
            continue;
        }
        free(msg->data);
        free(msg);
    }
}

std::string fuzz_text(const uint8_t *data, size_t size) {
    return std::string(reinterpret_cast<const char *>(data), size);
}

bool fuzz_write_file(const char *path, const uint8_t *data, size_t size) {
    fd_guard fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    return fd.ok() && write_all(fd.get(), reinterpret_cast<const char *>(data), size);
}

fuzz_stream::fuzz_stream(const uint8_t *data, size_t size) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    box = sv[0];
    peer = sv[1];
    // Room for the whole input, so that writing it never waits for the reader.
    int room = static_cast<int>(size) * 2 + 65536;
    setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(box, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    size_t done = 0;
    while (done < size) {
        ssize_t n = send(peer, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(peer, SHUT_WR);
}

fuzz_stream::~fuzz_stream() {
    if (box >= 0) close(box);
    if (peer >= 0) close(peer);
}

intelligent_conf_t *fuzz_area(void) {
    return reinterpret_cast<intelligent_conf_t *>(area_bytes);
}
