#pragma once

#include <concepts>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// A box's retained state as the bridge keeps it, and the texts of a box made fit for JSON.

// Items the box reports without a name of ours keep their key and text, within these bounds: a
// box cannot grow its retained state (and the bridge's memory) without end.
constexpr size_t STATE_UNKNOWN_MAX = 64;
constexpr size_t STATE_KEY_MAX = 32;
constexpr size_t STATE_VALUE_MAX = 1024;

// The retained state of one box, kept as a structure: a report changes it in place and the text
// is printed only when something changed.
struct cJSON;
class box_state {
   public:
    box_state();
    ~box_state();
    box_state(const box_state &) = delete;
    box_state &operator=(const box_state &) = delete;
    // A report's items, each by its name, decoded (numbers, booleans, the breaker fields, the
    // outputs one by one); an unknown item keeps its key and text. true when the state changed.
    bool merge(std::string_view body);
    // One member set to a text; true when it changed.
    bool set_text(const std::string &name, std::string_view value);
    std::string text() const;
    bool empty() const;
    // Unknown items left out since the last call (for the log).
    size_t take_refused();

   private:
    friend std::string state_merge(const std::string &state_json, std::string_view body);
    cJSON *obj_;
    size_t unknown_ = 0, refused_ = 0;
};

// The state text after merging a report into a state text (what box_state does, for one step).
std::string state_merge(const std::string &state_json, std::string_view body);
// The state text with one member set to a text.
std::string state_set_text(const std::string &state_json, const std::string &name, const std::string &value);
// A box's bytes as UTF-8 text for JSON: invalid sequences and NUL become U+FFFD (a strict decoder
// takes the whole document, and no value is cut short).
std::string utf8_text(std::string_view bytes);
// A member of json_object: a box's bytes as a string (through utf8_text), an integer with all
// its digits, or JSON already made (json_raw).
struct json_value {
    json_value(std::string_view t) : text(t) {}
    json_value(const std::string &t) : text(t) {}
    json_value(const char *t) : text(t) {}
    template <std::integral T>
    json_value(T n) : text(std::to_string(n)), raw(true) {}
    std::string text;
    bool raw = false;
};
json_value json_raw(std::string json);
// A JSON object of these members in this order, unformatted.
std::string json_object(std::initializer_list<std::pair<const char *, json_value>> members);
// cJSON's unformatted text of a value ("{}" when it cannot be printed).
std::string json_print(const cJSON *value);
// The JSON of an alarm frame's items by name.
std::string alarm_items_json(std::string_view body);
