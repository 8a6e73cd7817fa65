#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

// Event history in /usr/history/history.

struct history_time_t {
    uint32_t t[4];  // last line of event types 1..4, whole seconds
};

extern pthread_mutex_t history_mutex_lock;
extern history_time_t history_time;

constexpr int HISTORY_LINE_MAX = 127;  // characters of one line, line feed not counted

// Event types of history_opt_update.
constexpr int HISTORY_TEMP_HIGH = 1;
constexpr int HISTORY_TEMP_LOW = 2;
constexpr int HISTORY_HUMI_HIGH = 3;
constexpr int HISTORY_HUMI_LOW = 4;
constexpr int HISTORY_DOOR = 5;
constexpr int HISTORY_WATER = 6;
constexpr int HISTORY_POWER_LOST = 8;
constexpr int HISTORY_TEXT = 9;
// The repeat limit the warnings are written with (seconds; counts for types 1 to 4 only).
constexpr unsigned HISTORY_WARNING_GAP = 300;

// Clears the rate-limit times, initialises the lock, counts the lines of the history file.
int history_opt_init(void);
// Who reads the history files beside boxd, once the provisioning values are loaded: the web UI
// user's group (mode 0640) when webui_user names a known user, else no one (mode 0600). Applied
// to both files now and to every file a rotation makes.
void history_opt_access(void);
// Adds one event line: types 1-4 climate warnings (at most one per value seconds each),
// 5 door, 6 water, 8 mains lost, 9 the free text (nothing when null). Takes the lock itself.
int history_opt_update(int type, unsigned value, const char *text);
// A free-text line (HISTORY_TEXT) formatted printf-style, cut to a line.
__attribute__((format(printf, 1, 2))) int history_opt_textf(const char *fmt, ...);
// Line feeds in the file; 0 when it cannot be opened or read.
int file_lc(const char *path);

// The time source of history_opt_update (seconds since the epoch); replaceable for tests.
extern time_t (*history_clock)(void);
// Formats the time stamp of t (UTC + 8 hours) into out (20 bytes). 0, or -1.
int history_time_stamp(time_t t, char *out, size_t size);

// Log forwarding thread: sends new history lines to the log server; never returns.
void *pthread_sys_log_client(void *arg);
