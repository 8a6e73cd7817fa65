#include "main_service.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console_once.h"
#include "fd_guard.h"

uint8_t net_link_status = 0;

void *pthread_watchdog_handler(void *) {
    // Opened once and never closed: the board resets itself if feeding stops.
    int fd = open(WATCHDOG_PATH, O_RDWR | O_CLOEXEC);
    if (fd < 0) perror("Open Watchdog ERROR!\n");

    struct watchdog_info info = {};
    ioctl(fd, WDIOC_GETSUPPORT, &info);
    printf("options=%d, identify=%s\n", static_cast<int>(info.options),
           reinterpret_cast<const char *>(info.identity));
    int timeout = WATCHDOG_TIMEOUT_S;
    ioctl(fd, WDIOC_SETTIMEOUT, &timeout);
    // Cleared and read back, so that the printed value is what the driver reports and not the one
    // requested.
    timeout = 0;
    ioctl(fd, WDIOC_GETTIMEOUT, &timeout);
    printf("time_value=%d\n", timeout);

    for (;;) {
        int dummy = 0;
        ioctl(fd, WDIOC_KEEPALIVE, &dummy);
        sleep(1);
    }
    return nullptr;
}

namespace {

console_once_t sys_led_once{"status LED"};
console_once_t carrier_once{"eth0 carrier"};

}  // namespace

int sys_led_set(int on) {
    // The words the shell's echo wrote before: the level and a line feed, in one write.
    const char *text = on ? "1\n" : "0\n";
    fd_guard fd(open(SYS_LED_PATH, O_WRONLY | O_CLOEXEC));
    if (!fd.ok() || write(fd.get(), text, 2) != 2) {
        const int err = errno;
        char head[CONSOLE_ONCE_HEAD_SIZE];
        snprintf(head, sizeof head, "cannot %s %s", fd.ok() ? "write" : "open", SYS_LED_PATH);
        sys_led_once.failed(err, head, [&] { printf("%s: %s\n", head, strerror(err)); });
        return -1;
    }
    sys_led_once.works();
    return 0;
}

void *pthread_sys_led_handle(void *) {
    int value = 0;
    for (;;) {
        value = !value;
        sleep(1);
        sys_led_set(value);
    }
    return nullptr;
}

int net_link_status_check(void) {
    fd_guard fd(open(CARRIER_PATH, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        constexpr const char *head = "line:219 func:pthread_update_net_link_status open failed!";
        carrier_once.failed(errno, head, [] { puts(head); });
        return -1;
    }
    char buf[4] = {0};
    if (read(fd.get(), buf, 3) < 0) {
        // The kernel refuses the read while the interface is administratively down.
        constexpr const char *head = "line:228 func:pthread_update_net_link_status read error!";
        carrier_once.failed(errno, head, [] { printf("%s\n\n", head); });
        net_link_status = 0;
        return 0;
    }
    carrier_once.works();
    uint8_t now = static_cast<uint8_t>(atoi(buf));
    if (now != net_link_status) {
        net_link_status = now;
        printf("link status changed ! now : %s\r\n", now ? "link" : "down");
    }
    return now;
}

void *pthread_update_net_link_status(void *) {
    for (;;) {
        net_link_status_check();
        sleep(3);
    }
    return nullptr;
}
