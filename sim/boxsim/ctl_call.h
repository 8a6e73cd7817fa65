#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <mutex>
#include <string>

namespace boxsim {

// A request that cannot be served; its text is the answer's "error".
struct CtlError {
    std::string text;
};
[[noreturn]] void fail(std::string text);

// One control request being answered, with the board lock held (`lock` may be let go while
// waiting). Readers throw CtlError for a missing required or malformed field.
class CtlCall {
   public:
    CtlCall(const cJSON *req, cJSON *out, std::unique_lock<std::mutex> &lock)
        : req(req), out(out), lock(lock) {}

    const cJSON *field(const char *name) const { return cJSON_GetObjectItemCaseSensitive(req, name); }
    bool has(const char *name) const;
    double num(const char *name, double def, bool required = false) const;
    long integer(const char *name, long def, bool required = false) const;
    bool flag(const char *name, bool def) const;
    std::string text(const char *name, const char *def, bool required = false) const;
    // The same readers on another object (an element of a list field).
    static long integer_of(const cJSON *obj, const char *name);

    const cJSON *const req;
    cJSON *const out;
    std::unique_lock<std::mutex> &lock;
};

// One operation of the control socket.
struct CtlOp {
    const char *op;
    std::function<void(CtlCall &)> handler;
    const char *help;  // its fields and answer, one line
};

// Answer building.
void add_num(cJSON *o, const char *name, double v);
void add_bool(cJSON *o, const char *name, bool v);
void add_str(cJSON *o, const char *name, const std::string &v);
cJSON *add_obj(cJSON *o, const char *name);
cJSON *add_arr(cJSON *o, const char *name);
// Moves the members of `from` into `to` and frees `from`.
void merge(cJSON *to, cJSON *from);

}  // namespace boxsim
