// boxctl: a client of boxd's exchange area (System V key 111) for technicians and tests, in
// place of the web UI process: posts queries and settings through the request handshake and
// shows the status half decoded, and runs the serial pass-through page.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shm_opt_area.h"

namespace {

constexpr int EXIT_USAGE = 1;
constexpr int EXIT_ATTACH = 2;
constexpr int EXIT_TIMEOUT = 3;

const char SYNOPSIS[] = "boxctl [--timeout SEC] [--secrets]";

const char NOTES[] =
    "GROUP: a name (see `boxctl groups`) or bits (0x8000, 32768); several with commas.\n"
    "FIELD: a field name (`boxctl fields`); in apply and request the set_ prefix may be\n"
    "left out. VALUE: text, number, a character, or a comma list for u8s/i32s fields.\n"
    "Passwords and digests show as * unless --secrets is given.\n"
    "Exit status: 0 done, 1 usage, 2 the area cannot be attached, 3 no answer in time.\n";

struct group_t {
    const char *name;
    uint32_t bit;
};

constexpr group_t get_groups[] = {
    {"identity", WEB_GET_IDENTITY}, {"thresholds", WEB_GET_THRESHOLDS}, {"outputs", WEB_GET_OUTPUTS},
    {"climate", WEB_GET_CLIMATE},   {"cabinet", WEB_GET_CABINET},       {"network", WEB_GET_NETWORK},
    {"log", WEB_GET_LOG},           {"alarms", WEB_GET_ALARMS},         {"login", WEB_GET_LOGIN},
    {"cloud", WEB_GET_CLOUD},       {"switch", WEB_GET_SWITCH},         {"breaker", WEB_GET_BREAKER},
    {"cameras", WEB_GET_CAMERAS},   {"video", WEB_GET_VIDEO},           {"uplink", WEB_GET_UPLINK},
    {"uart", WEB_GET_UART},         {"uart_rx", WEB_GET_UART_RX},
};

constexpr group_t set_groups[] = {
    {"device_num", WEB_SET_DEVICE_NUM},
    {"thresholds", WEB_SET_THRESHOLDS},
    {"outputs", WEB_SET_OUTPUTS},
    {"alarm_close", WEB_SET_ALARM_CLOSE},
    {"log", WEB_SET_LOG},
    {"password", WEB_SET_PASSWORD},
    {"cloud", WEB_SET_CLOUD},
    {"switch", WEB_SET_SWITCH},
    {"address", WEB_SET_ADDRESS},
    {"video", WEB_SET_VIDEO},
    {"uplink", WEB_SET_UPLINK},
    {"uart", WEB_SET_UART},
    {"uart_send", WEB_SET_UART_SEND},
    {"save", WEB_SET_SAVE},
    {"breaker_reset", WEB_SET_BREAKER_RESET},
    {"reboot", WEB_SET_REBOOT},
};

double timeout_sec = 10.0;
bool show_secrets = false;
intelligent_conf_t *area = nullptr;

[[noreturn]] void usage_error(const std::string &why) {
    fprintf(stderr, "boxctl: %s\n(boxctl --help for the usage)\n", why.c_str());
    exit(EXIT_USAGE);
}

uint8_t *at(const shm_field_t &f) {
    return reinterpret_cast<uint8_t *>(area) + f.offset;
}

template <class T>
T get(const shm_field_t &f, size_t index = 0) {
    T v;
    memcpy(&v, at(f) + index * sizeof(T), sizeof v);
    return v;
}

template <class T>
void put(const shm_field_t &f, T v, size_t index = 0) {
    memcpy(at(f) + index * sizeof(T), &v, sizeof v);
}

// ---- the area

void attach(void) {
    int id = shmget(SHM_KEY, SHM_SIZE, 0);
    void *addr = id < 0 ? reinterpret_cast<void *>(-1) : shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        fprintf(stderr, "boxctl: cannot attach the exchange area (key %d, %zu bytes): %s\n", SHM_KEY,
                SHM_SIZE, strerror(errno));
        exit(EXIT_ATTACH);
    }
    area = static_cast<intelligent_conf_t *>(addr);
}

double now(void) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool wait_idle(void) {
    const double deadline = now() + timeout_sec;
    while (shm_request_read(area) != 0) {
        if (now() > deadline) return false;
        usleep(1000);
    }
    return true;
}

// A request already carries its fields; the masks go in, then the request word (release).
// Returns once boxd has served it (request back to 0, read with acquire).
void post(uint32_t get_mask, uint32_t set_mask) {
    area->get_flags = static_cast<int32_t>(get_mask);
    area->set_flags = static_cast<int32_t>(set_mask);
    shm_request_write(area, 1);
    if (!wait_idle()) {
        fprintf(stderr, "boxctl: no answer within %gs (request reads %" PRId32 ")\n", timeout_sec,
                shm_request_read(area));
        exit(EXIT_TIMEOUT);
    }
}

void ensure_idle(void) {
    if (!wait_idle()) {
        fprintf(stderr, "boxctl: a request is pending (request reads %" PRId32 ") for %gs\n",
                shm_request_read(area), timeout_sec);
        exit(EXIT_TIMEOUT);
    }
}

// ---- names

template <size_t N>
uint32_t parse_groups(const std::string &arg, const group_t (&table)[N]) {
    uint32_t mask = 0;
    size_t start = 0;
    while (start <= arg.size()) {
        size_t end = arg.find(',', start);
        if (end == std::string::npos) end = arg.size();
        std::string item = arg.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        char *rest = nullptr;
        errno = 0;
        unsigned long v = strtoul(item.c_str(), &rest, 0);
        if (isdigit(static_cast<unsigned char>(item[0])) && *rest == '\0' && errno == 0 && v <= UINT32_MAX) {
            mask |= static_cast<uint32_t>(v);
            continue;
        }
        bool found = false;
        for (const group_t &g : table)
            if (item == g.name) {
                mask |= g.bit;
                found = true;
            }
        if (!found) usage_error("unknown group " + item);
    }
    return mask;
}

const shm_field_t *find_in(std::span<const shm_field_t> table, std::string_view name) {
    for (const shm_field_t &f : table)
        if (name == f.name) return &f;
    return nullptr;
}

// prefer_set: a bare name means its settings field when there is one.
const shm_field_t *find_field(std::string_view name, bool prefer_set) {
    if (prefer_set && name.substr(0, 4) != "set_")
        if (const shm_field_t *f = find_in(shm_settings_fields, "set_" + std::string(name))) return f;
    for (auto table :
         {std::span<const shm_field_t>(shm_control_fields), std::span<const shm_field_t>(shm_status_fields),
          std::span<const shm_field_t>(shm_settings_fields)})
        if (const shm_field_t *f = find_in(table, name)) return f;
    return nullptr;
}

// ---- values

std::string text_of(const uint8_t *p, size_t width) {
    std::string out;
    for (size_t i = 0; i < width && p[i] != 0; i++) {
        if (isprint(p[i])) {
            out += static_cast<char>(p[i]);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", p[i]);
            out += esc;
        }
    }
    return out;
}

std::string value_of(const shm_field_t &f) {
    char buf[64];
    if (f.secret && !show_secrets) {
        return at(f)[0] ? "********" : "";
    }
    switch (f.kind) {
        case shm_kind::text:
            return text_of(at(f), f.width);
        case shm_kind::i32:
            snprintf(buf, sizeof buf, "%" PRId32, get<int32_t>(f));
            return buf;
        case shm_kind::u32:
            snprintf(buf, sizeof buf, "0x%" PRIx32, get<uint32_t>(f));
            return buf;
        case shm_kind::i16:
            snprintf(buf, sizeof buf, "%d", get<int16_t>(f));
            return buf;
        case shm_kind::u8:
            snprintf(buf, sizeof buf, "%u", get<uint8_t>(f));
            return buf;
        case shm_kind::chr:
            return text_of(at(f), 1);
        case shm_kind::f32:
            snprintf(buf, sizeof buf, "%g", static_cast<double>(get<float>(f)));
            return buf;
        case shm_kind::u8s:
        case shm_kind::i32s: {
            std::string out;
            const bool bytes = f.kind == shm_kind::u8s;
            for (size_t i = 0; i < f.width / (bytes ? 1 : 4); i++) {
                if (bytes)
                    snprintf(buf, sizeof buf, "%s%u", i ? "," : "", get<uint8_t>(f, i));
                else
                    snprintf(buf, sizeof buf, "%s%" PRId32, i ? "," : "", get<int32_t>(f, i));
                out += buf;
            }
            return out;
        }
        case shm_kind::ipc:
        case shm_kind::uart_rx:
            break;
    }
    return "";
}

void print_field(const shm_field_t &f) {
    if (f.kind == shm_kind::ipc) {
        for (int i = 0; i < SHM_IPC_ENTRIES; i++) {
            const shm_ipc_entry_t &e = area->ipc[i];
            printf("ipc[%d].start_detection=%u\nipc[%d].port=%u\nipc[%d].pdip=%s\n", i, e.start_detection, i,
                   e.port, i, text_of(reinterpret_cast<const uint8_t *>(e.pdip), sizeof e.pdip).c_str());
        }
    } else if (f.kind == shm_kind::uart_rx) {
        for (int i = 0; i < SHM_UART_RX_SLOTS; i++) {
            const shm_uart_rx_t &s = area->uart_rx[i];
            printf("uart_rx[%d].fresh=%u\nuart_rx[%d].hex=%s\n", i, s.fresh, i,
                   text_of(reinterpret_cast<const uint8_t *>(s.hex), sizeof s.hex).c_str());
        }
    } else {
        printf("%s=%s\n", f.name, value_of(f).c_str());
    }
}

void print_groups(uint32_t mask) {
    for (const shm_field_t &f : shm_status_fields)
        if (f.bit & mask) print_field(f);
}

long parse_number(const shm_field_t &f, const std::string &text, long lo, long hi) {
    char *rest = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &rest, 0);
    if (text.empty() || *rest != '\0' || errno != 0 || v < lo || v > hi)
        usage_error(std::string("bad value for ") + f.name + ": " + text);
    return v;
}

void write_field(const shm_field_t &f, const std::string &value) {
    switch (f.kind) {
        case shm_kind::text:
            if (value.size() > f.width)
                usage_error(std::string(f.name) + " holds at most " + std::to_string(f.width));
            memset(at(f), 0, f.width);
            memcpy(at(f), value.data(), value.size());
            break;
        case shm_kind::i32:
            put<int32_t>(f, static_cast<int32_t>(parse_number(f, value, INT32_MIN, INT32_MAX)));
            break;
        case shm_kind::u32:
            put<uint32_t>(f, static_cast<uint32_t>(parse_number(f, value, 0, UINT32_MAX)));
            break;
        case shm_kind::i16:
            put<int16_t>(f, static_cast<int16_t>(parse_number(f, value, INT16_MIN, INT16_MAX)));
            break;
        case shm_kind::u8:
            put<uint8_t>(f, static_cast<uint8_t>(parse_number(f, value, 0, 255)));
            break;
        case shm_kind::chr:
            put<char>(f, value.size() == 1 ? value[0] : static_cast<char>(parse_number(f, value, 0, 255)));
            break;
        case shm_kind::f32: {
            char *rest = nullptr;
            float v = strtof(value.c_str(), &rest);
            if (value.empty() || *rest != '\0')
                usage_error(std::string("bad value for ") + f.name + ": " + value);
            put<float>(f, v);
            break;
        }
        case shm_kind::u8s:
        case shm_kind::i32s: {
            const bool bytes = f.kind == shm_kind::u8s;
            const size_t count = f.width / (bytes ? 1 : 4);
            size_t i = 0, start = 0;
            for (; start <= value.size() && i < count; i++) {
                size_t end = value.find(',', start);
                if (end == std::string::npos) end = value.size();
                std::string item = value.substr(start, end - start);
                if (bytes)
                    put<uint8_t>(f, static_cast<uint8_t>(parse_number(f, item, 0, 255)), i);
                else
                    put<int32_t>(f, static_cast<int32_t>(parse_number(f, item, INT32_MIN, INT32_MAX)), i);
                start = end + 1;
            }
            if (i != count || start <= value.size())
                usage_error(std::string(f.name) + " takes " + std::to_string(count) +
                            " comma-separated values");
            break;
        }
        case shm_kind::ipc:
        case shm_kind::uart_rx:
            usage_error(std::string(f.name) + " cannot be written here");
    }
}

void write_assignment(const std::string &arg, bool prefer_set) {
    size_t eq = arg.find('=');
    const shm_field_t *f = find_field(std::string_view(arg).substr(0, eq), prefer_set);
    if (f == nullptr) usage_error("unknown field " + arg.substr(0, eq));
    write_field(*f, arg.substr(eq + 1));
}

// ---- commands

int cmd_request(const std::vector<std::string> &args, bool query_only, bool apply_only) {
    uint32_t get_mask = 0, set_mask = 0;
    std::vector<std::string> assignments;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (!query_only && !apply_only && (a == "--get" || a == "--set")) {
            if (i + 1 >= args.size()) usage_error(a + " needs groups");
            if (a == "--get")
                get_mask |= parse_groups(args[++i], get_groups);
            else
                set_mask |= parse_groups(args[++i], set_groups);
        } else if (!query_only && a.find('=') != std::string::npos) {
            assignments.push_back(a);
        } else if (query_only) {
            get_mask |= parse_groups(a, get_groups);
        } else if (apply_only) {
            set_mask |= parse_groups(a, set_groups);
        } else {
            usage_error("unexpected argument " + a);
        }
    }
    attach();
    ensure_idle();
    for (const std::string &a : assignments) write_assignment(a, true);
    post(get_mask, set_mask);
    print_groups(get_mask);
    if (set_mask) printf("set_result=%" PRId32 "\n", area->set_result);
    return 0;
}

int cmd_show(const std::vector<std::string> &args) {
    uint32_t mask = args.empty() ? UINT32_MAX : 0;
    for (const std::string &a : args) mask |= parse_groups(a, get_groups);
    attach();
    print_groups(mask);
    return 0;
}

int cmd_peek(const std::vector<std::string> &args) {
    attach();
    for (const std::string &a : args) {
        const shm_field_t *f = find_field(a, false);
        if (f == nullptr) usage_error("unknown field " + a);
        print_field(*f);
    }
    return 0;
}

int cmd_poke(const std::vector<std::string> &args) {
    attach();
    for (const std::string &a : args) {
        if (a.find('=') == std::string::npos) usage_error("expected FIELD=VALUE, got " + a);
        const shm_field_t *f = find_field(a.substr(0, a.find('=')), false);
        if (f == nullptr) usage_error("unknown field " + a);
        if (f->offset == 0)
            shm_request_write(area, static_cast<int32_t>(
                                        parse_number(*f, a.substr(a.find('=') + 1), INT32_MIN, INT32_MAX)));
        else
            write_field(*f, a.substr(a.find('=') + 1));
    }
    return 0;
}

// The start of the extension board's reply, as a slot's text shows it.
constexpr std::string_view EXT_REPLY_TEXT = "0x01 0x01 0x22 0xab 0xab ";

// Shows the fresh receive slots and marks them read, as the web page does.
void show_received(void) {
    for (int i = 0; i < SHM_UART_RX_SLOTS; i++) {
        shm_uart_rx_t &s = area->uart_rx[i];
        if (!s.fresh) continue;
        const std::string text = text_of(reinterpret_cast<const uint8_t *>(s.hex), sizeof s.hex);
        printf("slot %d%s: %s\n", i, text.starts_with(EXT_REPLY_TEXT) ? ", the extension board's reply" : "",
               text.c_str());
        s.fresh = 0;
    }
    fflush(stdout);
}

int cmd_serial(const std::vector<std::string> &args) {
    std::string port, line, send;
    double watch = 0;
    long interval_ms = 500;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (i + 1 >= args.size()) usage_error(a + " needs a value");
        const std::string &v = args[++i];
        if (a == "--port")
            port = v;
        else if (a == "--line")
            line = v;
        else if (a == "--send")
            send = v;
        else if (a == "--watch")
            watch = strtod(v.c_str(), nullptr);
        else if (a == "--interval")
            interval_ms = strtol(v.c_str(), nullptr, 10);
        else
            usage_error("unexpected argument " + a);
    }
    if (!port.empty() && port != "rs232" && port != "rs485") usage_error("--port is rs232 or rs485");
    if (!line.empty() && port.empty()) usage_error("--line needs --port");
    if (send.size() >= SHM_UART_TX) usage_error("--send holds at most 127 hex digits");
    if (interval_ms < 1) interval_ms = 1;

    attach();
    ensure_idle();
    uint32_t set_mask = 0;
    if (!port.empty()) {
        area->set_uart_select = port == "rs232" ? 1 : 0;
        if (!line.empty()) {
            unsigned long baud = 0;
            unsigned bits = 0, stop = 0;
            char parity = 0;
            if (sscanf(line.c_str(), "%lu,%u,%c,%u", &baud, &bits, &parity, &stop) != 4)
                usage_error("--line is BAUD,BITS,PARITY,STOP");
            area->set_uart_baud = static_cast<int32_t>(baud);
            area->set_uart_databit = static_cast<uint8_t>(bits);
            area->set_uart_parity = parity;
            area->set_uart_stopbit = static_cast<uint8_t>(stop);
        }
        set_mask |= WEB_SET_UART;
    }
    if (!send.empty()) {
        memset(area->set_uart_tx, 0, sizeof area->set_uart_tx);
        memcpy(area->set_uart_tx, send.data(), send.size());
        set_mask |= WEB_SET_UART_SEND;
    }
    post(WEB_GET_UART_RX | WEB_GET_UART, set_mask);
    if (set_mask) printf("set_result=%" PRId32 "\n", area->set_result);
    if (set_mask & WEB_SET_UART) {
        // The query of a request runs before its settings: read the port back once more,
        // after the texts that query brought, which the next one may overwrite.
        show_received();
        ensure_idle();
        post(WEB_GET_UART_RX | WEB_GET_UART, 0);
    }
    printf("port=%s baud=%" PRId32 " databit=%u parity=%s stopbit=%u\n",
           area->uart_select == 1 ? "rs232" : "rs485", area->uart_baud, area->uart_databit,
           text_of(reinterpret_cast<const uint8_t *>(&area->uart_parity), 1).c_str(), area->uart_stopbit);
    show_received();
    // The page keeps reception alive by querying the receive slots again and again.
    const double end = now() + watch;
    while (now() < end) {
        usleep(static_cast<useconds_t>(interval_ms * 1000));
        ensure_idle();
        post(WEB_GET_UART_RX, 0);
        show_received();
    }
    return 0;
}

int cmd_groups(const std::vector<std::string> &) {
    printf("query groups:\n");
    for (const group_t &g : get_groups) printf("  %-14s 0x%" PRIx32 "\n", g.name, g.bit);
    printf("settings groups:\n");
    for (const group_t &g : set_groups) printf("  %-14s 0x%" PRIx32 "\n", g.name, g.bit);
    return 0;
}

int cmd_fields(const std::vector<std::string> &) {
    const char *kinds[] = {"text", "i32", "u32", "i16", "u8", "chr", "f32", "u8s", "i32s", "ipc", "uart_rx"};
    for (auto table :
         {std::span<const shm_field_t>(shm_control_fields), std::span<const shm_field_t>(shm_status_fields),
          std::span<const shm_field_t>(shm_settings_fields)})
        for (const shm_field_t &f : table)
            printf("%-22s %4u %4u %-7s 0x%" PRIx32 "\n", f.name, f.offset, f.width,
                   kinds[static_cast<int>(f.kind)], f.bit);
    return 0;
}

int cmd_query(const std::vector<std::string> &args) {
    if (args.empty()) usage_error("query needs groups");
    return cmd_request(args, true, false);
}

int cmd_apply(const std::vector<std::string> &args) {
    return cmd_request(args, false, true);
}

int cmd_request_both(const std::vector<std::string> &args) {
    return cmd_request(args, false, false);
}

struct command_t {
    const char *name;
    const char *args;  // after the name in the usage line
    const char *help;  // lines of the description
    int (*run)(const std::vector<std::string> &args);
    const char *more = nullptr;  // what `boxctl COMMAND --help` adds
};

const char SERIAL_MORE[] =
    "The box keeps what it reads from the port in ten receive slots, one chunk (one read,\n"
    "often a whole reply) per slot: the first free slot of 0 to 8, slot 9 when all are\n"
    "taken. At each query of this page it moves the filled slots into the exchange area as\n"
    "text (\"0x41 0x0d \"), where boxctl shows the new ones as \"slot N: TEXT\" and marks them\n"
    "read; a slot number is only where a chunk was kept, not a port or a device.\n"
    "With an extension board fitted the box reads the RS485 port all the time, and the\n"
    "board's replies to the box's own request (every fifth monitor pass, about every 11 s)\n"
    "land in the slots too: they start 0x01 0x01 0x22 0xab 0xab and are marked so. While no\n"
    "page queries, those replies fill the slots: a first look may show ten of them.\n"
    "--watch SEC keeps querying for SEC seconds, every --interval MS (default 500).\n\n";

constexpr command_t commands[] = {
    {"query", "GROUP...", "post a query; print the fields of those groups", cmd_query},
    {"apply", "[FIELD=VALUE]... GROUP...",
     "write settings fields, post the settings groups;\nprint set_result", cmd_apply},
    {"request", "[--get GROUPS] [--set GROUPS] [FIELD=VALUE]...",
     "one request with both masks (query runs first)", cmd_request_both},
    {"show", "[GROUP...]", "the status half as it stands (no request)", cmd_show},
    {"peek", "FIELD...", "fields as they stand (no request)", cmd_peek},
    {"poke", "FIELD=VALUE...", "write fields, no request (e.g. request=2)", cmd_poke},
    {"serial",
     "[--port rs232|rs485 [--line BAUD,BITS,PARITY,STOP]] [--send HEX]\n[--watch SEC] [--interval MS]",
     "the pass-through page: port settings, send hex\ntext, show received slots while watching", cmd_serial,
     SERIAL_MORE},
    {"groups", "", "the group names and bits", cmd_groups},
    {"fields", "", "the layout", cmd_fields},
};

// Column at which the descriptions of the commands start; argument lines continue at ARGS_COLUMN.
constexpr size_t HELP_COLUMN = 33;
constexpr size_t ARGS_COLUMN = 9;

// text with every line after the first indented to column.
std::string indented(std::string_view text, size_t column) {
    std::string out;
    for (char ch : text) {
        out += ch;
        if (ch == '\n') out.append(column, ' ');
    }
    return out;
}

// One command's entry: its name and arguments, then its description from HELP_COLUMN, on a
// line of its own when the arguments reach that far.
void print_command(const command_t &c) {
    std::string text = std::string("  ") + c.name;
    if (*c.args) text += " " + indented(c.args, ARGS_COLUMN);
    const size_t last = text.size() - (text.rfind('\n') + 1);
    if (last < HELP_COLUMN)
        text.append(HELP_COLUMN - last, ' ');
    else
        text += "\n" + std::string(HELP_COLUMN, ' ');
    text += indented(c.help, HELP_COLUMN);
    puts(text.c_str());
}

void print_usage(std::span<const command_t> which) {
    printf("usage: %s COMMAND [ARG]...\n\n", SYNOPSIS);
    for (const command_t &c : which) print_command(c);
    printf("\n");
    if (which.size() == 1 && which[0].more != nullptr) printf("%s", which[0].more);
    printf("%s", NOTES);
}

const command_t *find_command(const std::string &name) {
    for (const command_t &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

bool asks_help(const std::vector<std::string> &args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string &a) { return a == "--help" || a == "-h"; });
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    for (; i < args.size() && args[i].rfind("-", 0) == 0; i++) {
        if (args[i] == "--help" || args[i] == "-h") {
            print_usage(commands);
            return 0;
        } else if (args[i] == "--secrets") {
            show_secrets = true;
        } else if (args[i] == "--timeout") {
            if (i + 1 >= args.size()) usage_error("--timeout needs a value");
            timeout_sec = strtod(args[++i].c_str(), nullptr);
        } else {
            usage_error("unknown option " + args[i]);
        }
    }
    if (i >= args.size()) usage_error("no command");
    const command_t *cmd = find_command(args[i]);
    if (cmd == nullptr) usage_error("unknown command " + args[i]);
    const std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
    if (asks_help(rest)) {
        print_usage(std::span<const command_t>(cmd, 1));
        return 0;
    }
    return cmd->run(rest);
}
