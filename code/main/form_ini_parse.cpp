#include "form_ini_parse.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char *INI_TAG = "code/main/form_ini_parse";

bool ini_line_skipped(const char *line) {
    return line[0] == ';' || line[0] == '\r' || line[0] == '\n' || line[0] == 0;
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
    char mode_e[8];  // the caller's mode, close-on-exec
    snprintf(mode_e, sizeof mode_e, "%se", mode);
    FILE *fp = fopen(path, mode_e);
    if (fp == nullptr) {
        printf("%s: Opent file %s failed.\n", INI_TAG, path);
        return -1;
    }
    bool ok = fwrite(line, 1, static_cast<size_t>(len), fp) == static_cast<size_t>(len);
    ok = fflush(fp) == 0 && ok;
    ok = fclose(fp) == 0 && ok;
    if (!ok) printf("%s err.\n", "iniwritevalue");
    return 0;
}
