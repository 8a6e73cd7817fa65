// What a box (or anyone reaching port 5678) and an MQTT publisher send boxbridge: a byte stream
// cut into frames in pieces of the input's choosing, each frame's payload read as a login, a
// report merged into the state, an alarm and a reply; and the input read as a command.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge_proto.h"
#include "bridge_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char *>(data) + 1, size - 1);
    const size_t piece = data[0] % 64 + 1;  // how the stream arrives
    frame_reader r;
    std::string state = "{}";
    frame_t f;
    for (size_t pos = 0; pos < in.size(); pos += piece) {
        r.feed(in.data() + pos, std::min(piece, in.size() - pos));
        for (;;) {
            const frame_reader::result res = r.next(f);
            if (res == frame_reader::result::too_long) return 0;
            if (res == frame_reader::result::need_more) break;
            parse_login(f.payload);
            parse_reply(f.payload);
            if (auto g = payload_groups(f.payload); g && g->size() >= 2) {
                state = state_merge(state, (*g)[1]);
                alarm_items_json((*g)[1]);
            }
        }
    }
    parse_command("00-00-00-00-00-01", in);
    clip_device(in);
    clip_name_ok(in);
    return 0;
}
