/*
 * Gives a client process its end of the exchange area: the shared segment is looked up and checked
 * before it is mapped, a request is posted and waited for, and single fields are turned into text
 * or set from text. Control runs from attaching, through writing the fields of a request, to
 * posting it; the status fields are read once the post has returned. The request word is the one
 * point of handover, so fields and masks are to be written only while it reads 0. Field access is
 * driven by the layout tables: a lookup yields a descriptor, whose kind, offset and width decide
 * how the bytes are read or written. Failures come back as a status or a sentence, and printing is
 * left to the caller.
 */
#include "area_client.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "mono_clock.h"

namespace {

// Poll step while waiting for boxd's answer (a query takes tens of microseconds).
constexpr long IDLE_POLL_NS = 100'000;

// Accepts root and the user this process effectively runs as; area_attach asks it about both the
// maker and the present owner of the segment.
bool trusted_user(uid_t uid) {
    return uid == 0 || uid == geteuid();
}

// The format attribute goes on a separate declaration so that the compiler checks the arguments of
// each call against its format string.
std::string sentence(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string sentence(const char *fmt, ...) {
    // vsnprintf cuts the sentence at 255 characters and still terminates it, so a long strerror
    // text is shortened and cannot overrun buf.
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// Parses the whole text as one number within lo..hi and sets out only on success. Base 0 lets the
// prefix choose the base: "16", "0x10" and "020" all give 16.
bool parse_long(std::string_view text, long lo, long hi, long &out) {
    // strtol needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string s(text);
    char *rest = nullptr;
    // strtol reports overflow only through errno and leaves it alone on success, so a stale value
    // has to be cleared first.
    errno = 0;
    const long v = strtol(s.c_str(), &rest, 0);
    if (s.empty() || *rest != '\0' || errno != 0 || v < lo || v > hi) return false;
    out = v;
    return true;
}

std::string bad_value(const shm_field_t &f, std::string_view value) {
    return std::string("bad value for ") + f.name + ": " + std::string(value);
}

}  // namespace

// On any outcome but ok, c is left as it was, so an earlier attachment survives a failed attempt.
area_status area_attach(area_client_t &c, std::string &why) {
    // Without IPC_CREAT this only looks the key up; a client never makes the area itself.
    const int id = shmget(SHM_KEY, 0, 0);
    if (id < 0) {
        why = errno == ENOENT
                  ? sentence("no exchange area (key %d): boxd is not running", SHM_KEY)
                  : sentence("cannot open the exchange area (key %d): %s", SHM_KEY, strerror(errno));
        return errno == ENOENT ? area_status::absent : area_status::failed;
    }
    shmid_ds ds{};
    if (shmctl(id, IPC_STAT, &ds) != 0) {
        why = sentence("cannot look at the exchange area (key %d): %s", SHM_KEY, strerror(errno));
        return area_status::failed;
    }
    // A segment that someone else made or may write carries no word of boxd's.
    if (ds.shm_segsz != SHM_SIZE || !trusted_user(ds.shm_perm.cuid) || !trusted_user(ds.shm_perm.uid) ||
        (ds.shm_perm.mode & 0007) != 0) {
        // The sentence reports everything the test looked at. For example, mode 0666 is refused
        // because 0666 & 0007 is 6, while 0660 leaves 0 and passes.
        why =
            sentence("the segment with key %d is not boxd's (user %u, made by %u, %zu bytes, mode %03o)",
                     SHM_KEY, static_cast<unsigned>(ds.shm_perm.uid), static_cast<unsigned>(ds.shm_perm.cuid),
                     static_cast<size_t>(ds.shm_segsz), static_cast<unsigned>(ds.shm_perm.mode & 0777));
        return area_status::refused;
    }
    void *addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        why = sentence("cannot attach the exchange area (key %d, %zu bytes): %s", SHM_KEY, SHM_SIZE,
                       strerror(errno));
        return area_status::failed;
    }
    // The old mapping is dropped only now that the new one exists; the id and the pointer are then
    // replaced together, as area_current relies on both.
    area_detach(c);
    c.id = id;
    c.area = static_cast<intelligent_conf_t *>(addr);
    return area_status::ok;
}

// May be called again or on a client that was never attached: the null check skips shmdt, and the
// fields return to their initial values.
void area_detach(area_client_t &c) {
    if (c.area != nullptr) shmdt(c.area);
    c.area = nullptr;
    c.id = -1;
}

bool area_current(const area_client_t &c) {
    // A segment made afresh under the key has another id, so the comparison fails and the caller
    // knows to attach again. The null check matters because a detached client has id -1, which is
    // also what shmget returns when no segment exists.
    return c.area != nullptr && shmget(SHM_KEY, 0, 0) == c.id;
}

bool area_wait_idle(const intelligent_conf_t *area, double timeout_s) {
    // The cast only serves the call of shm_request_read; nothing is written through the pointer
    // here.
    auto *a = const_cast<intelligent_conf_t *>(area);
    const double deadline = mono_sec() + timeout_s;
    const timespec step{0, IDLE_POLL_NS};
    // The word is read before the clock, so an idle area gives true at once, even with a timeout
    // of 0.
    while (shm_request_read(a) != 0) {
        if (mono_sec() > deadline) return false;
        nanosleep(&step, nullptr);
    }
    return true;
}

// The bound applies to each of the two waits separately: with 10 s a call can last about 20 s.
area_status area_post(intelligent_conf_t *area, uint32_t get_mask, uint32_t set_mask, double timeout_s,
                      std::string &why) {
    // Masks written while an earlier request is still posted would change that request under
    // boxd's hands, so nothing is touched until the word reads 0.
    if (!area_wait_idle(area, timeout_s)) {
        why = sentence("another request is posted (request reads %" PRId32 ") for %gs",
                       shm_request_read(area), timeout_s);
        return area_status::pending;
    }
    area->get_flags = static_cast<int32_t>(get_mask);
    area->set_flags = static_cast<int32_t>(set_mask);
    shm_request_post(area);
    // On no_answer the request word is not taken back: it stays posted, and a later call gets
    // pending until boxd has served it.
    if (!area_wait_idle(area, timeout_s)) {
        why = sentence("boxd did not take the request within %gs (request reads %" PRId32 ")", timeout_s,
                       shm_request_read(area));
        return area_status::no_answer;
    }
    return area_status::ok;
}

// Compares whole names and returns a pointer into the table, or null when the name is unknown.
const shm_field_t *area_find_in(std::span<const shm_field_t> table, std::string_view name) {
    for (const shm_field_t &f : table)
        if (name == f.name) return &f;
    return nullptr;
}

// With prefer_set, "x" is first looked up as "set_x" among the settings; a name that already
// starts with set_ skips that step. Otherwise the tables are searched in their order and the first
// match wins.
const shm_field_t *area_find_field(std::string_view name, bool prefer_set) {
    if (prefer_set && name.substr(0, 4) != "set_")
        if (const shm_field_t *f = area_find_in(shm_settings_fields, "set_" + std::string(name))) return f;
    for (auto table : area_tables)
        if (const shm_field_t *f = area_find_in(table, name)) return f;
    return nullptr;
}

// The width bounds the scan because a text that fills its field has no terminator.
std::string area_text(const uint8_t *p, size_t width) {
    size_t n = 0;
    while (n < width && p[n] != 0) n++;
    return std::string(reinterpret_cast<const char *>(p), n);
}

std::string area_value(const intelligent_conf_t *area, const shm_field_t &f) {
    char buf[64];
    switch (f.kind) {
        case shm_kind::text:
            return area_text(area_at(area, f), f.width);
        case shm_kind::i32:
            snprintf(buf, sizeof buf, "%" PRId32, area_get<int32_t>(area, f));
            return buf;
        case shm_kind::u32:
            snprintf(buf, sizeof buf, "0x%" PRIx32, area_get<uint32_t>(area, f));
            return buf;
        case shm_kind::i16:
            snprintf(buf, sizeof buf, "%d", area_get<int16_t>(area, f));
            return buf;
        case shm_kind::u8:
            snprintf(buf, sizeof buf, "%u", area_get<uint8_t>(area, f));
            return buf;
        case shm_kind::chr:
            return area_text(area_at(area, f), 1);
        case shm_kind::f32:
            // %g keeps six significant digits, so a float may be shown rounded.
            snprintf(buf, sizeof buf, "%g", static_cast<double>(area_get<float>(area, f)));
            return buf;
        case shm_kind::u8s:
        case shm_kind::i32s: {
            std::string out;
            const bool bytes = f.kind == shm_kind::u8s;
            // The width is in bytes, so a width of 8 means eight u8s items or two i32s items.
            for (size_t i = 0; i < f.width / (bytes ? 1 : 4); i++) {
                if (bytes)
                    snprintf(buf, sizeof buf, "%s%u", i ? "," : "", area_get<uint8_t>(area, f, i));
                else
                    snprintf(buf, sizeof buf, "%s%" PRId32, i ? "," : "", area_get<int32_t>(area, f, i));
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

std::string area_write(intelligent_conf_t *area, const shm_field_t &f, std::string_view value) {
    long v = 0;
    switch (f.kind) {
        case shm_kind::text:
            // The length is checked before the memset, so a text that is too long leaves the field
            // untouched. One of exactly the field's width is accepted and stored without a
            // terminator.
            if (value.size() > f.width)
                return std::string(f.name) + " holds at most " + std::to_string(f.width);
            memset(area_at(area, f), 0, f.width);
            memcpy(area_at(area, f), value.data(), value.size());
            return "";
        case shm_kind::i32:
            if (!parse_long(value, INT32_MIN, INT32_MAX, v)) return bad_value(f, value);
            area_put<int32_t>(area, f, static_cast<int32_t>(v));
            return "";
        case shm_kind::u32:
            if (!parse_long(value, 0, UINT32_MAX, v)) return bad_value(f, value);
            area_put<uint32_t>(area, f, static_cast<uint32_t>(v));
            return "";
        case shm_kind::i16:
            if (!parse_long(value, INT16_MIN, INT16_MAX, v)) return bad_value(f, value);
            area_put<int16_t>(area, f, static_cast<int16_t>(v));
            return "";
        case shm_kind::u8:
            if (!parse_long(value, 0, 255, v)) return bad_value(f, value);
            area_put<uint8_t>(area, f, static_cast<uint8_t>(v));
            return "";
        case shm_kind::chr:
            // A single character is stored as itself, so "5" stores the digit's character code;
            // longer text must be a number, so "65" stores 'A'.
            if (value.size() != 1 && !parse_long(value, 0, 255, v)) return bad_value(f, value);
            area_put<char>(area, f, value.size() == 1 ? value[0] : static_cast<char>(v));
            return "";
        case shm_kind::f32: {
            const std::string s(value);
            char *rest = nullptr;
            const float x = strtof(s.c_str(), &rest);
            if (s.empty() || *rest != '\0') return bad_value(f, value);
            area_put<float>(area, f, x);
            return "";
        }
        case shm_kind::u8s:
        case shm_kind::i32s: {
            const bool bytes = f.kind == shm_kind::u8s;
            const size_t count = f.width / (bytes ? 1 : 4);
            size_t i = 0, start = 0;
            // For two items, "1,2" has size 3: start goes 0, 2, 4 and ends past the size with i at
            // 2, which is accepted. An empty item, as in "1,", is refused by parse_long.
            for (; start <= value.size() && i < count; i++) {
                size_t end = value.find(',', start);
                if (end == std::string_view::npos) end = value.size();
                const std::string_view item = value.substr(start, end - start);
                if (!parse_long(item, bytes ? 0 : INT32_MIN, bytes ? 255 : INT32_MAX, v))
                    return bad_value(f, item);
                if (bytes)
                    area_put<uint8_t>(area, f, static_cast<uint8_t>(v), i);
                else
                    area_put<int32_t>(area, f, static_cast<int32_t>(v), i);
                start = end + 1;
            }
            // Too few items leave i below count; too many leave start within the text. With two
            // items, "1,2,3" stops at start 4 of size 5 and is refused, and so is a trailing comma
            // as in "1,2,".
            if (i != count || start <= value.size())
                return std::string(f.name) + " takes " + std::to_string(count) + " comma-separated values";
            return "";
        }
        case shm_kind::ipc:
        case shm_kind::uart_rx:
            break;
    }
    return std::string(f.name) + " cannot be written here";
}
