#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
// A JSON string literal of a box's bytes (through utf8_text).
std::string json_quote(std::string_view bytes);
// The JSON of an alarm frame's items by name.
std::string alarm_items_json(std::string_view body);
