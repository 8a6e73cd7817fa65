#include "form_ini_parse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "fd_guard.h"
#include "file_opt.h"

namespace {

constexpr const char *INI_TAG = "code/main/form_ini_parse";

bool ini_line_skipped(const char *line) {
    return line[0] == ';' || line[0] == '\r' || line[0] == '\n' || line[0] == 0;
}

// Opens path for mode "w" (start) or "a" (append). Settings files hold secrets: they are
// created private, and starting one makes an older file private too. The descriptor, or -1.
int ini_open(const char *path, const char *mode) {
    const bool append = strcmp(mode, "a") == 0;
    if (!append && strcmp(mode, "w") != 0) return -1;
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), INI_FILE_MODE);
    if (fd >= 0 && !append && fchmod(fd, INI_FILE_MODE) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int inireadvalue(const char *key, char *value, size_t value_size, const char *path) {
    FILE *fp = fopen(path, "re");
    if (fp == nullptr) {
        printf("%s: Opent file %s failed.\n", INI_TAG, path);
        return -1;
    }
    const size_t key_len = strlen(key);
    char line[INI_LINE_SIZE];
    while (fgets(line, sizeof line, fp) != nullptr) {
        if (ini_line_skipped(line) || strstr(line, key) == nullptr) continue;
        fclose(fp);
        // The key was found in the line, so the line is at least key_len long.
        char *eq = strchr(line + key_len, '=');
        if (eq == nullptr || value_size == 0) return 0;
        char *text = eq + 1;
        if (char *lf = strrchr(text, '\n')) *lf = 0;
        size_t len = strlen(text);
        if (len > value_size - 1) len = value_size - 1;
        memcpy(value, text, len);
        value[len] = 0;
        return 0;
    }
    fclose(fp);
    printf("No key = %s\n", key);
    return 2;
}

int iniwritevalue(const char *key, const char *value, const char *path, const char *mode) {
    // A value ends at its first line feed: the rest would become lines of their own, read as
    // other settings.
    int value_len = static_cast<int>(strcspn(value, "\n"));
    char line[INI_LINE_SIZE];
    int len = snprintf(line, sizeof line, "%s=%.*s\n", key, value_len, value);
    if (len < 0) len = 0;
    if (len >= INI_LINE_SIZE) {
        // Cut to the longest line that still ends in its line feed.
        len = INI_LINE_SIZE - 1;
        line[len - 1] = '\n';
    }
    fd_guard fd(ini_open(path, mode));
    if (!fd.ok()) {
        printf("%s: Opent file %s failed.\n", INI_TAG, path);
        return -1;
    }
    bool ok = write_all(fd.get(), line, static_cast<size_t>(len));
    ok = close(fd.release()) == 0 && ok;
    if (!ok) printf("%s err.\n", "iniwritevalue");
    return 0;
}
