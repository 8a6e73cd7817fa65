// A box's retained state: the report items by name, kept as a structure within its bounds.
#include "bridge_state.h"

#include <cjson/cJSON.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "bridge_breaker.h"
#include "bridge_proto.h"

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// How a report item's value is decoded.
enum class kind { number, flag, text, outputs_dc, outputs_ac24, breaker, position };

// One row of the table below: key as the box sends it, name as the member in the state JSON, and
// how as the branch merge_known takes. The pointers refer to string literals, so nothing is owned.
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
// Kept apart from REPORT_ITEMS because the same key means something else here: S1 is the
// temperature in a report and temperature_alarm in an alarm.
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
    // strtod alone would also take "inf", "nan", "0x1F" or "1e5", so the character check keeps
    // those as text. "23.5" becomes a number, "12a" and "-" stay text. Leading zeros are lost,
    // "007" giving 7, so values where digits matter go through text_json.
    if (!v.empty()) {
        char *end = nullptr;
        const double d = strtod(v.c_str(), &end);
        if (end != nullptr && *end == '\0' && v.find_first_not_of("-+.0123456789") == std::string::npos)
            return cJSON_CreateNumber(d);
    }
    return cJSON_CreateString(utf8_text(v).c_str());
}

// The new node belongs to the caller until it is handed to set_item or added to an object.
cJSON *text_json(std::string_view v) {
    return cJSON_CreateString(utf8_text(v).c_str());
}

// true when the member changed (an equal value is dropped).
bool set_item(cJSON *obj, const char *name, cJSON *value) {
    // Takes over value on both paths: freed when equal, else attached to obj, where replacing also
    // frees the old member. The caller must not use it afterwards.
    cJSON *old = cJSON_GetObjectItemCaseSensitive(obj, name);
    if (old != nullptr && cJSON_Compare(old, value, true)) {
        cJSON_Delete(value);
        return false;
    }
    if (old != nullptr)
        cJSON_ReplaceItemInObjectCaseSensitive(obj, name, value);
    else
        cJSON_AddItemToObject(obj, name, value);
    return true;
}

// Output digits: the last `count` digits of the value, output 1 last.
bool set_outputs(cJSON *obj, const std::string &v, const char *prefix, int count) {
    // Counts from the right end. With "0101" and a count of 4, outputs 1 and 3 are on, 2 and 4
    // off. A shorter value leaves the missing outputs off: "1" switches on just output 1.
    bool changed = false;
    for (int i = 1; i <= count; i++) {
        const int pos = static_cast<int>(v.size()) - i;
        const bool on = pos >= 0 && v[static_cast<size_t>(pos)] == '1';
        const std::string name = std::string(prefix) + std::to_string(i);
        // set_item stands left of the || so that it runs for each output, even after a change was
        // found.
        changed = set_item(obj, name.c_str(), cJSON_CreateBool(on)) || changed;
    }
    return changed;
}

// Null for a key outside the table, which sends the item down merge's path for unknown keys.
const report_item_t *report_item(const std::string &key) {
    for (const report_item_t &it : REPORT_ITEMS)
        if (key == it.key) return &it;
    return nullptr;
}

bool merge_known(cJSON *state, const report_item_t &it, const std::string &v, bool first_item) {
    switch (it.how) {
        case kind::number:
            return set_item(state, it.name, value_json(v));
        case kind::flag:
            // Just "1" is true; any other value, an empty one included, is false.
            return set_item(state, it.name, cJSON_CreateBool(v == "1"));
        case kind::text:
        case kind::position:
            return set_item(state, it.name, text_json(v));
        case kind::outputs_dc: {
            // Keeps the digits as text under the item's own name beside one flag per output. The
            // result is held in a variable first so that both updates happen.
            const bool changed = set_item(state, it.name, text_json(v));
            return set_outputs(state, v, "dc12_", 4) || changed;
        }
        case kind::outputs_ac24: {
            const bool changed = set_item(state, it.name, text_json(v));
            return set_outputs(state, v, "ac24_", 1) || changed;
        }
        case kind::breaker: {
            // Split at '#' and named by position. "1#0#0" sets answered, over_current and
            // over_voltage; start is then 6, past the size of 5, and the loop ends with the other
            // fields absent. Pieces beyond the fourteenth are ignored.
            cJSON *b = cJSON_CreateObject();
            size_t start = 0;
            for (const char *field : BREAKER_FIELDS) {
                if (start > v.size()) break;
                size_t end = v.find('#', start);
                if (end == std::string::npos) end = v.size();
                cJSON_AddItemToObject(b, field, value_json(v.substr(start, end - start)));
                start = end + 1;
            }
            // Done before set_item, so the comparison with the old breaker object sees the result
            // of this call too.
            breaker_measured_voltage(b, first_item);
            return set_item(state, it.name, b);
        }
    }
    return false;
}

}  // namespace

box_state::box_state() : obj_(cJSON_CreateObject()) {}

// Frees the whole tree; members handed to set_item belong to it.
box_state::~box_state() {
    cJSON_Delete(obj_);
}

// Updates the items present in body and leaves the others as they were. Returns true when at least
// one member changed.
bool box_state::merge(std::string_view body) {
    bool changed = false;
    bool first = true;
    for (auto &[k, v] : payload_items(body)) {
        // True for the first item of the body alone, whether its key is known or not; merge_known
        // passes it on for the breaker.
        const bool first_item = first;
        first = false;
        if (const report_item_t *it = report_item(k)) {
            changed = merge_known(obj_, *it, v, first_item) || changed;
            continue;
        }
        const std::string key = utf8_text(k);
        // Cut by bytes, before text_json, so a character split at the limit ends in replacement
        // characters rather than invalid UTF-8.
        if (v.size() > STATE_VALUE_MAX) v.resize(STATE_VALUE_MAX);
        const bool known = cJSON_GetObjectItemCaseSensitive(obj_, key.c_str()) != nullptr;
        // The bounds hold back new keys only: one that is already stored keeps being updated after
        // the limit is reached. The key's length is measured after utf8_text, which can lengthen
        // it. Refused items are counted for take_refused.
        if (!known && (unknown_ >= STATE_UNKNOWN_MAX || key.size() > STATE_KEY_MAX)) {
            refused_++;
            continue;
        }
        if (!known) unknown_++;
        changed = set_item(obj_, key.c_str(), text_json(v)) || changed;
    }
    return changed;
}

bool box_state::set_text(const std::string &name, std::string_view value) {
    return set_item(obj_, name.c_str(), text_json(value));
}

std::string box_state::text() const {
    return json_print(obj_);
}

bool box_state::empty() const {
    return obj_->child == nullptr;
}

// Reads and clears the count, so that each refusal is reported once.
size_t box_state::take_refused() {
    const size_t n = refused_;
    refused_ = 0;
    return n;
}

// The same merge for a state held as text. Text that does not parse to an object counts as an
// empty state.
std::string state_merge(const std::string &state_json, std::string_view body) {
    box_state st;
    json_ptr old(cJSON_Parse(state_json.c_str()), cJSON_Delete);
    if (old && cJSON_IsObject(old.get()))
        for (cJSON *m = old->child; m != nullptr; m = m->next)
            set_item(st.obj_, m->string, cJSON_Duplicate(m, true));
    st.merge(body);
    return st.text();
}

std::string state_set_text(const std::string &state_json, const std::string &name, const std::string &value) {
    json_ptr state(cJSON_Parse(state_json.c_str()), cJSON_Delete);
    // An unreadable or non-object state is replaced by an empty object, so the result holds at
    // least this member.
    if (!state || !cJSON_IsObject(state.get())) state.reset(cJSON_CreateObject());
    set_item(state.get(), name.c_str(), text_json(value));
    return json_print(state.get());
}

// Values go through value_json, so a "1" becomes the number 1 here, not true as for the flags of a
// report. When a name comes twice, the later value wins.
std::string alarm_items_json(std::string_view body) {
    json_ptr obj(cJSON_CreateObject(), cJSON_Delete);
    for (const auto &[k, v] : payload_items(body)) {
        std::string name = utf8_text(k);
        for (const alarm_item_t &a : ALARM_ITEMS)
            if (k == a.key) name = a.name;
        // Port alarms (W1@PORT) keep their key.
        set_item(obj.get(), name.c_str(), value_json(v));
    }
    return json_print(obj.get());
}

// Makes text fit for JSON. Valid UTF-8 passes unchanged; a bad byte becomes U+FFFD and the scan
// moves on by one byte, so the bytes after it get their own chance. 0xC3 0x28 gives the
// replacement character and then "(".
std::string utf8_text(std::string_view in) {
    static constexpr char REPLACEMENT[] = "\xef\xbf\xbd";
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        // A zero byte is left out of the plain range and so gets replaced; kept, it would cut the
        // text short where callers pass c_str() to cJSON.
        if (c >= 0x01 && c < 0x80) {
            out += static_cast<char>(c);
            i++;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            len = 2, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            len = 3, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            len = 4, cp = c & 0x07, min = 0x10000;
        }
        // len is still 0 for a stray continuation byte, a zero byte or a lead byte of 0xF8 and
        // above. The second test catches a sequence cut off by the end of the text and keeps the
        // loop within it.
        bool ok = len != 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; k++) {
            const auto cc = static_cast<unsigned char>(in[i + k]);
            ok = (cc & 0xc0) == 0x80;
            cp = (cp << 6) | (cc & 0x3f);
        }
        // min refuses overlong forms: 0xC0 0x80 decodes to 0, below 0x80. Surrogates and values
        // above 0x10FFFF are no characters either. 0xC3 0xA9 gives 0xE9 and passes.
        ok = ok && cp >= min && cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff);
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += REPLACEMENT;
            i++;
        }
    }
    return out;
}

// The text is later printed as it stands, without quotes or a check, so it must already be valid
// JSON.
json_value json_raw(std::string json) {
    json_value v(std::move(json));
    v.raw = true;
    return v;
}

// Members keep the order given. Values not marked raw become strings by way of text_json.
std::string json_object(std::initializer_list<std::pair<const char *, json_value>> members) {
    json_ptr obj(cJSON_CreateObject(), cJSON_Delete);
    for (const auto &[key, v] : members)
        cJSON_AddItemToObject(obj.get(), key, v.raw ? cJSON_CreateRaw(v.text.c_str()) : text_json(v.text));
    return json_print(obj.get());
}

// cJSON returns null when it cannot print, and "{}" stands in for that, so callers still get an
// object. The buffer is freed after the copy; freeing null does nothing.
std::string json_print(const cJSON *value) {
    char *text = cJSON_PrintUnformatted(value);
    std::string out = text != nullptr ? text : "{}";
    cJSON_free(text);
    return out;
}
