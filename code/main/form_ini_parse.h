#pragma once

#include <cstddef>

// key=value settings files, one key per call.

// Finds the first line containing key and stores its value, cut to value_size - 1 characters.
// 0 found (value left unchanged when the line has no '=' after the key), 2 no such key,
// -1 the file cannot be opened.
int inireadvalue(const char *key, char *value, size_t value_size, const char *path);
template <size_t N>
int inireadvalue(const char *key, char (&value)[N], const char *path) {
    return inireadvalue(key, value, N, path);
}

// Writes the line key=value; mode "w" starts the file, "a" appends; a file made or started
// has mode INI_FILE_MODE. 0 once the line was handed to the file (also when the write
// failed), -1 when the file cannot be opened.
int iniwritevalue(const char *key, const char *value, const char *path, const char *mode);

constexpr int INI_LINE_SIZE = 256;
constexpr unsigned INI_FILE_MODE = 0600;
