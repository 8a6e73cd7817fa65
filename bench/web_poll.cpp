// A bare supervision loop that serves the web UI's requests, the yardstick of the
// "web request -> request 0" figure: every 1 ms it opens, reads and closes the mains line and
// then, when request is 1 in the exchange area (System V key 111, 4680 bytes), copies the
// status fields of the groups asked for, clears get_flags and stores request 0 (release).
// Between turns it waits on the request word (a shared futex) for at most 1 ms, and serves a
// request that ends the wait at once, as boxd does.
//
//   web_poll     (until SIGTERM or SIGINT)
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr key_t AREA_KEY = 111;
constexpr size_t AREA_SIZE = 4680;
constexpr size_t GET_FLAGS = 4, STATUS = 8, STATUS_END = 3560;
constexpr const char *VALUE = "/sys/class/gpio/gpio124/value";
constexpr timespec PAUSE = {0, 1000 * 1000};

volatile sig_atomic_t stop = 0;

void on_signal(int) {
    stop = 1;
}

}  // namespace

int main() {
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    int id = shmget(AREA_KEY, AREA_SIZE, 0660 | IPC_CREAT);
    void *addr = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        perror("shm");
        return 1;
    }
    auto *area = static_cast<char *>(addr);
    memset(area, 0, AREA_SIZE);
    int export_fd = open("/sys/class/gpio/export", O_WRONLY | O_CLOEXEC);
    if (export_fd >= 0) {
        if (write(export_fd, "124", 3) < 0) {
            // exported already
        }
        close(export_fd);
    }
    static char status[STATUS_END - STATUS];
    std::atomic_ref<int32_t> request(*reinterpret_cast<int32_t *>(area));
    while (!stop) {
        int fd = open(VALUE, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4] = {0};
            if (read(fd, buf, 3) > 0) status[0] = static_cast<char>(atoi(buf));
            close(fd);
        }
        const auto serve = [&] {
            if (request.load(std::memory_order_acquire) != 1) return;
            memcpy(area + STATUS, status, sizeof status);
            memset(area + GET_FLAGS, 0, sizeof(int32_t));
            request.store(0, std::memory_order_release);
        };
        serve();
        if (request.load(std::memory_order_acquire) == 0) {
            syscall(SYS_futex, area, FUTEX_WAIT, 0, &PAUSE, nullptr, 0);
            serve();
        } else {
            clock_nanosleep(CLOCK_MONOTONIC, 0, &PAUSE, nullptr);
        }
    }
    shmdt(addr);
    return 0;
}
