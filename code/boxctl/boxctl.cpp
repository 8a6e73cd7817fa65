// boxctl: a client of boxd's exchange area (System V key 111) for technicians and tests, beside
// the web UI process: posts queries and settings through the request handshake and shows the
// status half decoded, and runs the serial pass-through page.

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

#include "area_client.h"
#include "mono_clock.h"

namespace {

// These values are the interface to calling scripts and are repeated in NOTES, so the two have to
// change together.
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

// Bounds each wait by itself, not the whole command: cmd_request can wait in ensure_idle and then
// twice more inside area_post.
double timeout_sec = 10.0;
bool show_secrets = false;
// Null until attach has run; each command that touches fields or posts calls attach first.
intelligent_conf_t *area = nullptr;

// Does not return, so callers go on to use a looked-up pointer after their null check without a
// branch of their own.
[[noreturn]] void usage_error(const std::string &why) {
    fprintf(stderr, "boxctl: %s\n(boxctl --help for the usage)\n", why.c_str());
    exit(EXIT_USAGE);
}

// ---- the area

void attach(void) {
    std::string why;
    // The client record is local, but it has no destructor that would detach, so the mapping stays
    // valid for the rest of the process through the global pointer.
    area_client_t client;
    if (area_attach(client, why) != area_status::ok) {
        fprintf(stderr, "boxctl: %s\n", why.c_str());
        exit(EXIT_ATTACH);
    }
    area = client.area;
}

// A request already carries its fields; area_post writes the masks, then the request word.
// Returns once boxd has served it.
void post(uint32_t get_mask, uint32_t set_mask) {
    std::string why;
    // Any status but ok ends the program with the timeout code, whether an earlier request never
    // cleared or boxd did not take this one.
    if (area_post(area, get_mask, set_mask, timeout_sec, why) != area_status::ok) {
        fprintf(stderr, "boxctl: %s\n", why.c_str());
        exit(EXIT_TIMEOUT);
    }
}

// To be called before the fields of a request are written: the wait inside area_post comes after
// them, too late to keep them from mixing with a request boxd is still serving.
void ensure_idle(void) {
    if (!area_wait_idle(area, timeout_sec)) {
        fprintf(stderr, "boxctl: a request is pending (request reads %" PRId32 ") for %gs\n",
                shm_request_read(area), timeout_sec);
        exit(EXIT_TIMEOUT);
    }
}

// ---- names

template <size_t N>
uint32_t parse_groups(const std::string &arg, const area_group_t (&table)[N]) {
    // Collects the bits of all items, names and numbers mixed: "0x1,0x8000" gives 0x8001. An empty
    // argument gives 0.
    uint32_t mask = 0;
    size_t start = 0;
    while (start <= arg.size()) {
        size_t end = arg.find(',', start);
        // The last item ends at the end of the text; start then becomes size + 1, which ends the
        // loop.
        if (end == std::string::npos) end = arg.size();
        std::string item = arg.substr(start, end - start);
        start = end + 1;
        // Empty items are passed over, so doubled or trailing commas do no harm.
        if (item.empty()) continue;
        char *rest = nullptr;
        errno = 0;
        unsigned long v = strtoul(item.c_str(), &rest, 0);
        // The first character must be a digit because strtoul also takes a sign and would turn
        // "-1" into a huge value; such an item is looked up as a name and refused. The other tests
        // demand that the whole item was a number and that it fits 32 bits.
        if (isdigit(static_cast<unsigned char>(item[0])) && *rest == '\0' && errno == 0 && v <= UINT32_MAX) {
            mask |= static_cast<uint32_t>(v);
            continue;
        }
        bool found = false;
        for (const area_group_t &g : table)
            if (item == g.name) {
                mask |= g.bit;
                found = true;
            }
        if (!found) usage_error("unknown group " + item);
    }
    return mask;
}

// ---- values

// A text with what is not printable escaped as \xNN.
std::string text_of(const uint8_t *p, size_t width) {
    // The bytes end at the first zero or at width, and a carriage return comes out as \x0d, so
    // control characters from the area cannot upset the terminal or break the line-by-line output.
    std::string out;
    // The loop variable is unsigned because isprint is undefined for negative values, which a
    // plain char above 0x7f can have.
    for (unsigned char ch : area_text(p, width)) {
        if (isprint(ch)) {
            out += static_cast<char>(ch);
        } else {
            char esc[8];
            snprintf(esc, sizeof esc, "\\x%02x", ch);
            out += esc;
        }
    }
    return out;
}

std::string value_of(const shm_field_t &f) {
    // The stars are always eight, so they do not give away the length; an empty secret shows as
    // empty, which tells whether one is set at all.
    if (f.secret && !show_secrets) return area_at(area, f)[0] ? "********" : "";
    // Text and single characters go through text_of for the escaping, which area_value does not
    // do.
    if (f.kind == shm_kind::text || f.kind == shm_kind::chr) return text_of(area_at(area, f), f.width);
    return area_value(area, f);
}

// The two compound kinds are spelled out here, one line per member with the index in the name,
// because area_value returns an empty string for them.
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

// Goes through the status table only and prints a field when its group bit is in the mask; a mask
// of 0 prints nothing.
void print_groups(uint32_t mask) {
    for (const shm_field_t &f : shm_status_fields)
        if (f.bit & mask) print_field(f);
}

// Serves cmd_poke for the request word, which does not go through area_write; a bad number ends
// the program instead of returning.
long parse_number(const shm_field_t &f, const std::string &text, long lo, long hi) {
    char *rest = nullptr;
    errno = 0;
    long v = strtol(text.c_str(), &rest, 0);
    if (text.empty() || *rest != '\0' || errno != 0 || v < lo || v > hi)
        usage_error(std::string("bad value for ") + f.name + ": " + text);
    return v;
}

void write_field(const shm_field_t &f, const std::string &value) {
    // area_write reports a refusal as a sentence, and here that ends the program. In cmd_request
    // this happens before the post, so a bad value never leads to a request.
    const std::string why = area_write(area, f, value);
    if (!why.empty()) usage_error(why);
}

void write_assignment(const std::string &arg, bool prefer_set) {
    // Splits at the first '=', so the value may contain more of them: "x=a=b" sets x to "a=b". The
    // callers pass only arguments that have one.
    size_t eq = arg.find('=');
    const shm_field_t *f = area_find_field(std::string_view(arg).substr(0, eq), prefer_set);
    if (f == nullptr) usage_error("unknown field " + arg.substr(0, eq));
    write_field(*f, arg.substr(eq + 1));
}

// ---- commands

int cmd_request(const std::vector<std::string> &args, bool query_only, bool apply_only) {
    // Shared by query, apply and request: the flags decide what a bare word means, namely query
    // groups, settings groups or, with neither flag set, an error.
    uint32_t get_mask = 0, set_mask = 0;
    std::vector<std::string> assignments;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // --get and --set exist only in the request form, and each may be repeated, as its groups
        // are added to the mask.
        if (!query_only && !apply_only && (a == "--get" || a == "--set")) {
            if (i + 1 >= args.size()) usage_error(a + " needs groups");
            if (a == "--get")
                get_mask |= parse_groups(args[++i], area_get_groups);
            else
                set_mask |= parse_groups(args[++i], area_set_groups);
        } else if (!query_only && a.find('=') != std::string::npos) {
            // Assignments are only collected here, since the area is not attached yet; their names
            // and values are checked when they are written.
            assignments.push_back(a);
        } else if (query_only) {
            get_mask |= parse_groups(a, area_get_groups);
        } else if (apply_only) {
            set_mask |= parse_groups(a, area_set_groups);
        } else {
            // Reached only in the request form, where groups have to follow --get or --set.
            usage_error("unexpected argument " + a);
        }
    }
    // The order matters: wait for the area to be idle, write the fields, then post. Fields written
    // after the post might be missed by boxd, and fields written before the wait could disturb a
    // request in progress.
    attach();
    ensure_idle();
    for (const std::string &a : assignments) write_assignment(a, true);
    post(get_mask, set_mask);
    // The status fields are read only after post has returned, when boxd has set the request word
    // back to 0.
    print_groups(get_mask);
    if (set_mask) printf("set_result=%" PRId32 "\n", area->set_result);
    return 0;
}

int cmd_show(const std::vector<std::string> &args) {
    // No argument means all groups, so every bit is set; otherwise the mask starts empty and
    // gathers the named ones.
    uint32_t mask = args.empty() ? UINT32_MAX : 0;
    for (const std::string &a : args) mask |= parse_groups(a, area_get_groups);
    attach();
    print_groups(mask);
    return 0;
}

int cmd_peek(const std::vector<std::string> &args) {
    attach();
    for (const std::string &a : args) {
        // Without the preference for settings, a bare name is taken as it stands; a settings field
        // has to be named with its set_ prefix.
        const shm_field_t *f = area_find_field(a, false);
        if (f == nullptr) usage_error("unknown field " + a);
        print_field(*f);
    }
    return 0;
}

int cmd_poke(const std::vector<std::string> &args) {
    // Neither waits for an idle area nor posts. Assignments take effect in the order given, so a
    // request word meant to cover other fields belongs last on the command line.
    attach();
    for (const std::string &a : args) {
        if (a.find('=') == std::string::npos) usage_error("expected FIELD=VALUE, got " + a);
        const shm_field_t *f = area_find_field(a.substr(0, a.find('=')), false);
        if (f == nullptr) usage_error("unknown field " + a);
        // Offset 0 is the request word, which other processes poll; it is written through its own
        // function and not as a plain field copy.
        if (f->offset == 0)
            shm_request_write(area, static_cast<int32_t>(
                                        parse_number(*f, a.substr(a.find('=') + 1), INT32_MIN, INT32_MAX)));
        else
            write_field(*f, a.substr(a.find('=') + 1));
    }
    return 0;
}

// Shows the fresh receive slots and marks them read, as the web page does.
void show_received(void) {
    for (int i = 0; i < SHM_UART_RX_SLOTS; i++) {
        shm_uart_rx_t &s = area->uart_rx[i];
        // A slot without the fresh mark holds nothing new and is skipped, so repeated calls do not
        // print the same chunk twice.
        if (!s.fresh) continue;
        const std::string text = text_of(reinterpret_cast<const uint8_t *>(s.hex), sizeof s.hex);
        printf("slot %d%s: %s\n", i,
               text.starts_with(AREA_EXT_REPLY_TEXT) ? ", the extension board's reply" : "", text.c_str());
        // Cleared only after the text has been copied out and printed.
        s.fresh = 0;
    }
    // Output to a pipe or file is buffered in blocks; without the flush, slots seen during a long
    // watch would appear only at the end.
    fflush(stdout);
}

int cmd_serial(const std::vector<std::string> &args) {
    std::string port, line, send;
    double watch = 0;
    long interval_ms = 500;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        // Each option here takes a value, so this check comes before the name is known; a lone
        // unknown word is therefore reported as needing a value.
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
    // The line settings are written only together with a port, so without --port they would be
    // dropped silently.
    if (!line.empty() && port.empty()) usage_error("--line needs --port");
    // The comparison is >= so that at least one byte of the field stays zero and ends the text.
    if (send.size() >= SHM_UART_TX) usage_error("--send holds at most 127 hex digits");
    // Keeps the watch loop from querying without any pause when the interval is 0, negative or not
    // a number.
    if (interval_ms < 1) interval_ms = 1;

    attach();
    // The set_uart fields below are written straight into the area, so the area has to be idle
    // first.
    ensure_idle();
    uint32_t set_mask = 0;
    if (!port.empty()) {
        // The same coding as the status line printed further down: 1 is rs232, 0 is rs485. Without
        // --line the other set_uart fields keep what the area already holds.
        area->set_uart_select = port == "rs232" ? 1 : 0;
        if (!line.empty()) {
            unsigned long baud = 0;
            unsigned bits = 0, stop = 0;
            char parity = 0;
            // All four parts must convert: "9600,8,N,1" gives 9600, 8, 'N' and 1, whereas "9600,8"
            // yields two and is refused.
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
        // Zeroing the whole field first removes the tail of a longer text sent earlier and leaves
        // the new one terminated.
        memset(area->set_uart_tx, 0, sizeof area->set_uart_tx);
        memcpy(area->set_uart_tx, send.data(), send.size());
        set_mask |= WEB_SET_UART_SEND;
    }
    // Posted even when nothing is set: a bare `boxctl serial` still fetches the port settings and
    // the receive slots.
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
    const double end = mono_sec() + watch;
    while (mono_sec() < end) {
        // Sleeps before querying because the slots have just been read; an unanswered query ends
        // the watch through post with the timeout code.
        usleep(static_cast<useconds_t>(interval_ms * 1000));
        ensure_idle();
        post(WEB_GET_UART_RX, 0);
        show_received();
    }
    return 0;
}

int cmd_groups(const std::vector<std::string> &) {
    printf("query groups:\n");
    for (const area_group_t &g : area_get_groups) printf("  %-14s 0x%" PRIx32 "\n", g.name, g.bit);
    printf("settings groups:\n");
    for (const area_group_t &g : area_set_groups) printf("  %-14s 0x%" PRIx32 "\n", g.name, g.bit);
    return 0;
}

int cmd_fields(const std::vector<std::string> &) {
    // Indexed by the numeric value of shm_kind, so the names have to follow the order of that
    // enumeration, and a new kind needs its name here too.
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
    // A query without groups is refused here, because cmd_request itself would post an empty mask.
    if (args.empty()) usage_error("query needs groups");
    return cmd_request(args, true, false);
}

int cmd_apply(const std::vector<std::string> &args) {
    // Groups are not demanded: with assignments alone the fields are written and a request with
    // both masks 0 is posted.
    return cmd_request(args, false, true);
}

int cmd_request_both(const std::vector<std::string> &args) {
    return cmd_request(args, false, false);
}

// One row of the table that serves both dispatch and help. A newline inside args or help starts a
// continuation line, which print_command indents.
struct command_t {
    const char *name;
    const char *args;  // after the name in the usage line
    const char *help;  // lines of the description
    int (*run)(const std::vector<std::string> &args);
    // The default lets rows without extra help leave this member out.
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

// Adding a command means adding a row: find_command, the usage text and main all work from this
// table. Rows appear in the help in this order.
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
// Two spaces, the six letters of "serial" and one space make 9, so the second line of its
// arguments starts right under the first.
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
    // Length of the last line so far. Without a newline rfind returns npos, and npos + 1 wraps to
    // 0, so the whole text counts.
    const size_t last = text.size() - (text.rfind('\n') + 1);
    // "  query GROUP..." is 16 long and gets 17 spaces. The apply line is exactly 33 long, which
    // leaves no gap, so its description moves to the next line.
    if (last < HELP_COLUMN)
        text.append(HELP_COLUMN - last, ' ');
    else
        text += "\n" + std::string(HELP_COLUMN, ' ');
    text += indented(c.help, HELP_COLUMN);
    puts(text.c_str());
}

// Prints the full list or the help of a single command, depending on the span; the extra text
// appears only when exactly one command is shown.
void print_usage(std::span<const command_t> which) {
    printf("usage: %s COMMAND [ARG]...\n\n", SYNOPSIS);
    for (const command_t &c : which) print_command(c);
    printf("\n");
    if (which.size() == 1 && which[0].more != nullptr) printf("%s", which[0].more);
    printf("%s", NOTES);
}

// The pointer refers into the static table, so it stays valid and main can also use it as a span
// of one element.
const command_t *find_command(const std::string &name) {
    for (const command_t &c : commands)
        if (name == c.name) return &c;
    return nullptr;
}

// Looks at all arguments after the command, so the help request is found wherever it stands.
bool asks_help(const std::vector<std::string> &args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string &a) { return a == "--help" || a == "-h"; });
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    size_t i = 0;
    // Global options end at the first word without a leading dash, which is the command. Anything
    // after it belongs to the command, so --secrets and --timeout have to come before it.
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
    // Tested before the command runs, so its help is available without attaching the area, even
    // when boxd is not running.
    if (asks_help(rest)) {
        print_usage(std::span<const command_t>(cmd, 1));
        return 0;
    }
    return cmd->run(rest);
}
