/*
 * Answers JSON requests, one per line, on a Unix stream socket, so that a client can inspect the
 * board and arm faults. Each accepted connection gets its own thread, which cuts the bytes into
 * lines and sends back one reply per request. A request is dispatched by name through a table
 * joining the built-in operations with those of the devices. Handlers run under the board's lock
 * and fill one output object; a CtlError thrown on the way, also by the argument getters, replaces
 * that object with an error reply.
 */
#include "ctl.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

namespace boxsim {

// Does not return, so functions such as fault_ops() end with it in place of a return. handle()
// catches what it throws.
void fail(std::string text) {
    throw CtlError{std::move(text)};
}

namespace {

using Json = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

const cJSON *member(const cJSON *obj, const char *name) {
    return cJSON_GetObjectItemCaseSensitive(obj, name);
}

// An explicit JSON null counts as absent, so the default applies or a required field is reported
// missing.
bool given(const cJSON *f) {
    return f != nullptr && !cJSON_IsNull(f);
}

// Booleans become 1 or 0, and a string must be a number to its last character: "12" gives 12,
// while "" and "12x" are refused.
double num_of(const cJSON *obj, const char *name, double def, bool required) {
    const cJSON *f = member(obj, name);
    if (!given(f)) {
        if (required) fail(std::string("missing \"") + name + "\"");
        return def;
    }
    if (cJSON_IsBool(f)) return cJSON_IsTrue(f) ? 1 : 0;
    if (cJSON_IsString(f)) {
        char *end = nullptr;
        double v = strtod(f->valuestring, &end);
        if (end == f->valuestring || *end != '\0') fail(std::string("\"") + name + "\" is not a number");
        return v;
    }
    if (!cJSON_IsNumber(f)) fail(std::string("\"") + name + "\" is not a number");
    return f->valuedouble;
}

long integer_in(const cJSON *obj, const char *name, long def, bool required) {
    // Below 2^53 (about 9e15), so whole numbers up to here are exact in a double. The test below
    // also refuses "nan", which differs from itself, and "inf", which exceeds the limit.
    constexpr double INTEGER_MAX = 1e15;
    double v = num_of(obj, name, static_cast<double>(def), required);
    if (v != std::floor(v) || std::fabs(v) > INTEGER_MAX)
        fail(std::string("\"") + name + "\" is not an integer");
    return static_cast<long>(v);
}

}  // namespace

bool CtlCall::has(const char *name) const {
    return given(field(name));
}

double CtlCall::num(const char *name, double def, bool required) const {
    return num_of(req, name, def, required);
}

long CtlCall::integer(const char *name, long def, bool required) const {
    return integer_in(req, name, def, required);
}

long CtlCall::integer_of(const cJSON *obj, const char *name) {
    return integer_in(obj, name, 0, true);
}

// Stricter than num(): a string is refused, even "true" or "1".
bool CtlCall::flag(const char *name, bool def) const {
    const cJSON *f = field(name);
    if (!given(f)) return def;
    if (cJSON_IsBool(f)) return cJSON_IsTrue(f);
    if (cJSON_IsNumber(f)) return f->valuedouble != 0;
    fail(std::string("\"") + name + "\" is not a boolean");
}

// Numbers are accepted as text, so "errno": 5 arrives as "5", which errno_from_name() understands.
std::string CtlCall::text(const char *name, const char *def, bool required) const {
    const cJSON *f = field(name);
    if (!given(f)) {
        if (required) fail(std::string("missing \"") + name + "\"");
        return def;
    }
    if (cJSON_IsString(f)) return f->valuestring;
    if (cJSON_IsNumber(f)) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%.15g", f->valuedouble);
        return buf;
    }
    fail(std::string("\"") + name + "\" is not a text");
}

void add_num(cJSON *o, const char *name, double v) {
    cJSON_AddItemToObject(o, name, cJSON_CreateNumber(v));
}
void add_bool(cJSON *o, const char *name, bool v) {
    cJSON_AddItemToObject(o, name, cJSON_CreateBool(v));
}
void add_str(cJSON *o, const char *name, const std::string &v) {
    cJSON_AddItemToObject(o, name, cJSON_CreateString(v.c_str()));
}
// The new object belongs to `o`: fill it through the returned pointer, but do not delete it.
cJSON *add_obj(cJSON *o, const char *name) {
    cJSON *c = cJSON_CreateObject();
    cJSON_AddItemToObject(o, name, c);
    return c;
}
cJSON *add_arr(cJSON *o, const char *name) {
    cJSON *c = cJSON_CreateArray();
    cJSON_AddItemToObject(o, name, c);
    return c;
}

// Takes ownership of `from`, which is gone afterwards. Items keep their order; a name already in
// `to` is not replaced but appears twice.
void merge(cJSON *to, cJSON *from) {
    while (from->child != nullptr) {
        cJSON *item = cJSON_DetachItemViaPointer(from, from->child);
        cJSON_AddItemToObject(to, item->string, item);
    }
    cJSON_Delete(from);
}

namespace {

// A file named by its path below the mount or by its place in the box ("/dev/dht11").
fuse_ino_t file_arg(const Board &b, const CtlCall &c) {
    std::string path = c.text("file", "", true);
    fuse_ino_t ino = b.resolve(path);
    // Only a name outside the tree gives 0. A file its device reports as not present still
    // resolves, so a fault can be armed on it beforehand.
    if (ino == 0) fail("no such file: " + path);
    return ino;
}

const struct {
    const char *name;
    unsigned ops;
} FAULT_OPS[] = {
    {"open", FAULT_OPEN},
    {"read", FAULT_READ},
    {"write", FAULT_WRITE},
    {"ioctl", FAULT_IOCTL},
    {"any", FAULT_OPEN | FAULT_READ | FAULT_WRITE | FAULT_IOCTL},
};

unsigned fault_ops(const std::string &on) {
    for (const auto &f : FAULT_OPS)
        if (on == f.name) return f.ops;
    fail("\"on\" must be open, read, write, ioctl or any");
}

// Compares whole masks, so a single operation finds its own name.
const char *fault_ops_name(unsigned ops) {
    for (const auto &f : FAULT_OPS)
        if (ops == f.ops) return f.name;
    return "any";
}

void faults_json(const Board &b, cJSON *out) {
    cJSON *arr = add_arr(out, "faults");
    for (fuse_ino_t ino = Board::ROOT; ino < b.file_count(); ino++) {
        const Fault &f = b.file(ino)->fault;
        // A used-up fault has count 0 and drops out of the list; one without a limit shows -1.
        if (f.count == 0) continue;
        cJSON *e = cJSON_CreateObject();
        add_str(e, "file", b.path_of(ino));
        add_str(e, "on", fault_ops_name(f.ops));
        add_str(e, "errno", errno_name(f.err));
        add_num(e, "count", static_cast<double>(f.count));
        cJSON_AddItemToArray(arr, e);
    }
}

}  // namespace

// The handlers keep references to the board and to this object, so the board must outlive it and
// it must stay where it is.
Control::Control(Board &b) : board_(b) {
    ops_ = {
        {"ping",
         [&b](CtlCall &c) {
             add_num(c.out, "pid", getpid());
             add_bool(c.out, "key_input", b.key_input);
         },
         "-> pid, key_input"},
        {"board",
         [&b](CtlCall &c) {
             add_bool(c.out, "key_input", b.key_input);
             for (const auto &d : b.devices()) d->report(c.out);
             faults_json(b, c.out);
         },
         "-> every device's state in one object, and the armed faults"},
        {"fault",
         [&b](CtlCall &c) {
             fuse_ino_t ino = file_arg(b, c);
             int err = errno_from_name(c.text("errno", "EIO"));
             if (err == 0) fail("unknown \"errno\"");
             long count = c.integer("count", -1);
             unsigned ops = fault_ops(c.text("on", "read"));
             // All arguments are read before this assignment, so a bad one leaves the old fault in
             // place. A file holds one fault, and a new one replaces it. Any negative count is
             // stored as -1, until cleared; 0 leaves the file without an armed fault.
             b.file(ino)->fault = Fault{err, ops, count < 0 ? -1 : count};
             faults_json(b, c.out);
         },
         "file (below the mount or in the box), [on] (open, read, write, ioctl, any; read), [errno] (EIO), "
         "[count] (until cleared)"},
        {"fault_clear",
         [&b](CtlCall &c) {
             if (c.has("file")) {
                 b.file(file_arg(b, c))->fault = Fault{};
             } else {
                 for (fuse_ino_t ino = Board::ROOT; ino < b.file_count(); ino++) b.file(ino)->fault = Fault{};
             }
             faults_json(b, c.out);
         },
         "[file] (all): faults cleared"},
        {"faults", [&b](CtlCall &c) { faults_json(b, c.out); }, "-> faults: the armed faults"},
        {"stats",
         [&b](CtlCall &c) {
             fuse_ino_t ino = file_arg(b, c);
             add_str(c.out, "file", b.path_of(ino));
             add_bool(c.out, "exists", b.present(ino));
             merge(c.out, stats_json(b.file(ino)->stats));
         },
         "file -> exists, opens, open_now, reads, writes, ioctls, errors"},
    };
    for (const auto &d : b.devices())
        for (CtlOp &op : d->ops()) ops_.push_back(std::move(op));
    // Reads ops_ when called, not now, so the list includes help itself.
    ops_.push_back({"help",
                    [this](CtlCall &c) {
                        cJSON *names = add_arr(c.out, "ops");
                        cJSON *help = add_obj(c.out, "help");
                        for (const CtlOp &op : ops_) {
                            cJSON_AddItemToArray(names, cJSON_CreateString(op.op));
                            add_str(help, op.op, op.help);
                        }
                    },
                    "-> ops: the operations; help: what each takes and answers"});
    // Done once ops_ is complete. For a repeated name emplace keeps the first index, so a device
    // cannot take over a built-in operation.
    for (size_t i = 0; i < ops_.size(); i++) by_name_.emplace(ops_[i].op, i);
}

std::string Control::handle(const std::string &line) {
    // Text that does not parse leaves a null pointer, which the object test below turns into an
    // error reply.
    Json req(cJSON_ParseWithLength(line.data(), line.size()), cJSON_Delete);
    Json out(cJSON_CreateObject(), cJSON_Delete);
    add_bool(out.get(), "ok", true);
    try {
        if (!cJSON_IsObject(req.get())) fail("request must be a JSON object");
        // Held while the handler runs and released as the exception leaves the block, so the error
        // reply is built without it.
        std::unique_lock<std::mutex> lk(board_.mu);
        CtlCall call(req.get(), out.get(), lk);
        std::string op = call.text("op", "");
        // "cmd" is read only when "op" is absent or empty.
        if (op.empty()) op = call.text("cmd", "");
        if (op.empty()) fail("missing \"op\"");
        auto it = by_name_.find(op);
        if (it == by_name_.end()) fail("unknown op \"" + op + "\"");
        ops_[it->second].handler(call);
    } catch (const CtlError &e) {
        // Drops whatever the handler had already added, so a failed request never answers with
        // partial data.
        out.reset(cJSON_CreateObject());
        add_bool(out.get(), "ok", false);
        add_str(out.get(), "error", e.text);
    }
    char *text = cJSON_PrintUnformatted(out.get());
    std::string s = text != nullptr ? text : "{\"ok\":false,\"error\":\"out of memory\"}";
    cJSON_free(text);
    return s;
}

int Control::listen_on(const char *path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The terminating zero must fit too: with 108 bytes on Linux, the longest path is 107
    // characters.
    if (strlen(path) >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    strcpy(addr.sun_path, path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A socket file left by an earlier run would make bind() fail with EADDRINUSE.
    unlink(path);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
        // close() may change errno, and the caller should see why bind() or listen() failed.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Returns at once. The detached threads use this object and are never joined, so it must live as
// long as they do.
void Control::serve(int fd) {
    std::thread([this, fd] {
        while (true) {
            int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                // A signal or a client that gave up before being accepted does not end the
                // listener.
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::thread([this, c] { serve_conn(c); }).detach();
        }
    }).detach();
}

// Owns `fd` and closes it on every way out. Requests of one connection are answered in order, each
// reply sent whole before the next line is handled.
void Control::serve_conn(int fd) {
    constexpr size_t MAX_LINE = 1 << 20;
    std::string buf;
    char chunk[4096];
    while (true) {
        size_t nl;
        while ((nl = buf.find('\n')) != std::string::npos) {
            // After "A\nB\nC" arrives, A and B are handled and C stays in the buffer until its
            // newline comes.
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            std::string reply = handle(line) + "\n";
            for (size_t sent = 0; sent < reply.size();) {
                // May send only part of the reply, hence the loop. Without MSG_NOSIGNAL, a client
                // that has gone would raise SIGPIPE, which by default ends the process.
                ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    close(fd);
                    return;
                }
                sent += static_cast<size_t>(n);
            }
        }
        // Complete lines are already taken out, so this measures one unfinished line; past 1048576
        // bytes the connection is closed without a reply.
        if (buf.size() > MAX_LINE) break;
        ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        // When the client closes its side, a last line without a newline is dropped unanswered.
        if (n <= 0) break;
        buf.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
}

}  // namespace boxsim
