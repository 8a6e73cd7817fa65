#include "gps_opt.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dev_opt_box_status.h"
#include "dev_opt_gpio.h"
#include "dev_opt_uart.h"

gps_opt_t gps_opt;
int32_t gps_enable = 0;

namespace {

// Guards the fix area of gps_opt between its writer and the readers on other threads; innermost.
std::mutex gps_fix_mutex;

constexpr unsigned GPS_POLL_SECONDS = 5;

// A sentence counts only when it is whole and intact: "*" and two hex digits of a checksum
// that matches. A read ends anywhere, so the sentence may be cut short; the first fix is
// kept for good, so a garbled one must not be taken.
bool nmea_sentence_intact(const char *s) {
    unsigned sum = 0;
    const char *p = s + 1;  // after '$'
    for (; *p != '*'; p++) {
        if (*p == '\0' || *p == '\r' || *p == '\n' || *p == '$') return false;
        sum ^= static_cast<unsigned char>(*p);
    }
    char hex[3] = {p[1], p[1] ? p[2] : '\0', '\0'};
    if (!isxdigit(static_cast<unsigned char>(hex[0])) || !isxdigit(static_cast<unsigned char>(hex[1])))
        return false;
    return strtoul(hex, nullptr, 16) == sum;
}

}  // namespace

int gps_opt_gprmc(const char *text, gps_fix_t *fields) {
    if (fields == nullptr || text == nullptr || strlen(text) <= 9) return -1;
    const char *s = strstr(text, "$GNRMC");
    if (s == nullptr) return -1;

    memset(fields, 0, sizeof *fields);
    if (!nmea_sentence_intact(s)) return -1;
    // Widths keep over-long time and date fields inside their arrays; such a field stops the scan.
    sscanf(s, "$GNRMC,%11[^,],%c,%f,%c,%f,%c,%f,%f,%16[^,],,,%c*", fields->utc_time, &fields->fix_status,
           &fields->latitude, &fields->lat_dir, &fields->longitude, &fields->lon_dir, &fields->speed,
           &fields->course, fields->date, &fields->mode);
    if (fields->fix_status == 'A') {
        gps_enable = 0;
        return 0;
    }
    memset(fields, 0, sizeof *fields);
    return -1;
}

void gps_opt_print(const gps_fix_t &fix) {
    puts("=============  GPS globle location  ==============");
    printf("GPS status: %c  [A:useful V:useless]\n", fix.fix_status);
    printf("GPS modle : %c  [A:auto D:diff]\n", fix.mode);
    printf("Date      : 20%c%c-%c%c-%c%c\n", fix.date[4], fix.date[5], fix.date[2], fix.date[3], fix.date[0],
           fix.date[1]);
    printf("Time      : %c%c:%c%c:%c%c\n", fix.utc_time[0], fix.utc_time[1], fix.utc_time[2], fix.utc_time[3],
           fix.utc_time[4], fix.utc_time[5]);
    printf("Latitude  : %.3fN\n", fix.latitude / 100);
    printf("Longitude : %.3fE\n", fix.longitude / 100);
    printf("Speed     : %.3fm/s\n", fix.speed);
    puts("==================================================");
    fflush(stdout);
}

void gps_opt_poll(int *last) {
    if (gps_opt.fix_status == 'A' && gps_enable == 0) return;

    char buf[UART_RECV_SIZE] = {};
    int n = dev_uart_recv(gps_opt.fd, buf, sizeof buf);
    if (n > 0) {
        // Receivers mix binary frames into the stream; a NUL in them must not hide a sentence.
        std::replace(buf, buf + n, '\0', '\x7f');
        // Parsed aside and published only when the area changes, so readers of gps_opt do not
        // see it rewritten with the same zeros on every read before the first fix.
        gps_fix_t &area = gps_opt;
        gps_fix_t fix;
        memcpy(&fix, &area, sizeof fix);
        *last = gps_opt_gprmc(buf, &fix);
        if (memcmp(&fix, &area, sizeof fix) != 0) {
            std::lock_guard<std::mutex> hold(gps_fix_mutex);
            memcpy(&area, &fix, sizeof fix);
        }
    }
    if (*last == 0) {
        box_status_set_change(CHG_GPS);
        gps_opt_print(gps_opt);
    }
}

gps_fix_t gps_opt_fix(void) {
    std::lock_guard<std::mutex> hold(gps_fix_mutex);
    return static_cast<const gps_fix_t &>(gps_opt);
}

void *gps_opt_thread(void *) {
    puts("gps_opt_thread start");
    dev_gpio_write(GPIO_GPS, 0);
    int last = -1;
    for (;;) {
        gps_opt_poll(&last);
        sleep(GPS_POLL_SECONDS);
    }
    return nullptr;
}

int gps_opt_init(void) {
    memset(&gps_opt, 0, sizeof gps_opt);
    gps_opt.fd = dev_uart_open(GPS_UART_PATH, 9600, 8, 'N', 1);
    if (gps_opt.fd < 0) return -1;
    if (pthread_create(&gps_opt.thread, nullptr, gps_opt_thread, nullptr) != 0) {
        close(gps_opt.fd);
        gps_opt.fd = -1;
        return -1;
    }
    return gps_opt.fd;
}
