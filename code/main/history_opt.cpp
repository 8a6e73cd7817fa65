/*
 * Turns box events and free text into time-stamped lines and appends them to the history file
 * through file_add_content. history_mutex_lock covers the rate-limit times, the line counter and
 * the reader group, which the init, access and update functions share. history_opt_init should run
 * before the first event, since the counter it seeds decides when the file rotates. Climate
 * warnings are rate-limited per type; the other events are written each time.
 */
#include "history_opt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "fd_guard.h"
#include "file_opt.h"
#include "thread.h"

// Statically initialised, so it can be taken before history_opt_init, which only locks it.
pthread_mutex_t history_mutex_lock = PTHREAD_MUTEX_INITIALIZER;
history_time_t history_time;

namespace {

time_t history_clock_system(void) {
    return time(nullptr);
}

constexpr time_t UTC8_OFFSET = 8 * 3600;

// A temperature in tenths as "<sign><degrees>.<tenth>", the sign kept for -0.9 .. -0.1.
void temperature_text(int32_t tenths, char *out, size_t size) {
    // Widened first, so negating the smallest int32_t cannot overflow. For -5, a is 5 and the text
    // is "-0.5".
    long long t = tenths;
    long long a = t < 0 ? -t : t;
    snprintf(out, size, "%s%lld.%lld", t < 0 ? "-" : "", a / 10, a % 10);
}

// A history line is one line: control characters of a caller's text (line feeds and
// carriage returns above all, which would forge further lines) become blanks.
void one_line(char *line) {
    for (char *p = line; *p; p++) {
        // Unsigned, so bytes from 0x80 up, as in UTF-8 text, are not taken for negative values
        // below 0x20.
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) *p = ' ';
    }
}

}  // namespace

time_t (*history_clock)(void) = history_clock_system;

int history_time_stamp(time_t t, char *out, size_t size) {
    struct tm tm;
    // Shifting the time and then using gmtime_r keeps the stamp independent of the process time
    // zone: t = 0 gives 1970-01-01 08:00:00.
    time_t local = t + UTC8_OFFSET;
    if (gmtime_r(&local, &tm) == nullptr) return -1;
    int n = snprintf(out, size, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
    return n < 0 ? -1 : 0;
}

int file_lc(const char *path) {
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) return 0;
    int lines = 0;
    char buf[128];
    for (;;) {
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // A read error discards the partial count, giving the same 0 as a missing file.
        if (n < 0) return 0;
        if (n == 0) return lines;
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == '\n') lines++;
    }
}

int history_opt_init(void) {
    pthread_lock lock(history_mutex_lock);
    history_time = {};
    // With 800 lines already in the file, the 201st line added brings the counter to 1001 and
    // rotates it.
    history_file_len = file_lc(HISTORY_PATH);
    return 0;
}

void history_opt_access(void) {
    uid_t uid = 0;
    gid_t gid = 0;
    // Looked up before locking, so threads adding history lines do not wait for it.
    const bool shared = conf_webui_account(&uid, &gid);
    pthread_lock lock(history_mutex_lock);
    history_file_gid = shared ? static_cast<int>(gid) : -1;
    for (const char *path : {HISTORY_PATH, HISTORY_OLD_PATH}) {
        // O_NOFOLLOW refuses a symbolic link and O_NONBLOCK keeps the open from hanging on a FIFO.
        // A file that cannot be opened, such as one not yet made, is passed over silently.
        fd_guard fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st;
        if (fd.ok() && (fstat(fd.get(), &st) != 0 || file_history_access(fd.get(), st) != 0))
            printf("%s: access not changed\r\n", path);
    }
    // A directory boxd made itself (under its 077 mask) is closed to the group: it may pass
    // through it to the two files, not list it.
    struct stat st;
    fd_guard dir(open(HISTORY_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Only a directory with neither group nor other search permission is changed: 0700 becomes
    // 0710, 0755 stays. The group is set first, so the new bit never serves the previous group.
    if (shared && dir.ok() && fstat(dir.get(), &st) == 0 && (st.st_mode & 0011) == 0 &&
        (fchown(dir.get(), static_cast<uid_t>(-1), gid) != 0 ||
         fchmod(dir.get(), (st.st_mode & 07777) | 0010) != 0))
        printf("%s: access not changed\r\n", HISTORY_DIR);
}

// Returns 0 on every path, so a caller cannot tell a written line from a suppressed or unknown
// event.
int history_opt_update(int type, unsigned value, const char *text) {
    // Only the low byte selects the event: 0x109 is handled as type 9.
    type &= 0xFF;
    pthread_lock lock(history_mutex_lock);
    const time_t now = history_clock();
    char stamp[32];
    if (history_time_stamp(now, stamp, sizeof stamp) != 0) return 0;

    char line[HISTORY_LINE_MAX + 1];
    char number[32];
    switch (type) {
        case HISTORY_TEMP_HIGH:
        case HISTORY_TEMP_LOW:
        case HISTORY_HUMI_HIGH:
        case HISTORY_HUMI_LOW: {
            uint32_t &last = history_time.t[type - 1];
            // With value 300 and a last line at 1000, a warning at 1300 is dropped and one at 1301
            // written. If the clock is set back, the unsigned difference wraps to a large number,
            // so warnings are not held up.
            if (static_cast<uint32_t>(now) - last <= value) return 0;
            last = static_cast<uint32_t>(now);
            if (type <= HISTORY_TEMP_LOW) {
                temperature_text(box_status.temperature, number, sizeof number);
                snprintf(line, sizeof line, "%s ---- Temperature is too %s:%sC :WARNING", stamp,
                         type == HISTORY_TEMP_HIGH ? "high" : "low", number);
            } else {
                snprintf(line, sizeof line, "%s ---- Humirity is too %s:%d :WARNING", stamp,
                         type == HISTORY_HUMI_HIGH ? "high" : "low", box_status.humidity);
            }
            break;
        }
        case HISTORY_DOOR:
            snprintf(line, sizeof line, "%s ---- Door is %s :WARNING", stamp,
                     box_status.door == 1 ? "open" : "close");
            break;
        case HISTORY_WATER:
            snprintf(line, sizeof line, "%s ---- %s water :WARNING", stamp,
                     box_status.water == 1 ? "Have" : "no");
            break;
        case HISTORY_POWER_LOST:
            snprintf(line, sizeof line, "%s ---- lost power :WARNING", stamp);
            break;
        case HISTORY_TEXT:
            if (text == nullptr) return 0;
            snprintf(line, sizeof line, "%s ---- %s", stamp, text);
            // Runs after the cut to HISTORY_LINE_MAX, over the finished line; the stamp holds no
            // control characters.
            one_line(line);
            break;
        default:
            return 0;
    }
    // The line feed is added there, and the lock stays held until the line has been flushed.
    file_add_content(HISTORY_PATH, line);
    return 0;
}

int history_opt_textf(const char *fmt, ...) {
    char text[HISTORY_LINE_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    // Formatted before the lock is taken. The stamp and separator use 25 of the 127 characters, so
    // at most 102 of the text reach the file.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return history_opt_update(HISTORY_TEXT, 0, text);
}
