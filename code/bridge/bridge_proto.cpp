// The box protocol as the server sees it: frames, payload texts, report items, commands.
#include "bridge_proto.h"

#include <cjson/cJSON.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// How a report item's value is decoded.
enum class kind { number, flag, text, outputs_dc, outputs_ac24, breaker, position };

struct report_item_t {
    const char *key;
    const char *name;
    kind how;
};

// The items of a status report, by the box's own keys.
constexpr std::array REPORT_ITEMS{
    report_item_t{"S1", "temperature", kind::number},
    report_item_t{"S2", "humidity", kind::number},
    report_item_t{"S3", "light", kind::number},
    report_item_t{"S4", "door", kind::flag},
    report_item_t{"S5", "water", kind::flag},
    report_item_t{"S6", "lamp", kind::flag},
    report_item_t{"S8", "position", kind::position},
    report_item_t{"S9", "dc12_outputs", kind::outputs_dc},
    report_item_t{"SA", "ac24_outputs", kind::outputs_ac24},
    report_item_t{"SC", "fan", kind::flag},
    report_item_t{"SP", "key_code", kind::text},
    report_item_t{"Z1", "breaker", kind::breaker},
    report_item_t{"ST", "uptime", kind::number},
};

// The alarms of messages 110 and 116.
struct alarm_item_t {
    const char *key;
    const char *name;
};
constexpr std::array ALARM_ITEMS{
    alarm_item_t{"S1", "temperature_alarm"},
    alarm_item_t{"S4", "door_open"},
    alarm_item_t{"S5", "water"},
    alarm_item_t{"SF", "mains_lost"},
};

// The 14 fields of the breaker item, in order.
constexpr std::array<const char *, 14> BREAKER_FIELDS{
    "answered",           "over_current",    "over_voltage",      "overload",
    "low_voltage",        "current",         "voltage",           "leakage_ma",
    "count_over_current", "count_leakage",   "count_low_voltage", "count_high_voltage",
    "count_voltage_off",  "count_lightning",
};

// A JSON number when the whole text is one, else the text.
cJSON *value_json(const std::string &v) {
    if (!v.empty()) {
        char *end = nullptr;
        const double d = strtod(v.c_str(), &end);
        if (end != nullptr && *end == '\0' && v.find_first_not_of("-+.0123456789") == std::string::npos)
            return cJSON_CreateNumber(d);
    }
    return cJSON_CreateString(v.c_str());
}

void set_item(cJSON *obj, const char *name, cJSON *value) {
    if (cJSON_GetObjectItemCaseSensitive(obj, name) != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive(obj, name, value);
    else
        cJSON_AddItemToObject(obj, name, value);
}

// Output digits: the last `count` digits of the value, output 1 last.
void set_outputs(cJSON *obj, const std::string &v, const char *prefix, int count) {
    for (int i = 1; i <= count; i++) {
        const int pos = static_cast<int>(v.size()) - i;
        const bool on = pos >= 0 && v[static_cast<size_t>(pos)] == '1';
        const std::string name = std::string(prefix) + std::to_string(i);
        set_item(obj, name.c_str(), cJSON_CreateBool(on));
    }
}

void merge_item(cJSON *state, const std::string &key, const std::string &v) {
    for (const report_item_t &it : REPORT_ITEMS) {
        if (key != it.key) continue;
        switch (it.how) {
            case kind::number:
                set_item(state, it.name, value_json(v));
                return;
            case kind::flag:
                set_item(state, it.name, cJSON_CreateBool(v == "1"));
                return;
            case kind::text:
            case kind::position:
                set_item(state, it.name, cJSON_CreateString(v.c_str()));
                return;
            case kind::outputs_dc:
                set_item(state, it.name, cJSON_CreateString(v.c_str()));
                set_outputs(state, v, "dc12_", 4);
                return;
            case kind::outputs_ac24:
                set_item(state, it.name, cJSON_CreateString(v.c_str()));
                set_outputs(state, v, "ac24_", 1);
                return;
            case kind::breaker: {
                cJSON *b = cJSON_CreateObject();
                size_t start = 0;
                for (const char *field : BREAKER_FIELDS) {
                    if (start > v.size()) break;
                    size_t end = v.find('#', start);
                    if (end == std::string::npos) end = v.size();
                    cJSON_AddItemToObject(b, field, value_json(v.substr(start, end - start)));
                    start = end + 1;
                }
                set_item(state, it.name, b);
                return;
            }
        }
    }
    set_item(state, key.c_str(), cJSON_CreateString(v.c_str()));
}

std::string print(cJSON *obj) {
    char *text = cJSON_PrintUnformatted(obj);
    std::string out = text != nullptr ? text : "{}";
    cJSON_free(text);
    return out;
}

bool has_bracket(std::string_view s) {
    return s.find(']') != std::string_view::npos;
}

// Ids a server may send to the box; 601 and 602 carry a payload of their own.
constexpr std::array<uint32_t, 11> COMMAND_IDS{MSG_SET_TEMP,       MSG_SWITCH_PORT_20, MSG_POWER_OUTPUT,
                                               MSG_SWITCH_PORT_10, MSG_CAMERA_LIST,    MSG_BREAKER_RESTART,
                                               MSG_RESET,          MSG_BREAKER_CLOSE,  MSG_FIRMWARE,
                                               MSG_CLIP_NAME,      MSG_LOGIN_OK};
constexpr size_t REQUEST_MAX = 31;

}  // namespace

frame_reader::result frame_reader::next(frame_t &out) {
    if (buf_.size() < CLOUD_HEAD_LEN) return result::need_more;
    const uint32_t len = cloud_head_len(buf_.data());
    if (len > BRIDGE_FRAME_MAX) return result::too_long;
    if (buf_.size() < CLOUD_HEAD_LEN + len) return result::need_more;
    const bool good = cloud_head_fault_of(buf_.data()) == cloud_head_fault::none;
    out.id = cloud_head_id(buf_.data());
    out.payload.assign(buf_, CLOUD_HEAD_LEN, len);
    buf_.erase(0, CLOUD_HEAD_LEN + len);
    return good ? result::frame : result::bad_header;
}

std::string build_frame(uint32_t id, std::string_view payload) {
    std::string out(CLOUD_HEAD_LEN, '\0');
    cloud_head_put(out.data(), id, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::optional<std::vector<std::string>> payload_groups(std::string_view text) {
    if (text.size() < 4 || text.substr(0, 2) != "{[" || text.substr(text.size() - 2) != "]}")
        return std::nullopt;
    std::vector<std::string> out;
    size_t pos = 1;
    while (pos < text.size() && text[pos] == '[') {
        const size_t end = text.find(']', pos + 1);
        if (end == std::string_view::npos) return std::nullopt;
        out.emplace_back(text.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    if (pos != text.size() - 1) return std::nullopt;
    return out;
}

std::vector<std::pair<std::string, std::string>> payload_items(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    while (!body.empty() && start <= body.size()) {
        size_t end = body.find(',', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        const size_t colon = piece.find(':');
        if (colon != std::string_view::npos || out.empty())
            out.emplace_back(std::string(piece.substr(0, colon)),
                             colon == std::string_view::npos ? "" : std::string(piece.substr(colon + 1)));
        else
            out.back().second.append(",").append(piece);
        start = end + 1;
    }
    return out;
}

std::optional<login_t> parse_login(std::string_view payload) {
    auto g = payload_groups(payload);
    if (!g || g->size() != 2 || (*g)[0].empty()) return std::nullopt;
    login_t l;
    l.device = (*g)[0];
    for (const auto &[k, v] : payload_items((*g)[1])) {
        if (k == "u") l.user = v;
        if (k == "p") l.password = v;
        if (k == "v") l.version = v;
    }
    return l;
}

std::string state_merge(const std::string &state_json, std::string_view body) {
    json_ptr state(cJSON_Parse(state_json.c_str()), cJSON_Delete);
    if (!state || !cJSON_IsObject(state.get())) state.reset(cJSON_CreateObject());
    for (const auto &[k, v] : payload_items(body)) merge_item(state.get(), k, v);
    return print(state.get());
}

std::string state_set_text(const std::string &state_json, const std::string &name, const std::string &value) {
    json_ptr state(cJSON_Parse(state_json.c_str()), cJSON_Delete);
    if (!state || !cJSON_IsObject(state.get())) state.reset(cJSON_CreateObject());
    set_item(state.get(), name.c_str(), cJSON_CreateString(value.c_str()));
    return print(state.get());
}

std::string alarm_items_json(std::string_view body) {
    json_ptr obj(cJSON_CreateObject(), cJSON_Delete);
    for (const auto &[k, v] : payload_items(body)) {
        const char *name = k.c_str();
        for (const alarm_item_t &a : ALARM_ITEMS)
            if (k == a.key) name = a.name;
        // Port alarms (W1@PORT) keep their key.
        set_item(obj.get(), name, value_json(v));
    }
    return print(obj.get());
}

command_t parse_command(const std::string &device, std::string_view json) {
    command_t c;
    json_ptr obj(cJSON_ParseWithLength(json.data(), json.size()), cJSON_Delete);
    if (!obj || !cJSON_IsObject(obj.get())) {
        c.error = "not a JSON object";
        return c;
    }
    const cJSON *id = cJSON_GetObjectItemCaseSensitive(obj.get(), "id");
    const cJSON *req = cJSON_GetObjectItemCaseSensitive(obj.get(), "request");
    const cJSON *fields = cJSON_GetObjectItemCaseSensitive(obj.get(), "fields");
    const cJSON *payload = cJSON_GetObjectItemCaseSensitive(obj.get(), "payload");
    if (cJSON_IsString(req)) c.request = req->valuestring;
    if (!cJSON_IsNumber(id) || id->valuedouble < 0 || id->valuedouble > 0xffffffff) {
        c.error = "no message id";
        return c;
    }
    c.id = static_cast<uint32_t>(id->valuedouble);
    bool known = false;
    for (uint32_t k : COMMAND_IDS) known = known || k == c.id;
    if (!known) {
        c.error = "not a command id";
        return c;
    }
    if (cJSON_IsString(payload)) {
        c.payload = payload->valuestring;
    } else {
        if (c.request.size() > REQUEST_MAX || has_bracket(c.request)) {
            c.error = "request id longer than 31 or holding ']'";
            return c;
        }
        const std::string f = cJSON_IsString(fields) ? fields->valuestring : "";
        if (has_bracket(f)) {
            c.error = "fields holding ']'";
            return c;
        }
        c.payload = "{[" + device + "][" + c.request + "][" + f + "]}";
    }
    if (c.payload.size() > BRIDGE_FRAME_MAX) c.error = "payload longer than 4095 bytes";
    return c;
}

std::optional<std::pair<std::string, std::string>> parse_reply(std::string_view payload) {
    auto g = payload_groups(payload);
    if (!g || g->size() != 3) return std::nullopt;
    return std::make_pair((*g)[1], (*g)[2]);
}

bool clip_name_ok(std::string_view filename) {
    if (filename.empty() || filename.size() > 255 || filename[0] == '.') return false;
    for (char ch : filename) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '.' || ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

std::string clip_device(std::string_view filename) {
    const size_t a = filename.find('_');
    if (a == std::string_view::npos) return "";
    const size_t b = filename.find('_', a + 1);
    if (b == std::string_view::npos) return "";
    return std::string(filename.substr(a + 1, b - a - 1));
}
