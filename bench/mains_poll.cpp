// The least a supervision loop must do: every 1 ms open, read and close the mains line.
// The yardstick of the idle-cost figure: boxd's CPU over this program's, on the same sysfs.
//
//   mains_poll [SECONDS]     (default: until SIGTERM or SIGINT)
//
// Exports line 124 as an input first, as the daemon's start-up does. At the end it prints
// "turns=N lost=N" on standard output. One turn is the function mains_poll_turn, so that the
// instruction traces (callgrind, qemu) count turns by its entries.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kValue = "/sys/class/gpio/gpio124/value";
volatile sig_atomic_t stop = 0;

void on_signal(int) {
    stop = 1;
}

void write_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    if (write(fd, text, strlen(text)) < 0) {
        // an already exported line answers EBUSY
    }
    close(fd);
}

double now(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

extern "C" __attribute__((noinline)) bool mains_poll_turn(void) {
    bool lost = false;
    int fd = open(kValue, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[4] = {0};
        lost = read(fd, buf, 3) > 0 && atoi(buf) == 1;
        close(fd);
    }
    return lost;
}

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 0.0;
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (access(kValue, F_OK) != 0) write_file("/sys/class/gpio/export", "124");
    write_file("/sys/class/gpio/gpio124/direction", "in");

    double end = seconds > 0 ? now() + seconds : 0.0;
    unsigned long turns = 0, lost = 0;
    while (!stop && (end == 0.0 || now() < end)) {
        if (mains_poll_turn()) lost++;
        turns++;
        usleep(1000);
    }
    printf("turns=%lu lost=%lu\n", turns, lost);
    return 0;
}
