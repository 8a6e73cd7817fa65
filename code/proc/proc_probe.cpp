// Process check over the process listing.
#include "proc_probe.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t PROCESS_NAME_MAX = 32;

bool fixed_name(const char *name) {
    size_t n = name ? strlen(name) : 0;
    if (n == 0 || n > PROCESS_NAME_MAX) return false;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

}  // namespace

int detect_process(const char *name, bool show_count) {
    // The name goes into a shell pipeline, so only a plain program name is taken.
    if (!fixed_name(name)) return -1;
    char command[96];
    snprintf(command, sizeof(command), "ps -w | grep -v grep | grep -c \"%s\"", name);
    FILE *p = popen(command, "re");
    if (!p) {
        printf("%s\r\n", command);
        return -1;
    }
    char line[32];
    bool got = fgets(line, sizeof(line), p) != nullptr;
    pclose(p);
    if (!got) return 0;
    int count = 0;
    if (sscanf(line, "%d", &count) != 1) return 0;
    if (show_count) printf("%s  ret : %d\r\n", command, count);
    return count > 0 ? 1 : -1;
}
