#include "web_rows.h"

#include <sodium.h>

#include <cinttypes>
#include <cmath>
#include <map>
#include <span>
#include <string>

#include "md5.h"
#include "web_box.h"
#include "web_session.h"
#include "web_signin.h"
#include "web_valid.h"

namespace {

using values_t = std::map<std::string, std::string>;

constexpr long TEMP_MIN = -40, TEMP_MAX = 125;  // degrees Celsius: the range of the box's sensors
constexpr long TEXT_MAX = 31;                   // a 32-byte field and its terminator

struct row_field_t {
    const char *name;  // the form's name of the value
    const char *label;
    valid_kind kind;
    long lo, hi;                   // integer bounds; the longest text for names and secrets
    const shm_field_t *set_field;  // the settings field it fills (null: the row's own step writes it)
    const shm_field_t *get_field;  // the status field that shows the box's value (null: never shown)
    int index;                     // the element of a list field, or -1
    const char *choices;           // a choice: "value=text|value=text"
    bool blank_keeps;              // a secret: left blank, the box keeps what it has
    const char *needs;             // asked for only while this flag field is 1; else the box's value stays
};

// An error of one field (or of the row when field is empty), with the status it is told with.
struct row_error_t {
    int status = HTTP_BAD_REQUEST;
    std::string field, text;
    // The text alone decides whether there is an error; status has its default even in a
    // successful result. This lets a step return the outcome of area_write directly, with empty
    // text as success.
    explicit operator bool() const { return !text.empty(); }
};

// get_bits must cover the groups of the row's get_field names, since current reads whatever the
// area holds. It is 0 for a row that shows nothing of the box, and rows_apply then makes no query
// first.
struct row_t {
    const char *name;
    const char *title;
    uint32_t set_bit;
    uint32_t get_bits;
    std::span<const row_field_t> fields;
    // Checks across the fields, after each field's own (may be null).
    row_error_t (*check)(const values_t &v);
    // Writes what the settings fields alone do not carry (may be null).
    row_error_t (*write)(const web_request_t &req, intelligent_conf_t *a, const values_t &v);
    const char *help;
};

// ---- the rows' own steps

row_error_t thresholds_check(const values_t &v) {
    // std::stol throws on text that is no number, so this depends on each field having passed its
    // integer check. Equal limits are refused too: low 30 with high 30 is an error, low 29 is
    // accepted.
    if (std::stol(v.at("temperature_l")) >= std::stol(v.at("temperature_h")))
        return {HTTP_BAD_REQUEST, "temperature_l", "lower than the high threshold"};
    return {};
}

row_error_t outputs_write(const web_request_t &, intelligent_conf_t *a, const values_t &v) {
    const std::string list =
        v.at("dc_12v_1") + "," + v.at("dc_12v_2") + "," + v.at("dc_12v_3") + "," + v.at("dc_12v_4");
    return {HTTP_BAD_REQUEST, "", area_write(a, *shm_setting("set_dc_12v"), list)};
}

row_error_t address_check(const values_t &v) {
    uint32_t ip = 0, mask = 0, gw = 0;
    valid_ipv4_parse(v.at("ip_addr"), ip);
    valid_ipv4_parse(v.at("mask"), mask);
    valid_ipv4_parse(v.at("gateway"), gw);
    // host has the bits the mask leaves to hosts. With a 24-bit mask it is 0xff, so an address
    // ending in 10 gives 10 and passes, while endings 0 and 255 are refused. Masks of 31 and 32
    // bits leave no value between the two ends, so the address check fails for every address.
    const uint32_t host = ~mask;
    if ((ip & host) == 0 || (ip & host) == host)
        return {HTTP_BAD_REQUEST, "ip_addr", "the subnet's own or broadcast address, not a host's"};
    // The gateway is compared with the new address and mask from the form, not with those the box
    // has now.
    if ((gw & mask) != (ip & mask)) return {HTTP_BAD_REQUEST, "gateway", "not in the box's subnet"};
    if (gw == ip) return {HTTP_BAD_REQUEST, "gateway", "the box's own address"};
    if ((gw & host) == 0 || (gw & host) == host)
        return {HTTP_BAD_REQUEST, "gateway", "the subnet's own or broadcast address, not a host's"};
    return {};
}

row_error_t password_check(const values_t &v) {
    // This runs from take_values, before password_write, so a mistyped repetition is refused
    // without using up a sign-in attempt.
    if (v.at("new_password") != v.at("confirm_password"))
        return {HTTP_BAD_REQUEST, "confirm_password", "not the same as the new password"};
    return {};
}

// The current password is checked as a sign-in is (and throttled with it); the new one goes to
// the box as the stored form, its MD5 hex digest.
row_error_t password_write(const web_request_t &req, intelligent_conf_t *a, const values_t &v) {
    int status = 0;
    std::string why;
    double retry_after = 0;
    const std::string user = req.session ? req.session->user : "";
    // Only a 401 is tied to the current_password field; another status is reported for the row as
    // a whole, with the reason signin_attempt gave.
    if (!signin_attempt(req.client, user, v.at("current_password"), status, why, retry_after))
        return {status, status == HTTP_UNAUTHORIZED ? "current_password" : "",
                status == HTTP_UNAUTHORIZED ? "wrong password" : why};
    char hex[MD5_HEX_LEN + 1];
    const std::string &pw = v.at("new_password");
    md5_text(pw.data(), pw.size(), hex);
    // memcpy brings no terminator, and clearing the whole field first also removes what an earlier
    // value left behind the digest.
    memset(a->set_password, 0, sizeof a->set_password);
    memcpy(a->set_password, hex, MD5_HEX_LEN);
    // Unlike a plain memset on a buffer about to go out of scope, sodium_memzero is not optimised
    // away.
    sodium_memzero(hex, sizeof hex);
    return {};
}

// ---- the rows

constexpr valid_kind FLAG = valid_kind::flag, INT = valid_kind::integer, IP = valid_kind::ipv4,
                     MASK = valid_kind::netmask, NAME = valid_kind::name, SECRET = valid_kind::secret,
                     CHOICE = valid_kind::choice, PASSWORD = valid_kind::password;

// The settings field "set_<name>", found while compiling.
consteval const shm_field_t *setting_named(const char *name) {
    constexpr const char *PREFIX = "set_";
    for (const shm_field_t &f : shm_settings_fields) {
        const char *p = f.name;
        const char *q = PREFIX;
        while (*q && *p == *q) p++, q++;
        const char *n = name;
        while (!*q && *n && *p == *n) p++, n++;
        if (!*q && !*n && !*p) return &f;
    }
    throw "no settings field set_<name>";  // ends the compile
}
// A value saved into the settings field "set_<name>" and shown from the status field <name>,
// both found while compiling.
consteval row_field_t keyed(const char *name, const char *label, valid_kind kind, long lo = 0, long hi = 0,
                            const char *needs = nullptr, bool blank_keeps = false,
                            const char *choices = nullptr, const char *status = nullptr) {
    return {name, label,   kind,        lo,   hi, setting_named(name), shm_status(status ? status : name),
            -1,   choices, blank_keeps, needs};
}
// A value saved into "set_<name>" and shown from a status field of another name.
consteval row_field_t shown_from(const char *status, const char *name, const char *label, valid_kind kind) {
    return keyed(name, label, kind, 0, 0, nullptr, false, nullptr, status);
}
// An element of the outputs' list, written by the row's own step.
consteval row_field_t output(const char *name, const char *label, int index) {
    return {name, label, FLAG, 0, 1, nullptr, shm_status("dc_12v"), index, nullptr, false, nullptr};
}
// A value the row's own step takes: never shown.
consteval row_field_t unbound(const char *name, const char *label, valid_kind kind, long lo) {
    return {name, label, kind, lo, 0, nullptr, nullptr, -1, nullptr, false, nullptr};
}

constexpr row_field_t identity_fields[] = {
    keyed("device_num", "Device number (also the MAC address)", valid_kind::device_num),
};
constexpr row_field_t threshold_fields[] = {
    keyed("temperature_h", "High temperature alarm (°C)", INT, TEMP_MIN, TEMP_MAX),
    keyed("temperature_l", "Low temperature alarm (°C)", INT, TEMP_MIN, TEMP_MAX),
};
constexpr row_field_t output_fields[] = {
    output("dc_12v_1", "DC 12 V output 1", 0),         output("dc_12v_2", "DC 12 V output 2", 1),
    output("dc_12v_3", "DC 12 V output 3", 2),         output("dc_12v_4", "DC 12 V output 4", 3),
    keyed("ac_24v_1", "AC 24 V output 1", FLAG, 0, 1),
};
constexpr row_field_t alarm_fields[] = {
    keyed("close_alarm_en", "Alarm close", FLAG, 0, 1),
};
constexpr row_field_t log_fields[] = {
    keyed("sys_log_en", "Forward the history to a log server", FLAG, 0, 1),
    keyed("sys_log_server_ip", "Log server address", IP, 0, 0, "sys_log_en"),
};
constexpr row_field_t password_fields[] = {
    unbound("current_password", "Current password", PASSWORD, 1),
    unbound("new_password", "New password", PASSWORD, 0),
    unbound("confirm_password", "New password again", PASSWORD, 0),
};
constexpr row_field_t cloud_fields[] = {
    keyed("server_en", "Cloud link enabled", FLAG, 0, 1),
    keyed("server_ip", "Cloud server address", IP, 0, 0, "server_en"),
    keyed("server_user", "Cloud login user", NAME, 0, TEXT_MAX, "server_en"),
    keyed("server_pass", "Cloud login password", SECRET, 0, TEXT_MAX, "server_en", true),
};
constexpr row_field_t switch_fields[] = {
    keyed("switch_en", "PoE switch link enabled", FLAG, 0, 1),
    keyed("switch_ip", "Switch address", IP, 0, 0, "switch_en"),
};
constexpr row_field_t address_fields[] = {
    // Shown from the network group's fields, not from the identity group's ip_addr.
    shown_from("net_ip_addr", "ip_addr", "Wired address", IP),
    shown_from("net_mask", "mask", "Netmask", MASK),
    shown_from("net_gateway", "gateway", "Gateway", IP),
};
constexpr row_field_t video_fields[] = {
    keyed("video_ipc_ip", "Alarm camera address", IP),
    keyed("video_login", "Camera needs a login", FLAG, 0, 1),
    keyed("video_ipc_user", "Camera user", NAME, 0, TEXT_MAX, "video_login"),
    keyed("video_ipc_pass", "Camera password", SECRET, 0, TEXT_MAX, "video_login", true),
};

// No uplink row: the uplink in use is the cloud link's own choice, rewritten at every connection
// attempt; the status page shows it.
constexpr row_t rows[] = {
    {"thresholds", "Temperature alarms", WEB_SET_THRESHOLDS, WEB_GET_THRESHOLDS, threshold_fields,
     thresholds_check, nullptr, "The box raises its temperature alarms outside these limits."},
    {"outputs", "Power outputs", WEB_SET_OUTPUTS, WEB_GET_OUTPUTS, output_fields, nullptr, outputs_write,
     "Switches the outputs at once."},
    {"address", "Wired network", WEB_SET_ADDRESS, WEB_GET_NETWORK, address_fields, address_check, nullptr,
     "The box takes the new address at once: open this page at the new address afterwards."},
    {"cloud", "Cloud server", WEB_SET_CLOUD, WEB_GET_CLOUD, cloud_fields, nullptr, nullptr,
     "Leave the password blank to keep it."},
    {"switch", "PoE switch", WEB_SET_SWITCH, WEB_GET_SWITCH, switch_fields, nullptr, nullptr, ""},
    {"video", "Alarm camera", WEB_SET_VIDEO, WEB_GET_VIDEO, video_fields, nullptr, nullptr,
     "The camera the box records a clip from when the door opens. Leave the password blank to keep it."},
    {"log", "Log forwarding", WEB_SET_LOG, WEB_GET_LOG, log_fields, nullptr, nullptr, ""},
    {"alarm_close", "Alarm close", WEB_SET_ALARM_CLOSE, WEB_GET_ALARMS, alarm_fields, nullptr, nullptr, ""},
    {"device_num", "Device identity", WEB_SET_DEVICE_NUM, WEB_GET_IDENTITY, identity_fields, nullptr, nullptr,
     "The box's number at the cloud and its MAC address; the box also rewrites its identity file."},
    {"password", "Admin password", WEB_SET_PASSWORD, 0, password_fields, password_check, password_write,
     "The password of this sign-in; the box keeps only its digest."},
};

// These words go to the page as the field's kind, so a new valid_kind needs a case here or the
// page gets an empty word.
const char *kind_name(valid_kind k) {
    switch (k) {
        case valid_kind::flag:
            return "flag";
        case valid_kind::integer:
            return "integer";
        case valid_kind::choice:
            return "choice";
        case valid_kind::ipv4:
            return "ipv4";
        case valid_kind::netmask:
            return "netmask";
        case valid_kind::device_num:
            return "device_num";
        case valid_kind::name:
            return "name";
        case valid_kind::secret:
            return "secret";
        case valid_kind::password:
            return "password";
        case valid_kind::hex:
            return "hex";
    }
    return "";
}

// The box's value of a field as text (the last query of its group must have run).
std::string current(const intelligent_conf_t *a, const row_field_t &f) {
    const shm_field_t *g = f.get_field;
    if (g == nullptr) return "";
    if (f.index >= 0) return std::to_string(area_get<uint8_t>(a, *g, static_cast<size_t>(f.index)));
    // A field boxd copies only while its flag is on holds nothing of the box's otherwise.
    if (box_field_stale(a, *g)) return "";
    return area_value(a, *g);
}

// Compares v with the part of each item before '='. For "0=wired|1=4G" the accepted values are "0"
// and "1", and "wired" is refused. An item without '=' counts as a whole, because substr then runs
// to its end.
bool in_choices(const char *choices, const std::string &v) {
    std::string_view c = choices;
    size_t pos = 0;
    while (pos < c.size()) {
        size_t end = c.find('|', pos);
        if (end == std::string_view::npos) end = c.size();
        const std::string_view item = c.substr(pos, end - pos);
        if (item.substr(0, item.find('=')) == v) return true;
        pos = end + 1;
    }
    return false;
}

// Secrets and passwords go out as empty strings and their values are not read here. A secret that
// comes back blank in the form is filled in again by take_values.
cJSON *row_values(const intelligent_conf_t *a, const row_t &r) {
    cJSON *o = cJSON_CreateObject();
    for (const row_field_t &f : r.fields)
        cJSON_AddStringToObject(
            o, f.name, f.kind == SECRET || f.kind == PASSWORD ? "" : web_display_text(current(a, f)).c_str());
    return o;
}

cJSON *row_json(const intelligent_conf_t *a, const row_t &r) {
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "name", r.name);
    cJSON_AddStringToObject(o, "title", r.title);
    cJSON_AddStringToObject(o, "help", r.help);
    cJSON *fields = cJSON_AddArrayToObject(o, "fields");
    for (const row_field_t &f : r.fields) {
        cJSON *j = cJSON_CreateObject();
        cJSON_AddStringToObject(j, "name", f.name);
        cJSON_AddStringToObject(j, "label", f.label);
        cJSON_AddStringToObject(j, "kind", kind_name(f.kind));
        cJSON_AddNumberToObject(j, "min", static_cast<double>(f.lo));
        cJSON_AddNumberToObject(j, "max", static_cast<double>(f.hi));
        // choices and needs are left out when null, so their presence tells the page that a field
        // is a choice or depends on a flag.
        if (f.choices) cJSON_AddStringToObject(j, "choices", f.choices);
        if (f.needs) cJSON_AddStringToObject(j, "needs", f.needs);
        cJSON_AddBoolToObject(j, "blank_keeps", f.blank_keeps);
        cJSON_AddItemToArray(fields, j);
    }
    cJSON_AddItemToObject(o, "values", row_values(a, r));
    return o;
}

// Joins the groups of the whole table, so rows_get fills the area with a single request.
uint32_t all_get_bits(void) {
    uint32_t m = 0;
    for (const row_t &r : rows) m |= r.get_bits;
    return m;
}

// Each field's value after its own check: what the form gave, or the box's own where the form
// leaves it to the box (a blank secret, a field its switch has off).
row_error_t take_values(const intelligent_conf_t *a, const row_t &r, const cJSON *given, values_t &v) {
    // All the values are taken before one is checked, so needs may refer to a field at any place
    // in the row, and the row's check and write steps find every name with at(). A missing member
    // becomes empty text.
    for (const row_field_t &f : r.fields) v[f.name] = web_member_text(given, f.name);
    for (const row_field_t &f : r.fields) {
        std::string &x = v[f.name];
        // What the form sent for such a field is dropped without a check. With sys_log_en at "0",
        // sys_log_server_ip takes the box's value even if the form holds a malformed address.
        if (f.needs && v[f.needs] != "1") {
            x = current(a, f);
            continue;
        }
        if (f.blank_keeps && x.empty()) {
            // For the camera, current gives an empty password while the box has its login off.
            // Turning the login on therefore requires the password to be typed, even if one was
            // set before.
            x = current(a, f);
            if (x.empty()) return {HTTP_BAD_REQUEST, f.name, "needed (the box holds none)"};
            continue;
        }
        std::string why = f.kind == CHOICE ? (in_choices(f.choices, x) ? "" : "not one of the choices")
                                           : valid_check(f.kind, x, f.lo, f.hi);
        if (!why.empty()) return {HTTP_BAD_REQUEST, f.name, why};
    }
    // The cross-field check comes last because it parses the texts and counts on their having
    // passed one by one.
    return r.check ? r.check(v) : row_error_t{};
}

// The message names the field by its label, as the form shows it; "field" keeps its form name.
void reply_row_error(web_reply_t &rep, const row_t &r, const row_error_t &e) {
    std::string label = e.field;
    for (const row_field_t &f : r.fields)
        if (e.field == f.name) label = f.label;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "error", e.field.empty() ? e.text.c_str() : (label + ": " + e.text).c_str());
    if (!e.field.empty()) cJSON_AddStringToObject(o, "field", e.field.c_str());
    web_reply_json(rep, e.status, o);
}

// The values can include passwords, and destroying the map would free their memory without
// clearing it.
void wipe(values_t &v) {
    for (auto &[name, value] : v) sodium_memzero(value.data(), value.size());
}

}  // namespace

void rows_get(const web_request_t &, web_reply_t &rep) {
    std::string why;
    if (!box_request(all_get_bits(), 0, why)) return box_reply_unreachable(rep, why);
    const intelligent_conf_t *a = box_area(why);
    cJSON *o = cJSON_CreateObject();
    cJSON *list = cJSON_AddArrayToObject(o, "rows");
    for (const row_t &r : rows) cJSON_AddItemToArray(list, row_json(a, r));
    // The rows are built from the area, so the scrub has to wait until the loop is done; the JSON
    // holds its own copies by then.
    box_scrub();
    web_reply_json(rep, HTTP_OK, o);
}

void rows_apply(const web_request_t &req, web_reply_t &rep) {
    cJSON *body = web_body_object(req);
    if (body == nullptr) return web_reply_error(rep, HTTP_BAD_REQUEST, "a JSON object is expected");
    const std::string name = web_member_text(body, "row");
    const row_t *r = nullptr;
    for (const row_t &x : rows)
        if (name == x.name) r = &x;
    const cJSON *given = cJSON_GetObjectItemCaseSensitive(body, "values");
    if (r == nullptr || !cJSON_IsObject(given)) {
        cJSON_Delete(body);
        return web_reply_error(rep, HTTP_BAD_REQUEST, "no such settings row");
    }
    std::string why;
    values_t v;
    // What the box holds now: the values the form leaves to it.
    if (r->get_bits && !box_request(r->get_bits, 0, why)) {
        cJSON_Delete(body);
        return box_reply_unreachable(rep, why);
    }
    intelligent_conf_t *a = box_area(why);
    if (a == nullptr) {
        cJSON_Delete(body);
        return box_reply_unreachable(rep, why);
    }
    row_error_t err = take_values(a, *r, given, v);
    cJSON_Delete(body);
    if (!err) {
        for (const row_field_t &f : r->fields)
            if (!err && f.set_field) err.text = area_write(a, *f.set_field, v[f.name]);
        if (!err && r->write) err = r->write(req, a, v);
    }
    wipe(v);
    if (err) {
        box_scrub();
        return reply_row_error(rep, *r, err);
    }
    int32_t result = 0;
    if (!box_apply(r->set_bit | WEB_SET_SAVE, r->get_bits, result, why))
        return box_reply_unreachable(rep, why);
    if (result == 1 && r->write == password_write) signin_password_changed(req.session);
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "row", r->name);
    cJSON_AddItemToObject(o, "values", row_values(a, *r));
    box_scrub();
    box_reply_result(rep, result, "applied and saved", o);
}
