#pragma once

// File system helpers.

// 1 when path exists, else 0.
int file_detect(const char *path);
// Creates path as a directory (one level) when it does not exist; -1 for a null path, else 0.
int path_check(const char *path);
// Appends text and a line feed to the history file, rotating it into HISTORY_OLD_PATH once
// it holds more than HISTORY_MAX_LINES lines, then flushes to storage. Caller holds
// history_mutex_lock.
int file_add_content(const char *path, const char *text);

// Lines the history file is assumed to hold; guarded by history_mutex_lock.
extern int history_file_len;

constexpr const char *HISTORY_PATH = "/usr/history/history";
constexpr const char *HISTORY_OLD_PATH = "/usr/history/history1";
constexpr int HISTORY_MAX_LINES = 1000;

// Copies the file from over to (created or truncated), flushed to storage before it returns.
// 0, or -1 with errno set; a failed copy leaves to as the partial copy.
int file_copy(const char *from, const char *to);
// Replaces path with content, crash-safe: written to a fresh temporary file next to it,
// flushed, renamed over path, and the directory flushed. 0, or -1 (path then unchanged).
int file_replace(const char *path, const char *content, size_t len);
