/*
 * Holds three endless service threads: one feeds the hardware watchdog, one blinks the status LED
 * and one polls eth0's carrier. They share nothing with each other; the carrier poll publishes its
 * result in net_link_status.
 */
#include "main_service.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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

void *pthread_sys_led_handle(void *) {
    int value = 0;
    char cmd[160];
    for (;;) {
        // Flipped before each write, so the LED file gets 1 first and then 0, one step per second
        // plus the shell's run time.
        value = !value;
        snprintf(cmd, sizeof(cmd), "echo %d > %s", value, SYS_LED_PATH);
        sleep(1);
        if (system(cmd) != 0) {
            // the shell has reported the failed redirection
        }
    }
    return nullptr;
}

int net_link_status_check(void) {
    fd_guard fd(open(CARRIER_PATH, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        printf("line:%d func:%s open failed!\n", 219, "pthread_update_net_link_status");
        // net_link_status keeps its last value here, unlike after a failed read, which sets it to
        // 0.
        return -1;
    }
    char buf[4] = {0};
    // At most 3 of the 4 bytes are filled, so the text stays terminated for atoi: "1\n" gives 1.
    if (read(fd.get(), buf, 3) < 0) {
        // The kernel refuses the read while the interface is administratively down.
        printf("line:%d func:%s read error!\n\n", 228, "pthread_update_net_link_status");
        net_link_status = 0;
        return 0;
    }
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
