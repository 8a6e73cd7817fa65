#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_frame_layout.h"

// The box protocol as the server sees it: frames cut out of a byte stream, the braced payload
// texts, and the commands built from their MQTT form (the state they make: bridge_state.h).

// Longest payload a box sends (the switch records); anything longer ends the connection.
constexpr uint32_t BRIDGE_FRAME_MAX = 4095;

struct frame_t {
    uint32_t id = 0;
    std::string payload;
};

// Cuts whole frames out of the bytes as they arrive, in any split.
class frame_reader {
   public:
    enum class result { frame, need_more, bad_header, too_long };
    // Appends bytes read from the stream.
    void feed(const char *data, size_t n) { buf_.append(data, n); }
    // The next frame into out: frame; need_more; bad_header (a frame of that length whose magic
    // or version is wrong, consumed and dropped); too_long (the stream cannot go on).
    result next(frame_t &out);
    size_t pending() const { return buf_.size(); }

   private:
    std::string buf_;
};

// 16-byte header and payload.
std::string build_frame(uint32_t id, std::string_view payload);

// The bracket groups of "{[a][b]...}", or nothing when the text has no such shape.
std::optional<std::vector<std::string>> payload_groups(std::string_view text);
// "K:V,K:V" as pairs; a piece without ':' belongs to the item before it (the position item's
// value holds a comma).
std::vector<std::pair<std::string, std::string>> payload_items(std::string_view body);

// What a login carries.
struct login_t {
    std::string device, user, password, version;
};
std::optional<login_t> parse_login(std::string_view payload);

// A command from MQTT: {"id":123,"request":"r1","fields":"type:1,index:0,value:1"} (or
// "payload" for the ids whose payload is not braced). The frame's payload, or the reason it is
// refused.
struct command_t {
    uint32_t id = 0;
    std::string request;
    std::string payload;
    std::string error;  // empty when the command may be sent
};
command_t parse_command(const std::string &device, std::string_view json);

// The reply of message 200: request id and result.
std::optional<std::pair<std::string, std::string>> parse_reply(std::string_view payload);

// The device number in a clip's file name (0_DEVICE_NAME_STAMP_1.mp4), or empty.
std::string clip_device(std::string_view filename);
// Whether a clip's file name (PREFIX_DEVICE_...) names this device.
bool clip_names_device(std::string_view filename, std::string_view device);
// A file name safe to store: letters, digits, '.', '-', '_', not starting with '.'.
bool clip_name_ok(std::string_view filename);
