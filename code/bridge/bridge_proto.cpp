// The box protocol as the server sees it: frames, payload texts, commands.
#include "bridge_proto.h"

#include <cjson/cJSON.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Cuts the byte stream from a box into frames, takes their payload texts apart and builds the
// frames and texts that go back. Payloads have the form {[first][second]}: payload_groups() splits
// the brackets, payload_items() splits a group into key and value pairs, and parse_login() and
// parse_reply() ask for two and three groups. parse_command() turns a JSON command into the same
// form. The form has no escape for ']', so texts holding one are refused there. The clip functions
// check file names and find the device in them.
bool has_bracket(std::string_view s) {
    return s.find(']') != std::string_view::npos;
}

// Ids a server may send to the box; 601 and 602 carry a payload of their own.
constexpr std::array<uint32_t, 11> COMMAND_IDS{MSG_SET_TEMP,       MSG_SWITCH_PORT_20, MSG_POWER_OUTPUT,
                                               MSG_SWITCH_PORT_10, MSG_CAMERA_LIST,    MSG_BREAKER_RESTART,
                                               MSG_RESET,          MSG_BREAKER_CLOSE,  MSG_FIRMWARE,
                                               MSG_CLIP_NAME,      MSG_LOGIN_OK};
// Applies only where parse_command() builds the payload itself.
constexpr size_t REQUEST_MAX = 31;

}  // namespace

frame_reader::result frame_reader::next(frame_t &out) {
    if (buf_.size() < CLOUD_HEAD_LEN) return result::need_more;
    const uint32_t len = cloud_head_len(buf_.data());
    // Checked before waiting for the payload, so an oversized length is reported at once instead
    // of filling the buffer. Nothing is removed, so a further call gives the same result.
    if (len > BRIDGE_FRAME_MAX) return result::too_long;
    if (buf_.size() < CLOUD_HEAD_LEN + len) return result::need_more;
    // The header is judged before its bytes are erased. A frame with a bad header is still taken
    // out whole, which leaves the buffer at the start of the next one.
    const bool good = cloud_head_fault_of(buf_.data()) == cloud_head_fault::none;
    out.id = cloud_head_id(buf_.data());
    out.payload.assign(buf_, CLOUD_HEAD_LEN, len);
    buf_.erase(0, CLOUD_HEAD_LEN + len);
    return good ? result::frame : result::bad_header;
}

std::string build_frame(uint32_t id, std::string_view payload) {
    // The head's room is made first, since cloud_head_put() writes into existing bytes.
    std::string out(CLOUD_HEAD_LEN, '\0');
    cloud_head_put(out.data(), id, static_cast<uint32_t>(payload.size()));
    out.append(payload);
    return out;
}

std::optional<std::vector<std::string>> payload_groups(std::string_view text) {
    // The shortest text accepted is {[]}, which gives one empty group.
    if (text.size() < 4 || text.substr(0, 2) != "{[" || text.substr(text.size() - 2) != "]}")
        return std::nullopt;
    std::vector<std::string> out;
    size_t pos = 1;
    // For {[ab][c]} the groups start at 1 and 5, and pos ends at 8, the closing brace.
    while (pos < text.size() && text[pos] == '[') {
        const size_t end = text.find(']', pos + 1);
        if (end == std::string_view::npos) return std::nullopt;
        out.emplace_back(text.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    // Anything between or after the groups stops the loop early: {[a]x]} stops at 4, not at 6, and
    // is refused.
    if (pos != text.size() - 1) return std::nullopt;
    return out;
}

std::vector<std::pair<std::string, std::string>> payload_items(std::string_view body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // Equality is allowed so that a trailing comma still yields a last, empty piece.
    while (!body.empty() && start <= body.size()) {
        size_t end = body.find(',', start);
        if (end == std::string_view::npos) end = body.size();
        const std::string_view piece = body.substr(start, end - start);
        const size_t colon = piece.find(':');
        // A piece without a colon belongs to the value before it, as values may hold commas:
        // a:1,2,b:3 gives a = "1,2" and b = "3". A first piece without a colon becomes a key with
        // an empty value.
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
    // Unknown keys are skipped, and of a repeated key the last value stays.
    for (const auto &[k, v] : payload_items((*g)[1])) {
        if (k == "u") l.user = v;
        if (k == "p") l.password = v;
        if (k == "v") l.version = v;
    }
    return l;
}

// A refusal is told through error, so the caller must look at it before using the rest; the
// payload can be filled in even then.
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
    // Taken before the id is checked, so that a command refused for its id still carries its
    // request.
    if (cJSON_IsString(req)) c.request = req->valuestring;
    // The range is checked before the cast, because converting a double that does not fit is
    // undefined. A fraction is cut off.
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
    // A ready payload is used as it stands, without the checks on request and fields; only the
    // length limit below still applies.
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
        // Device D1, request 7 and fields a:1 give {[D1][7][a:1]}.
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

// The allowed characters leave out '/', and a leading dot is refused, so neither a path nor ".."
// passes.
bool clip_name_ok(std::string_view filename) {
    if (filename.empty() || filename.size() > 255 || filename[0] == '.') return false;
    for (char ch : filename) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                        ch == '.' || ch == '-' || ch == '_';
        if (!ok) return false;
    }
    return true;
}

// Takes the text between the first two underscores: cam_D1_5.mp4 gives D1. A device id with an
// underscore of its own comes out cut short.
std::string clip_device(std::string_view filename) {
    const size_t a = filename.find('_');
    if (a == std::string_view::npos) return "";
    const size_t b = filename.find('_', a + 1);
    if (b == std::string_view::npos) return "";
    return std::string(filename.substr(a + 1, b - a - 1));
}

// Compares with a known id instead of cutting at the next underscore, so cam_a_b_5.mp4 matches
// a_b, where clip_device() would give a. It matches a as well.
bool clip_names_device(std::string_view filename, std::string_view device) {
    const size_t a = filename.find('_');
    if (a == std::string_view::npos || device.empty()) return false;
    const std::string_view rest = filename.substr(a + 1);
    // The size test comes first because the character after the id is read last.
    return rest.size() > device.size() && rest.substr(0, device.size()) == device &&
           rest[device.size()] == '_';
}
