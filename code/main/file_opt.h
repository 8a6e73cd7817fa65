#pragma once

// File system helpers.

#include <sys/stat.h>

#include <cstddef>

// Writes all len bytes (retrying short writes and EINTR): true when all were written.
bool write_all(int fd, const char *buf, size_t len);

// 1 when path exists, else 0.
int file_detect(const char *path);
// Creates path as a directory (one level) when it does not exist; -1 for a null path, else 0.
int path_check(const char *path);
// Appends text and a line feed to the history file, rotating it into HISTORY_OLD_PATH once
// it holds more than HISTORY_MAX_LINES lines, and has the line on storage when it returns
// (the file's data, and the directory after a rotation or a first line). Caller holds
// history_mutex_lock.
int file_add_content(const char *path, const char *text);

// Lines the history file is assumed to hold; guarded by history_mutex_lock.
extern int history_file_len;
// The group that may read the history files (the web UI user's), or -1: then they are boxd's
// alone. Guarded by history_mutex_lock.
extern int history_file_gid;
// Gives the open history file (st: its fstat) the access history_file_gid asks for: mode 0640
// and that group, or mode 0600. 0, or -1 when it could not be changed.
int file_history_access(int fd, const struct stat &st);

constexpr const char *HISTORY_DIR = "/usr/history";
constexpr const char *HISTORY_PATH = "/usr/history/history";
constexpr const char *HISTORY_OLD_PATH = "/usr/history/history1";
constexpr int HISTORY_MAX_LINES = 1000;

// Makes tmp the file at path, crash-safe: flushes tmp to storage, renames it over path and
// flushes the directory. 0, or -1 (path then keeps its old content; tmp is removed).
int file_commit(const char *tmp, const char *path);
// Copies from over to through file_commit (via "<to>.new"), so to is either the old or the
// complete new copy, with from's permissions. 0, or -1.
int file_copy(const char *from, const char *to);

// Takes group and other access away from the regular file at path when it has any, printing
// what it did (or why it could not). 1 made private, 0 nothing to do (private, missing or not
// a regular file), -1 it could not be changed.
int file_private(const char *path);
