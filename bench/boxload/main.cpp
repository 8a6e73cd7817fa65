// boxload: a fleet of protocol-level boxes against one cloud link server (boxbridge), with the
// boxes' own framing, timing and retry pauses; the boxes are spread over worker processes so
// that no process needs more descriptors than it may have. Prints a summary line every few
// seconds and a table at the end.
#include <arpa/inet.h>
#include <getopt.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <variant>
#include <vector>

#include "boxload_box.h"
#include "boxload_mqtt.h"
#include "boxload_shared.h"

namespace {

constexpr int SPARE_FDS = 64;  // a worker's own descriptors beside its boxes'
constexpr int SUBSCRIBE_WAIT_SEC = 10;
constexpr int WORKER_END_SEC = 10;
constexpr int DRAIN_SEC = 2;

const char USAGE[] =
    "usage: boxload --target HOST:PORT --boxes N (--password-file FILE | --passwords FILE) [options]\n"
    "  --rate R            first attempts per second over the fleet (100)\n"
    "  --duration S        seconds of the run (30)\n"
    "  --base GROUPS       device number before the box's own groups (02-00-00-00)\n"
    "  --first K           number of the first box (1)\n"
    "  --password-file F   the first line is every box's login password\n"
    "  --passwords F       lines DEVICE PASSWORD, one for each box of the run\n"
    "  --user U            login user (rivozedo)    --version V   login version (1.1.1.1)\n"
    "  --sources A[-B]     local addresses to connect from, in turn (none: the kernel's choice)\n"
    "  --procs N           worker processes (as many as the descriptor limit asks)\n"
    "  --door-rate R       door events per second over the fleet (0)\n"
    "  --report-every S    mean seconds between a box's own status reports (60; 0 none)\n"
    "  --no-power-records  leave out the 145 to 147 records every 10 s\n"
    "  --pause-scale F     the box's 11 s retry pause times F (1)\n"
    "  --accept-empty      read a 0-byte payload as complete instead of as a failed read\n"
    "  --http-port P       after each login the configuration fetch from this port of the target\n"
    "  --mqtt HOST:PORT    broker for the frame-to-MQTT latency    --topic-prefix P (boxes)\n"
    "  --interval S        seconds between summary lines (5)\n"
    "  --json FILE         the summary's figures also as JSON\n";

bool parse_hostport(const char *text, std::string *host, int *port) {
    const char *colon = strrchr(text, ':');
    if (!colon || colon == text) return false;
    char *end = nullptr;
    long p = strtol(colon + 1, &end, 10);
    if (*end != '\0' || p < 1 || p > 65535) return false;
    host->assign(text, static_cast<size_t>(colon - text));
    *port = static_cast<int>(p);
    return true;
}

bool parse_sources(const char *text, std::vector<in_addr> *out) {
    std::string s = text;
    size_t dash = s.find('-');
    in_addr a{}, b{};
    if (inet_pton(AF_INET, s.substr(0, dash).c_str(), &a) != 1) return false;
    b = a;
    if (dash != std::string::npos && inet_pton(AF_INET, s.substr(dash + 1).c_str(), &b) != 1) return false;
    uint32_t lo = ntohl(a.s_addr), hi = ntohl(b.s_addr);
    // Loopback only: the boxes never reach out of the machine (or the namespace) they run in.
    if (hi < lo || (lo >> 24) != 127 || (hi >> 24) != 127) return false;
    for (uint32_t v = lo; v <= hi; v++) out->push_back(in_addr{htonl(v)});
    return true;
}

bool read_passwords(const boxload_opts_t &o, const char *path, std::vector<std::string> *out) {
    std::ifstream f(path);
    if (!f) return false;
    out->assign(static_cast<size_t>(o.boxes), std::string());
    std::string dev, pw;
    while (f >> dev >> pw) {
        int k = box_index(o, dev);
        if (k >= 0) (*out)[static_cast<size_t>(k)] = pw;
    }
    for (int k = 0; k < o.boxes; k++) {
        if ((*out)[static_cast<size_t>(k)].empty()) {
            fprintf(stderr, "boxload: %s has no password for %s\n", path, box_device(o, k).c_str());
            return false;
        }
    }
    return true;
}

struct totals_t {
    int64_t online = 0, attempts = 0, logins = 0, events = 0, commands = 0, configs = 0, frames_in = 0,
            frames_out = 0;
    int64_t errors[ERR_KINDS] = {};
};

totals_t sum(const shared_area_t *area, int procs, int64_t lost) {
    totals_t t;
    for (int w = 0; w < procs; w++) {
        const worker_stats_t &s = area->workers[w];
        t.online += s.online.load();
        t.attempts += s.attempts.load();
        t.logins += s.logins.load();
        t.events += s.events.load();
        t.commands += s.commands.load();
        t.configs += s.configs.load();
        t.frames_in += s.frames_in.load();
        t.frames_out += s.frames_out.load();
        for (int e = 0; e < ERR_KINDS; e++) t.errors[e] += s.errors[e].load();
    }
    t.errors[ERR_EVENT_LOST] += lost;
    return t;
}

// Door events pending longer than EVENT_LOST_SEC are given up (counted once).
int64_t collect_lost(shared_area_t *area, int n, int64_t now) {
    int64_t lost = 0;
    for (int k = 0; k < n; k++) {
        box_slot_t &s = area->boxes[k];
        int32_t id = s.pending_id.load(std::memory_order_acquire);
        if (id != 0 && now - s.sent_ns.load() > EVENT_LOST_SEC * 1000000000LL &&
            s.pending_id.compare_exchange_strong(id, 0))
            lost++;
    }
    return lost;
}

bool any_pending(const shared_area_t *area, int n) {
    for (int k = 0; k < n; k++)
        if (area->boxes[k].pending_id.load() != 0) return true;
    return false;
}

double pct_ms(std::vector<int64_t> &v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    size_t at = static_cast<size_t>(std::lround(p / 100.0 * static_cast<double>(v.size() - 1)));
    return static_cast<double>(v[std::min(at, v.size() - 1)]) / 1e6;
}

std::string latency_text(std::vector<int64_t> v) {
    if (v.empty()) return "latency p50 - p99 - max - (0 events)";
    char s[128];
    snprintf(s, sizeof s, "latency p50 %.2f ms p99 %.2f ms max %.2f ms (%zu events)", pct_ms(v, 50),
             pct_ms(v, 99), pct_ms(v, 100), v.size());
    return s;
}

// The kinds seen so far, " kind=count" each.
std::string errors_text(const totals_t &t) {
    std::string s;
    for (int e = 0; e < ERR_KINDS; e++)
        if (t.errors[e] != 0) s += " " + std::string(ERR_NAMES[e]) + "=" + std::to_string(t.errors[e]);
    return s.empty() ? " none" : s;
}

struct run_t {
    double secs, all_online_at, peak_logins;
    int64_t peak_online, unmatched, mqtt_online;
};

// -1 when there was no event.
double ms_or_unset(std::vector<int64_t> &v, double p) {
    return v.empty() ? -1 : pct_ms(v, p);
}

bool write_json(const boxload_opts_t &o, const totals_t &t, const run_t &r, std::vector<int64_t> lat) {
    FILE *f = fopen(o.json.c_str(), "w");
    if (!f) return false;
    const auto ll = [](int64_t v) { return static_cast<long long>(v); };
    fprintf(f, "{\"boxes\":%d,\"procs\":%d,\"seconds\":%.3f,\"online\":%lld,\"online_mqtt\":%lld,", o.boxes,
            o.procs, r.secs, ll(t.online), ll(r.mqtt_online));
    fprintf(f, "\"peak_online\":%lld,\"all_online_s\":%.3f,\"logins\":%lld,\"attempts\":%lld,",
            ll(r.peak_online), r.all_online_at, ll(t.logins), ll(t.attempts));
    fprintf(f, "\"logins_per_s\":%.3f,\"peak_logins_per_s\":%.3f,\"configs\":%lld,",
            static_cast<double>(t.logins) / r.secs, r.peak_logins, ll(t.configs));
    fprintf(f, "\"events\":%lld,\"events_seen\":%zu,\"unmatched\":%lld,", ll(t.events), lat.size(),
            ll(r.unmatched));
    fprintf(f, "\"latency_ms\":{\"p50\":%.3f,\"p99\":%.3f,\"max\":%.3f},\"errors\":{", ms_or_unset(lat, 50),
            ms_or_unset(lat, 99), ms_or_unset(lat, 100));
    for (int e = 0; e < ERR_KINDS; e++)
        fprintf(f, "%s\"%s\":%lld", e ? "," : "", ERR_NAMES[e], static_cast<long long>(t.errors[e]));
    fprintf(f, "}}\n");
    return fclose(f) == 0;
}

volatile sig_atomic_t interrupted = 0;
void on_signal(int) {
    interrupted = 1;
}

// Each option and where its value goes; the flags store the value they stand for.
using opt_field_t = std::variant<int *, double *, std::string *, std::pair<bool *, bool>>;
struct opt_t {
    const char *name;
    opt_field_t field;
};

bool store(const opt_field_t &field, const char *arg) {
    char *end = nullptr;
    if (auto *p = std::get_if<int *>(&field)) **p = static_cast<int>(strtol(arg, &end, 10));
    if (auto *p = std::get_if<double *>(&field)) **p = strtod(arg, &end);
    if (auto *p = std::get_if<std::string *>(&field)) **p = arg;
    if (auto *p = std::get_if<std::pair<bool *, bool>>(&field)) *p->first = p->second;
    return end == nullptr || (end != arg && *end == '\0');
}

int parse_options(int argc, char **argv, boxload_opts_t *o) {
    std::string target, pwfile, pws, sources, mqtt;
    const opt_t table[] = {{"target", &target},
                           {"boxes", &o->boxes},
                           {"duration", &o->duration},
                           {"rate", &o->rate},
                           {"base", &o->base},
                           {"first", &o->first},
                           {"password-file", &pwfile},
                           {"passwords", &pws},
                           {"user", &o->user},
                           {"version", &o->version},
                           {"sources", &sources},
                           {"procs", &o->procs},
                           {"door-rate", &o->door_rate},
                           {"report-every", &o->report_every},
                           {"no-power-records", std::pair{&o->power_records, false}},
                           {"pause-scale", &o->pause_scale},
                           {"accept-empty", std::pair{&o->accept_empty, true}},
                           {"http-port", &o->http_port},
                           {"mqtt", &mqtt},
                           {"topic-prefix", &o->prefix},
                           {"interval", &o->interval},
                           {"json", &o->json}};
    constexpr int n = sizeof table / sizeof table[0];
    option longs[n + 2] = {};
    for (int i = 0; i < n; i++) {
        const bool flag = std::holds_alternative<std::pair<bool *, bool>>(table[i].field);
        longs[i] = {table[i].name, flag ? no_argument : required_argument, nullptr, i};
    }
    longs[n] = {"help", no_argument, nullptr, 'h'};
    int c;
    while ((c = getopt_long(argc, argv, "h", longs, nullptr)) != -1) {
        if (c == 'h') {
            fputs(USAGE, stdout);
            return 0;
        }
        if (c < 0 || c >= n || !store(table[c].field, optarg)) {
            if (c >= 0 && c < n) fprintf(stderr, "boxload: --%s takes a number\n", table[c].name);
            fputs(USAGE, stderr);
            return 2;
        }
    }
    if (!sources.empty() && !parse_sources(sources.c_str(), &o->sources)) {
        fprintf(stderr, "boxload: --sources takes 127.x.y.z or 127.x.y.z-127.x.y.z\n");
        return 2;
    }
    if (!mqtt.empty() && !parse_hostport(mqtt.c_str(), &o->mqtt_host, &o->mqtt_port)) {
        fprintf(stderr, "boxload: --mqtt takes HOST:PORT\n");
        return 2;
    }
    std::string host;
    int port = 0;
    if (!parse_hostport(target.c_str(), &host, &port) ||
        inet_pton(AF_INET, host.c_str(), &o->target.sin_addr) != 1) {
        fprintf(stderr, "boxload: --target takes an IPv4 ADDRESS:PORT\n%s", USAGE);
        return 2;
    }
    o->target.sin_family = AF_INET;
    o->target.sin_port = htons(static_cast<uint16_t>(port));
    const int groups =
        o->base.empty() ? 0 : static_cast<int>(std::count(o->base.begin(), o->base.end(), '-')) + 1;
    if (o->boxes < 1 || o->rate <= 0 || o->duration <= 0 || o->interval <= 0 || o->pause_scale < 0 ||
        groups > 4 || o->first < 0 ||
        o->first + static_cast<double>(o->boxes) > std::pow(256.0, 6 - groups)) {
        fprintf(stderr, "boxload: bad numbers, or the device numbers do not fit the base\n");
        return 2;
    }
    if (pwfile.empty() == pws.empty()) {
        fprintf(stderr, "boxload: one of --password-file and --passwords\n");
        return 2;
    }
    if (!pwfile.empty()) {
        std::ifstream f(pwfile);
        if (!std::getline(f, o->common_password) || o->common_password.empty()) {
            fprintf(stderr, "boxload: no password in %s\n", pwfile.c_str());
            return 2;
        }
    } else if (!read_passwords(*o, pws.c_str(), &o->passwords)) {
        return 2;
    }
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    boxload_opts_t o;
    if (int r = parse_options(argc, argv, &o); r >= 0) return r;

    // Every worker takes as many descriptors as it may; the procs follow from that.
    rlimit nofile{};
    getrlimit(RLIMIT_NOFILE, &nofile);
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
    const int per_proc =
        std::max<int>(1, static_cast<int>(std::min<rlim_t>(nofile.rlim_cur, 1 << 20)) - SPARE_FDS);
    const int need = (o.boxes + per_proc - 1) / per_proc;
    if (o.procs <= 0) o.procs = need;
    if (o.procs < need) {
        fprintf(stderr, "boxload: %d boxes need %d processes at %d descriptors each\n", o.boxes, need,
                per_proc);
        return 2;
    }
    o.procs = std::min(o.procs, o.boxes);

    shared_area_t *area = shared_area_make(o.procs, o.boxes);
    if (!area) {
        perror("boxload: mmap");
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    std::vector<pid_t> kids;
    const pid_t parent = getpid();
    for (int w = 0; w < o.procs; w++) {
        pid_t p = fork();
        if (p < 0) {
            perror("boxload: fork");
            area->stop = 1;
            break;
        }
        if (p == 0) {
            signal(SIGINT, SIG_IGN);  // the parent ends the run, and a worker ends with it
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            _exit(box_worker_run(o, w, o.procs, area));
        }
        kids.push_back(p);
    }
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);

    latency_log_t lat;
    if (!area->stop && !o.mqtt_host.empty() && !latency_start(o, area, &lat, SUBSCRIBE_WAIT_SEC))
        area->stop = 1;
    char target[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &o.target.sin_addr, target, sizeof target);
    const std::string sources = o.sources.empty() ? "the kernel's source address"
                                                  : std::to_string(o.sources.size()) + " source addresses";
    printf("boxload: %d boxes (%s to %s) to %s:%d, %d processes, %s, %.0f/s, %.0f s\n", o.boxes,
           box_device(o, 0).c_str(), box_device(o, o.boxes - 1).c_str(), target, ntohs(o.target.sin_port),
           o.procs, sources.c_str(), o.rate, o.duration);
    fflush(stdout);

    const int64_t t0 = now_ns();
    area->go = 1;
    int64_t lost = 0, last_logins = 0, peak_online = 0, last_at = t0;
    double all_online_at = -1, peak_logins = 0;
    // The peak login rate over whole seconds.
    int64_t second_at = t0, second_logins = 0;
    int64_t next = t0;
    while (!area->stop && !interrupted) {
        const int64_t end = t0 + static_cast<int64_t>(o.duration * 1e9);
        next = std::min(end, next + static_cast<int64_t>(o.interval * 1e9));
        while (now_ns() < next && !interrupted) {
            usleep(20000);
            totals_t t = sum(area, o.procs, lost);
            const int64_t now = now_ns();
            peak_online = std::max(peak_online, t.online);
            if (all_online_at < 0 && t.online == o.boxes) all_online_at = (now - t0) / 1e9;
            if (now - second_at >= 1000000000) {
                peak_logins = std::max(peak_logins, (t.logins - second_logins) * 1e9 / (now - second_at));
                second_at = now;
                second_logins = t.logins;
            }
        }
        const int64_t now = now_ns();
        lost += collect_lost(area, o.boxes, now);
        totals_t t = sum(area, o.procs, lost);
        std::vector<int64_t> window;
        {
            std::lock_guard<std::mutex> lock(lat.mu);
            window.swap(lat.interval);
        }
        const double rate = (t.logins - last_logins) * 1e9 / std::max<int64_t>(1, now - last_at);
        last_logins = t.logins;
        last_at = now;
        printf("t=%5.0fs online %lld/%d (MQTT %lld) logins/s %.1f attempts %lld events %lld %s errors:%s\n",
               (now - t0) / 1e9, static_cast<long long>(t.online), o.boxes,
               static_cast<long long>(lat.online_count()), rate, static_cast<long long>(t.attempts),
               static_cast<long long>(t.events),
               o.mqtt_host.empty() ? "latency (no broker)" : latency_text(window).c_str(),
               errors_text(t).c_str());
        fflush(stdout);
        if (now >= end) break;
    }

    const double secs = (now_ns() - t0) / 1e9;
    const int64_t online_at_end = sum(area, o.procs, lost).online, mqtt_online = lat.online_count();
    area->stop = 1;
    for (pid_t p : kids) {
        int status = 0;
        for (int i = 0; i < WORKER_END_SEC * 100 && waitpid(p, &status, WNOHANG) == 0; i++) usleep(10000);
        if (waitpid(p, &status, WNOHANG) == 0) {
            kill(p, SIGKILL);
            waitpid(p, &status, 0);
        }
    }
    // The events of the last moments on their way through the bridge and the broker.
    for (int i = 0; i < DRAIN_SEC * 100 && any_pending(area, o.boxes); i++) usleep(10000);
    std::vector<int64_t> all;
    int64_t unmatched = 0;
    {
        std::lock_guard<std::mutex> lock(lat.mu);
        all = lat.all;
        unmatched = lat.unmatched;
    }
    latency_stop();
    // The counters once every worker has ended: nothing is sent after them.
    totals_t t = sum(area, o.procs, lost);
    t.online = online_at_end;

    printf("\nboxload summary: %d boxes to %s:%d over %.1f s, %d processes\n", o.boxes, target,
           ntohs(o.target.sin_port), secs, o.procs);
    printf("  boxes online         %lld / %d (peak %lld", static_cast<long long>(t.online), o.boxes,
           static_cast<long long>(peak_online));
    if (all_online_at >= 0)
        printf(", all online after %.1f s)", all_online_at);
    else
        printf(", never all online)");
    printf(", %lld online on MQTT\n", static_cast<long long>(mqtt_online));
    printf("  logins               %lld (%.1f/s over the run, peak %.1f/s), %lld attempts\n",
           static_cast<long long>(t.logins), static_cast<double>(t.logins) / secs, peak_logins,
           static_cast<long long>(t.attempts));
    printf("  frames               %lld out, %lld in, %lld commands answered, %lld configurations fetched\n",
           static_cast<long long>(t.frames_out), static_cast<long long>(t.frames_in),
           static_cast<long long>(t.commands), static_cast<long long>(t.configs));
    printf("  door events          %lld sent, %zu seen on MQTT (%lld not seen, %lld unmatched)\n",
           static_cast<long long>(t.events), all.size(),
           static_cast<long long>(t.events) - static_cast<long long>(all.size()),
           static_cast<long long>(unmatched));
    printf("  frame-to-MQTT        %s\n",
           o.mqtt_host.empty() ? "latency (no broker)" : latency_text(all).c_str());
    printf("  errors by kind\n");
    for (int e = 0; e < ERR_KINDS; e++)
        printf("    %-18s %lld\n", ERR_NAMES[e], static_cast<long long>(t.errors[e]));
    fflush(stdout);
    if (!o.json.empty() &&
        !write_json(o, t, {secs, all_online_at, peak_logins, peak_online, unmatched, mqtt_online}, all)) {
        perror("boxload: --json");
        return 1;
    }
    return 0;
}
