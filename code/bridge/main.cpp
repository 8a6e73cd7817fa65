// boxbridge: a server of the box's cloud link that speaks MQTT. The command line.
#include <fcntl.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "bridge_creds.h"
#include "bridge_server.h"

namespace {

struct option_t {
    const char *name;
    const char *arg;  // nullptr: takes no argument
    const char *help;
    bool (*apply)(bridge_settings_t &s, const std::string &v);
};

// ADDR:PORT into its parts.
bool split_host_port(const std::string &v, std::string &host, int &port) {
    const size_t colon = v.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char *end = nullptr;
    const long p = strtol(v.c_str() + colon + 1, &end, 10);
    if (end == nullptr || *end != '\0' || p < 1 || p > 65535) return false;
    host = v.substr(0, colon);
    port = static_cast<int>(p);
    return true;
}

struct protocol_name_t {
    const char *name;
    int level;
};
constexpr protocol_name_t MQTT_PROTOCOLS[] = {{"3.1.1", MQTT_PROTOCOL_V311}, {"5", MQTT_PROTOCOL_V5}};

bool to_size(const std::string &v, size_t &out) {
    char *end = nullptr;
    const unsigned long long n = strtoull(v.c_str(), &end, 10);
    if (v.empty() || end == nullptr || *end != '\0' || n == 0) return false;
    out = static_cast<size_t>(n);
    return true;
}

// The first line of a file, without its line end (a secret never passed in the arguments).
bool read_secret(const std::string &path, std::string &out) {
    std::ifstream in(path);
    if (!in) return false;
    std::getline(in, out);
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return true;
}

const option_t OPTIONS[] = {
    {"--box-listen", "ADDR:PORT", "where boxes connect (default 0.0.0.0:5678)",
     [](bridge_settings_t &s, const std::string &v) {
         return split_host_port(v, s.box_address, s.box_port);
     }},
    {"--http-listen", "ADDR:PORT", "configuration fetch, clip upload and /metrics (default 0.0.0.0:8088)",
     [](bridge_settings_t &s, const std::string &v) {
         return split_host_port(v, s.http.address, s.http.port);
     }},
    {"--mqtt", "HOST:PORT", "the broker (required)",
     [](bridge_settings_t &s, const std::string &v) { return split_host_port(v, s.mqtt.host, s.mqtt.port); }},
    {"--mqtt-protocol", "3.1.1|5", "MQTT protocol version (default 3.1.1, which every broker speaks)",
     [](bridge_settings_t &s, const std::string &v) {
         for (const protocol_name_t &p : MQTT_PROTOCOLS)
             if (v == p.name) return (s.mqtt.protocol = p.level), true;
         return false;
     }},
    {"--mqtt-lost-sec", "N", "a box is kept this long while its broker link is down (default 30)",
     [](bridge_settings_t &s, const std::string &v) {
         size_t n = 0;
         return to_size(v, n) && n <= 3600 && ((s.broker_lost_sec = static_cast<int>(n)), true);
     }},
    {"--mqtt-user", "USER", "user name at the broker",
     [](bridge_settings_t &s, const std::string &v) { return (s.mqtt.user = v), !v.empty(); }},
    {"--mqtt-password-file", "FILE", "file whose first line is the broker password",
     [](bridge_settings_t &s, const std::string &v) { return read_secret(v, s.mqtt.password); }},
    {"--mqtt-cafile", "FILE", "TLS to the broker, trusting the certificates in FILE",
     [](bridge_settings_t &s, const std::string &v) {
         return (s.mqtt.cafile = v), access(v.c_str(), R_OK) == 0;
     }},
    {"--topic-prefix", "P", "first level of every topic (default boxes)",
     [](bridge_settings_t &s, const std::string &v) {
         return (s.topic_prefix = v), !v.empty() && v.find_first_of("+#") == std::string::npos;
     }},
    {"--discovery-prefix", "P", "Home Assistant discovery prefix (default homeassistant; empty: none)",
     [](bridge_settings_t &s, const std::string &v) {
         return (s.discovery_prefix = v), v.find_first_of("+#") == std::string::npos;
     }},
    {"--devices", "FILE", "the devices and their password hashes (required)",
     [](bridge_settings_t &s, const std::string &v) { return (s.devices_file = v), !v.empty(); }},
    {"--config-dir", "DIR", "DIR/DEVICE.json is a box's configuration answer",
     [](bridge_settings_t &s, const std::string &v) { return (s.config_dir = v), !v.empty(); }},
    {"--clips-dir", "DIR", "clips are stored in DIR/DEVICE/ (default /var/lib/boxbridge/clips)",
     [](bridge_settings_t &s, const std::string &v) { return (s.http.clips_dir = v), !v.empty(); }},
    {"--clip-max-bytes", "N", "largest clip taken (default 67108864)",
     [](bridge_settings_t &s, const std::string &v) { return to_size(v, s.http.clip_max_bytes); }},
    {"--clip-max-count", "N", "clips kept per device, the oldest removed first (default 20)",
     [](bridge_settings_t &s, const std::string &v) {
         size_t n = 0;
         return to_size(v, n) && n < 100000 && ((s.http.clip_max_count = static_cast<int>(n)), true);
     }},
    {"--queue-max", "N", "messages kept per broker link while the broker is away (default 1000)",
     [](bridge_settings_t &s, const std::string &v) { return to_size(v, s.mqtt.queue_max); }},
};

void usage(FILE *out) {
    fputs(
        "usage: boxbridge [--box-listen ADDR:PORT] [--http-listen ADDR:PORT] --mqtt HOST:PORT\n"
        "                 [--mqtt-user U --mqtt-password-file F] [--topic-prefix P] --devices FILE\n"
        "       boxbridge --add-device FILE DEVICE PASSWORD [NAME [AREA]]\n"
        "                 (PASSWORD - : read from standard input)\n"
        "       boxbridge --copy-devices FILE COPY   (private to the owner of COPY's folder)\n"
        "       boxbridge --help\n\n",
        out);
    for (const option_t &o : OPTIONS) {
        const std::string head = std::string(o.name) + (o.arg != nullptr ? std::string(" ") + o.arg : "");
        fprintf(out, "  %-31s %s\n", head.c_str(), o.help);
    }
}

int add_device(const std::string &file, const std::string &device, std::string password,
               const device_label_t *label) {
    if (password == "-") {
        if (!std::getline(std::cin, password)) {
            fputs("boxbridge: no password on standard input\n", stderr);
            return 1;
        }
        if (!password.empty() && password.back() == '\r') password.pop_back();
    }
    if (password.empty()) {
        fputs("boxbridge: empty password\n", stderr);
        return 1;
    }
    std::string why;
    const int rc = credentials_add(file, device, password, why, label);
    sodium_memzero(password.data(), password.size());
    if (rc != 0) fprintf(stderr, "boxbridge: %s\n", why.c_str());
    return rc;
}

// The service's own copy of the devices file: checked first (a broken file keeps the copy that
// works), written 0400 for the owner of the copy's folder, replaced in one step.
int copy_devices(const std::string &from, const std::string &to) {
    credentials check;
    std::string why;
    if (!check.load(from, why)) {
        fprintf(stderr, "boxbridge: %s\n", why.c_str());
        return 1;
    }
    std::ifstream in(from);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t slash = to.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : to.substr(0, slash + 1);
    struct stat st {};
    const std::string tmp = to + ".new";
    unlink(tmp.c_str());
    const int fd =
        stat(dir.c_str(), &st) == 0 ? open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0400) : -1;
    if (fd < 0) {
        fprintf(stderr, "boxbridge: %s: %s\n", tmp.c_str(), strerror(errno));
        return 1;
    }
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = (fchown(fd, st.st_uid, st.st_gid) == 0 || geteuid() != 0) && ok;
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), to.c_str()) != 0) {
        fprintf(stderr, "boxbridge: %s: %s\n", to.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return 1;
    }
    return 0;
}

// Every box takes two descriptors (its link and its broker session); the soft limit a service
// starts with (1024 under systemd) would bound an instance to a few hundred boxes. poll() has no
// FD_SETSIZE bound, so the soft limit goes up to the hard one.
void raise_descriptor_limit(void) {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) {
        usage(stdout);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--add-device") == 0) {
        if (argc < 5 || argc > 7) {
            usage(stderr);
            return 2;
        }
        // Without a name, a device already in the file keeps its name and area.
        const device_label_t label{argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : ""};
        return add_device(argv[2], argv[3], argv[4], argc > 5 ? &label : nullptr);
    }
    if (sodium_init() < 0) {
        fputs("boxbridge: libsodium failed to start\n", stderr);
        return 1;
    }
    if (argc >= 2 && strcmp(argv[1], "--copy-devices") == 0) {
        if (argc != 4) {
            usage(stderr);
            return 2;
        }
        return copy_devices(argv[2], argv[3]);
    }
    bridge_settings_t s;
    s.http.clips_dir = "/var/lib/boxbridge/clips";
    bool have_mqtt = false;
    for (int i = 1; i < argc; i++) {
        const option_t *opt = nullptr;
        for (const option_t &o : OPTIONS)
            if (strcmp(argv[i], o.name) == 0) opt = &o;
        if (opt == nullptr || i + 1 >= argc) {
            fprintf(stderr, "boxbridge: %s: %s\n", argv[i],
                    opt == nullptr ? "unknown option" : "needs a value");
            usage(stderr);
            return 2;
        }
        const std::string value = argv[++i];
        if (!opt->apply(s, value)) {
            fprintf(stderr, "boxbridge: %s %s: not a usable value\n", opt->name, value.c_str());
            return 2;
        }
        if (strcmp(opt->name, "--mqtt") == 0) have_mqtt = true;
    }
    if (!have_mqtt || s.devices_file.empty()) {
        fputs("boxbridge: --mqtt and --devices are required\n", stderr);
        usage(stderr);
        return 2;
    }
    if (!s.mqtt.user.empty() && s.mqtt.password.empty()) {
        fputs("boxbridge: --mqtt-user needs --mqtt-password-file\n", stderr);
        return 2;
    }
    setvbuf(stderr, nullptr, _IOLBF, 0);
    raise_descriptor_limit();
    return bridge_run(s);
}
