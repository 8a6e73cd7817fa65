/*
 * Carries the web interface's queries and settings to boxd through one attached shared area and
 * turns what comes back into JSON replies. The requests go through post, which takes the area from
 * box_area and waits for the answer; box_apply wraps it for settings and their result.
 * box_groups_json only reads what the last query left in the area, so a successful request has to
 * come first. The area's field tables drive both the JSON and the scrubbing. The attached client
 * is shared by these functions without a lock, so their calls must not overlap.
 */
#include "web_box.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "web_serial.h"

namespace {

// What the set bits of a bit-word field mean, in the technician's words (the breaker's
// protections with the names its panel page gives them). The status shows them as FIELD_words.
struct bit_word_t {
    // Matched against the field's name in the area's table, so the two spellings have to agree.
    const char *field;
    uint32_t bit;
    const char *word;
};
// The words of a field come out in the order of its rows here. A set bit without a row adds no
// word and shows only in the field's number.
constexpr bit_word_t bit_words[] = {
    {"alarm_bits", SHM_ALARM_DOOR, "door open"},
    {"alarm_bits", SHM_ALARM_WATER, "water in the box"},
    {"alarm_bits", SHM_ALARM_TEMPERATURE, "temperature outside its limits"},
    {"breaker_status", SHM_BREAKER_OCP, "over-current (OCP)"},
    {"breaker_status", SHM_BREAKER_OLP, "overload (OLP)"},
    {"breaker_status", SHM_BREAKER_LVP, "low voltage (LVP)"},
    {"breaker_status", SHM_BREAKER_OVP, "over-voltage (OVP)"},
};

// The words of the bits set in f, or null when f is no bit word.
cJSON *bit_words_json(const intelligent_conf_t *a, const shm_field_t &f) {
    // Stays null until a row names the field, so a known field with no bit set gives an empty
    // array rather than null.
    cJSON *words = nullptr;
    for (const bit_word_t &w : bit_words) {
        if (strcmp(w.field, f.name) != 0) continue;
        if (words == nullptr) words = cJSON_CreateArray();
        // A 16-bit field passes through uint16_t so that its sign does not spread: with bit 15
        // set, a direct conversion would give 0xFFFF8000 instead of 0x8000.
        const uint32_t v = f.kind == shm_kind::i16 ? static_cast<uint16_t>(area_get<int16_t>(a, f))
                                                   : area_get<uint32_t>(a, f);
        if (v & w.bit) cJSON_AddItemToArray(words, cJSON_CreateString(w.word));
    }
    return words;
}

area_client_t client;
unsigned attachments = 0;  // how many segments boxd has made that this process attached
// The bound holds for one request, and box_apply with a read-back makes two, so it can wait twice
// this long.
double timeout_s = 5.0;
std::string reboot_flag = "/run/boxweb/reboot";

// One field as a new JSON value that the caller owns, chosen by the field's kind.
cJSON *field_json(const intelligent_conf_t *a, const shm_field_t &f) {
    switch (f.kind) {
        case shm_kind::text:
        case shm_kind::chr:
            return cJSON_CreateString(web_display_text(area_text(area_at(a, f), f.width)).c_str());
        case shm_kind::i32:
            return cJSON_CreateNumber(area_get<int32_t>(a, f));
        case shm_kind::u32:
            return cJSON_CreateNumber(area_get<uint32_t>(a, f));
        case shm_kind::i16:
            return cJSON_CreateNumber(area_get<int16_t>(a, f));
        case shm_kind::u8:
            return cJSON_CreateNumber(area_get<uint8_t>(a, f));
        case shm_kind::f32: {
            const float v = area_get<float>(a, f);
            // JSON has no form for NaN or infinity, so such a reading is sent as null.
            return std::isfinite(v) ? cJSON_CreateNumber(static_cast<double>(v)) : cJSON_CreateNull();
        }
        case shm_kind::u8s:
        case shm_kind::i32s: {
            cJSON *arr = cJSON_CreateArray();
            const bool bytes = f.kind == shm_kind::u8s;
            // The width is in bytes: an i32s field of width 16 gives four numbers, a u8s field of
            // that width gives sixteen.
            for (size_t i = 0; i < f.width / (bytes ? 1 : 4); i++)
                cJSON_AddItemToArray(
                    arr, cJSON_CreateNumber(bytes ? area_get<uint8_t>(a, f, i) : area_get<int32_t>(a, f, i)));
            return arr;
        }
        case shm_kind::ipc: {
            cJSON *arr = cJSON_CreateArray();
            // Takes the camera entries from the area's own array and not through f, so f only
            // selects this case.
            for (const shm_ipc_entry_t &e : a->ipc) {
                cJSON *o = cJSON_CreateObject();
                cJSON_AddNumberToObject(o, "start_detection", e.start_detection);
                cJSON_AddNumberToObject(o, "port", e.port);
                const std::string pdip = area_text(reinterpret_cast<const uint8_t *>(e.pdip), sizeof e.pdip);
                cJSON_AddStringToObject(o, "pdip", web_display_text(pdip).c_str());
                cJSON_AddItemToArray(arr, o);
            }
            return arr;
        }
        // Receive slots have no JSON form here; post hands them to serial_collect instead.
        case shm_kind::uart_rx:
            break;
    }
    return cJSON_CreateNull();
}

// One exchange with boxd. The clock is read once, so the check for an open serial page and the
// collecting use the same time.
bool post(uint32_t get_mask, uint32_t set_mask, std::string &why) {
    intelligent_conf_t *a = box_area(why);
    if (a == nullptr) return false;
    const double now = web_now();
    const bool serial = serial_active(now);
    if (serial) get_mask |= WEB_GET_UART_RX;
    const area_status st = area_post(a, get_mask, set_mask, timeout_s, why);
    if (st != area_status::ok) {
        // boxd may have made a new segment after this one was taken from it.
        if (!area_current(client)) area_detach(client);
        return false;
    }
    // Collected only after an answered request, and also when the caller itself asked for the
    // slots.
    if (get_mask & WEB_GET_UART_RX) serial_collect(a, now);
    return true;
}

}  // namespace

// A status field that holds the box's value only while a flag is on (the area's table says
// which) keeps, with the flag off, whatever an earlier query left, which is not the box's value.
bool box_field_stale(const intelligent_conf_t *a, const shm_field_t &f) {
    // With valid_on set, the flag must equal it: for valid_on 2, a flag of 1 makes the field
    // stale. With valid_on 0, a flag other than 0 will do. A field without a flag, or whose flag
    // is not in the status table, counts as current.
    if (f.valid_flag == nullptr) return false;
    const shm_field_t *flag = area_find_in(shm_status_fields, f.valid_flag);
    if (flag == nullptr) return false;
    const uint8_t v = area_get<uint8_t>(a, *flag);
    return f.valid_on ? v != f.valid_on : v == 0;
}

void box_configure(double t) {
    timeout_s = t;
}

void box_set_reboot_flag(const std::string &path) {
    reboot_flag = path;
}

intelligent_conf_t *box_area(std::string &why) {
    if (client.area != nullptr && area_current(client)) return client.area;
    if (area_attach(client, why) != area_status::ok) return nullptr;
    // Counted only after a successful attach, so a caller that sees the number change knows that
    // the segment did.
    attachments++;
    return client.area;
}

unsigned box_attachments(void) {
    return attachments;
}

bool box_request(uint32_t get_mask, uint32_t set_mask, std::string &why) {
    return post(get_mask, set_mask, why);
}

bool box_apply(uint32_t set_mask, uint32_t get_after, int32_t &result, std::string &why) {
    intelligent_conf_t *a = box_area(why);
    if (a == nullptr) return false;
    // Without this, a 1 left by an earlier request would pass for this one's success.
    a->set_result = BOX_NO_RESULT;
    const bool ok = post(0, set_mask, why);
    result = a->set_result;
    // Runs before ok is looked at, so a failed request does not skip the scrubbing of the
    // passwords written for it.
    box_scrub();
    // The query of a request runs before its settings: the values after them need one more.
    return ok && (get_after == 0 || post(get_after, 0, why));
}

// Goes by the secret mark in both tables. A new password field needs that mark to be zeroed here,
// and the same mark keeps it out of box_groups_json.
void box_scrub(void) {
    if (client.area == nullptr) return;
    intelligent_conf_t *a = client.area;
    for (auto table :
         {std::span<const shm_field_t>(shm_status_fields), std::span<const shm_field_t>(shm_settings_fields)})
        for (const shm_field_t &f : table)
            if (f.secret) memset(area_at(a, f), 0, f.width);
}

// The caller owns the returned object. The values are those of the last query, so mask should name
// only groups that it fetched.
cJSON *box_groups_json(const intelligent_conf_t *a, uint32_t mask) {
    cJSON *groups = cJSON_CreateObject();
    for (const area_group_t &g : area_get_groups) {
        if (!(g.bit & mask) || g.bit == WEB_GET_UART_RX) continue;
        cJSON *o = cJSON_CreateObject();
        for (const shm_field_t &f : shm_status_fields) {
            // The status table is one flat list for all groups; a field belongs to the group whose
            // bit it carries.
            if (f.bit != g.bit || f.secret) continue;
            cJSON_AddItemToObject(o, f.name,
                                  box_field_stale(a, f) ? cJSON_CreateString("") : field_json(a, f));
            // The key is built in a temporary string, which is fine because cJSON copies it.
            if (cJSON *words = bit_words_json(a, f))
                cJSON_AddItemToObject(o, (std::string(f.name) + "_words").c_str(), words);
        }
        cJSON_AddItemToObject(groups, g.name, o);
    }
    return groups;
}

void box_reply_unreachable(web_reply_t &rep, const std::string &why) {
    web_reply_error(rep, HTTP_UNAVAILABLE, why);
}

// Takes over extra and adds its members to it. The status is 200 for a refusal too, so the page
// has to look at "ok": result 0 gives false with "refused by the box", and -1 gives false with
// "the box gave no result".
void box_reply_result(web_reply_t &rep, int32_t result, const char *applied, cJSON *extra) {
    cJSON *o = extra ? extra : cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "ok", result == 1);
    cJSON_AddNumberToObject(o, "set_result", result);
    cJSON_AddStringToObject(o, "message",
                            result == 1   ? applied
                            : result == 0 ? "refused by the box"
                                          : "the box gave no result");
    web_reply_json(rep, HTTP_OK, o);
}

void box_status(const web_request_t &, web_reply_t &rep) {
    std::string why;
    if (!post(BOX_STATUS_GROUPS, 0, why)) return box_reply_unreachable(rep, why);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddItemToObject(o, "groups", box_groups_json(client.area, BOX_STATUS_GROUPS));
    web_reply_json(rep, HTTP_OK, o);
}

void box_breaker_reset(const web_request_t &, web_reply_t &rep) {
    int32_t result = 0;
    std::string why;
    if (!box_apply(WEB_SET_BREAKER_RESET, 0, result, why)) return box_reply_unreachable(rep, why);
    box_reply_result(rep, result, "the breaker was sent its alarm reset");
}

void box_reboot(const web_request_t &, web_reply_t &rep) {
    int32_t result = 0;
    std::string why;
    if (!box_apply(WEB_SET_REBOOT, 0, result, why)) return box_reply_unreachable(rep, why);
    // The empty text is never shown, since box_reply_result uses it only for result 1.
    if (result != 1) return box_reply_result(rep, result, "");
    // boxd has switched the loads off and recorded the reboot; the restart itself is the
    // system's, asked for through the flag file that a root-owned unit watches.
    const int fd = open(reboot_flag.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The file's presence is the request, so nothing is written to it, and one that already exists
    // serves as well. A failed open still answers ok, because boxd has done its part, but the
    // message then asks for a power cycle.
    const bool asked = fd >= 0;
    if (asked) close(fd);
    box_reply_result(rep, result,
                     asked ? "the box restarts now" : "the box is prepared; power it off and on to restart");
}
