#pragma once

#include <pthread.h>

#include <cstdint>

// Fields of one $GNRMC sentence: the 60-byte area of gps_opt that is zeroed as a whole.
struct gps_fix_t {
    char utc_time[12];  // hhmmss with its fraction, as received
    char fix_status;    // 'A' valid, 'V' invalid
    float latitude;     // ddmm.mmmm
    char lat_dir;       // 'N' or 'S'
    float longitude;    // dddmm.mmmm
    char lon_dir;       // 'E' or 'W'
    float speed;        // knots, as sent
    float course;       // degrees, as sent
    char date[17];      // ddmmyy
    char mode;          // 'A' autonomous, 'D' differential, ...
};
static_assert(sizeof(gps_fix_t) == 60);

// The first valid GPS position; only the GPS reader thread writes it. Other threads read it
// through gps_opt_fix, which copies it whole while the reader may be replacing it.
struct gps_opt_t : gps_fix_t {
    int32_t fd;
    pthread_t thread;
};

extern gps_opt_t gps_opt;
// Non-zero: keep reading after a fix. Every valid fix clears it.
extern int32_t gps_enable;

constexpr const char *GPS_UART_PATH = "/dev/ttymxc6";

// Zeroes gps_opt, opens the GPS port and starts the reader. Returns the descriptor, or -1.
int gps_opt_init(void);
// Parses the first $GNRMC sentence of text into fields: 0 for a valid fix, -1 otherwise.
int gps_opt_gprmc(const char *text, gps_fix_t *fields);
// Reader thread; never returns.
void *gps_opt_thread(void *arg);
// One 5-second turn of the reader; last holds the previous parse result between turns.
void gps_opt_poll(int *last);
// A consistent copy of the fix area of gps_opt.
gps_fix_t gps_opt_fix(void);
// The console block of a fix.
void gps_opt_print(const gps_fix_t &fix);
