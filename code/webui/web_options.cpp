#include "web_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int EXIT_USAGE = 2;

// Writes out only on success, so a refused value leaves the default in place. The empty text needs
// its own test, since strtod stops at its terminator and would pass it as 0. Trailing characters
// fail, as in "80x", and errno catches overflow such as "1e999".
bool number(const char *text, double lo, double hi, double &out) {
    char *rest = nullptr;
    errno = 0;
    const double v = strtod(text, &rest);
    if (*text == 0 || *rest != 0 || errno != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

bool set_listen(web_options_t &o, const char *v) {
    o.listen = v;
    return *v != 0;
}
// A whole number from lo to hi.
template <typename T>
bool whole(const char *text, double lo, double hi, T &out) {
    double d = 0;
    if (!number(text, lo, hi, d) || d != static_cast<T>(d)) return false;
    out = static_cast<T>(d);
    return true;
}

bool set_port(web_options_t &o, const char *v) {
    return whole(v, 1, 65535, o.port);
}
bool set_redirect_port(web_options_t &o, const char *v) {
    return whole(v, 0, 65535, o.redirect_port);
}
bool set_state_dir(web_options_t &o, const char *v) {
    o.state_dir = v;
    return *v == '/';
}
bool add_host_name(web_options_t &o, const char *v) {
    o.host_names.emplace_back(v);
    return *v != 0;
}
bool set_area_timeout(web_options_t &o, const char *v) {
    return number(v, 0.01, 60, o.area_timeout_s);
}
bool set_session_idle(web_options_t &o, const char *v) {
    return number(v, 1, 24 * 60, o.session_idle_min);
}
bool set_connections(web_options_t &o, const char *v) {
    return whole(v, 2, 256, o.connections);
}
bool set_reboot_flag(web_options_t &o, const char *v) {
    o.reboot_flag = v;
    return *v == '/';
}

struct option_t {
    const char *name;
    const char *arg;
    bool (*set)(web_options_t &o, const char *value);
    const char *help;
};

constexpr option_t options[] = {
    {"--listen", "IFACE|ADDRESS", set_listen,
     "where to listen: every address of an interface (default eth0, the wired port) or one IPv4 address"},
    {"--port", "N", set_port, "HTTPS port (default 443)"},
    {"--redirect-port", "N", set_redirect_port,
     "plain HTTP port that only redirects to HTTPS (default 80; 0: none)"},
    {"--state-dir", "DIR", set_state_dir,
     "where the TLS key and certificate are kept (default /var/lib/boxweb)"},
    {"--host-name", "NAME", add_host_name, "a name the box is reached by, beside its addresses (repeatable)"},
    {"--area-timeout", "SEC", set_area_timeout, "how long boxd may take to serve a request (default 5)"},
    {"--session-idle", "MIN", set_session_idle, "a session unused this long ends (default 15)"},
    {"--max-connections", "N", set_connections, "connections served at once (default 16)"},
    {"--reboot-flag", "PATH", set_reboot_flag,
     "the file made to ask the system for a restart (default /run/boxweb/reboot)"},
};

void usage(FILE *out) {
    fprintf(out,
            "usage: boxweb [OPTION]...\n\nThe box's web interface, a client of boxd's exchange area.\n\n");
    for (const option_t &o : options) {
        const std::string head = std::string(o.name) + " " + o.arg;
        fprintf(out, "  %-28s %s\n", head.c_str(), o.help);
    }
    fprintf(out, "  %-28s %s\n", "--fingerprint",
            "print the SHA-256 fingerprint of the TLS certificate and end");
    fprintf(out, "  %-28s %s\n", "--help", "this text");
}

}  // namespace

int options_parse(int argc, char **argv, web_options_t &opts) {
    for (int i = 1; i < argc; i += 2) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strcmp(argv[i], "--fingerprint") == 0) {
            opts.fingerprint = true;
            i--;  // no value
            continue;
        }
        const option_t *found = nullptr;
        for (const option_t &o : options)
            if (strcmp(argv[i], o.name) == 0) found = &o;
        if (found == nullptr || i + 1 >= argc || !found->set(opts, argv[i + 1])) {
            fprintf(stderr, "boxweb: %s %s\n", found ? "bad value for" : "unknown option", argv[i]);
            usage(stderr);
            return EXIT_USAGE;
        }
    }
    return -1;
}
