// boxd-check: the technician's bring-up check of a board. Runs every interface check of boxd
// (dev_opt_check) and prints a table of pass and fail with what was found. It changes nothing
// boxd relies on: while boxd runs, the checks that touch state (a line exported and
// unexported, the watchdog opened and stopped again) are skipped.

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dev_opt_check.h"
#include "fd_guard.h"
#include "socket_opt_update.h"
#include "tls_cert.h"

namespace {

constexpr int EXIT_PASSED = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr const char *DAEMON = "boxd";
constexpr const char *WEB_STATE_DIR = "/var/lib/boxweb";  // boxweb's, where its certificate is

const char USAGE[] =
    "usage: boxd-check [--list | --help]\n"
    "Checks every interface of the board that boxd needs and prints pass or FAIL for each,\n"
    "after the SHA-256 fingerprint of the web interface's certificate, whether updates must be\n"
    "signed and how the last update ended.\n"
    "While boxd runs, the checks that would touch its state are skipped.\n"
    "Exit status: 0 every check run passed, 1 some failed, 2 usage.\n";

// Declared ahead because the definitions form a circle: usage walks options, options points to
// help, and help calls usage.
int usage(FILE *out);

// The process id of a running boxd (by its command name), or 0.
pid_t daemon_pid(void) {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    pid_t found = 0;
    while (dirent *e = readdir(proc)) {
        // Process directories in /proc are named by number, so an entry that does not begin with a
        // digit is passed over.
        if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        char path[64], comm[32] = "";
        snprintf(path, sizeof path, "/proc/%s/comm", e->d_name);
        fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
        // Reads one byte less than the buffer, which starts zeroed, so comm stays terminated. A
        // process that ended after readdir listed it gives -1 here and is passed over.
        ssize_t n = fd.ok() ? read(fd.get(), comm, sizeof comm - 1) : -1;
        if (n <= 0) continue;
        // The kernel ends the name with a line feed; left in, it would make the comparison with
        // DAEMON fail.
        comm[strcspn(comm, "\n")] = 0;
        pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (strcmp(comm, DAEMON) == 0 && pid != getpid()) {
            found = pid;
            break;
        }
    }
    closedir(proc);
    return found;
}

// The web interface's certificate, for the technician to compare with what the browser shows
// on a first visit.
void print_web_certificate(void) {
    std::string cert, why;
    if (tls_load_cert(WEB_STATE_DIR, cert, why))
        printf("web certificate SHA-256 %s\n", tls_fingerprint(cert).c_str());
    else
        printf("web certificate none yet (boxweb makes it on its first start): %s\n", why.c_str());
}

// Whether updates from the cloud must be signed, and the last one's outcome.
void print_updates(void) {
    uint8_t key[UPDATE_PUBKEY_LEN];
    char from[2 * UPDATE_PUBKEY_LEN + 2];
    switch (update_pubkey(key)) {
        case 1:
            printf("updates signed: %s from %s\n", UPDATE_PUBKEY_KEY,
                   update_provision_value(UPDATE_PUBKEY_KEY, from, sizeof from));
            break;
        case 0:
            printf("updates not signed: no %s provisioned\n", UPDATE_PUBKEY_KEY);
            break;
        default:
            printf("updates refused: %s malformed (64 hexadecimal digits)\n", UPDATE_PUBKEY_KEY);
            break;
    }
    char state[128];
    update_state_text(state, sizeof state);
    printf("last update %s\n", state);
}

int run_checks(void) {
    const pid_t daemon = daemon_pid();
    if (daemon != 0)
        printf("boxd is running (pid %d): the checks that would touch its state are skipped\n", daemon);
    print_web_certificate();
    print_updates();
    int width = 0;
    for (const dev_check_t &c : dev_checks) width = std::max(width, static_cast<int>(strlen(c.name)));
    printf("%-*s  %-6s %s\n", width, "check", "result", "detail");

    char failed[DEV_CHECK_COUNT * 24] = "";
    int failures = 0, skipped = 0;
    for (const dev_check_t &c : dev_checks) {
        char detail[DEV_CHECK_DETAIL_SIZE];
        const char *result;
        if (daemon != 0 && (c.flags & DEV_CHECK_TOUCHES)) {
            snprintf(detail, sizeof detail, "not run: boxd is running (pid %d)", daemon);
            result = "skip";
            skipped++;
        } else if (c.check(detail, sizeof detail) == 0) {
            result = "pass";
        } else {
            result = "FAIL";
            size_t used = strlen(failed);
            snprintf(failed + used, sizeof failed - used, "%s%s", failures++ ? ", " : "", c.name);
        }
        printf("%-*s  %-6s %s\n", width, c.name, result, detail);
    }
    const int run = static_cast<int>(DEV_CHECK_COUNT) - skipped;
    if (failures == 0)
        printf("all %d checks run passed", run);
    else
        printf("%d of %d checks run failed: %s", failures, run, failed);
    printf(skipped ? " (%d skipped)\n" : "\n", skipped);
    return failures ? EXIT_FAILED : EXIT_PASSED;
}

int list_checks(void) {
    int width = 0;
    for (const dev_check_t &c : dev_checks) width = std::max(width, static_cast<int>(strlen(c.name)));
    for (const dev_check_t &c : dev_checks)
        printf("%-*s  %s%s\n", width, c.name, c.help,
               c.flags & DEV_CHECK_TOUCHES ? " (skipped while boxd runs)" : "");
    return EXIT_PASSED;
}

int help(void) {
    return usage(stdout);
}

struct option_t {
    const char *name;
    int (*run)(void);
    const char *help;
};

// Both main and usage walk this table, so a new entry is accepted and listed in the help without
// further changes.
const option_t options[] = {
    {"--list", list_checks, "the checks and what each looks at"},
    {"--help", help, "this text"},
};

int usage(FILE *out) {
    fputs(USAGE, out);
    for (const option_t &o : options) fprintf(out, "  %-8s %s\n", o.name, o.help);
    // The stream tells the two cases apart: help that was asked for goes to stdout and succeeds, a
    // wrong command line goes to stderr and returns 2.
    return out == stdout ? EXIT_PASSED : EXIT_USAGE;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 1) return run_checks();
    if (argc == 2)
        for (const option_t &o : options)
            if (strcmp(argv[1], o.name) == 0) return o.run();
    // Reached for an unknown option and for more than one argument.
    return usage(stderr);
}
