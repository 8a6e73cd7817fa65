#include "web_valid.h"

#include <cctype>
#include <charconv>

namespace {

constexpr int MASK_MIN_BITS = 8;
constexpr int MASK_MAX_BITS = 30;
constexpr size_t PASSWORD_MIN = 8;
constexpr size_t PASSWORD_MAX = 63;
constexpr size_t HEX_MAX_DIGITS = 126;  // 63 bytes: the send field holds 127 characters
constexpr uint32_t FIRST_OCTET_LOOPBACK = 127;
constexpr uint32_t FIRST_OCTET_MULTICAST = 224;

// Characters the cloud login frame "{[%s][u:%s,p:%s,v:%s]}" and the camera address
// "rtsp://user:password@host" use as their own.
constexpr std::string_view FRAME_CHARS = "[]{},:|#@/\\'\"`";

enum class number_t : uint8_t { none, fits, too_large };

// A decimal whole number with an optional sign; one beyond long's range is still a number (too
// large for any field), so that the answer does not depend on the width of long.
number_t parse_number(std::string_view s, long &out) {
    if (s.empty()) return number_t::none;
    const char *b = s.data(), *e = s.data() + s.size();
    if (*b == '+' && ++b != e && *b == '-') return number_t::none;  // "+-5": one sign only
    auto [p, ec] = std::from_chars(b, e, out);
    if (p != e) return number_t::none;
    if (ec == std::errc::result_out_of_range) return number_t::too_large;
    return ec == std::errc() ? number_t::fits : number_t::none;
}

bool parse_long(std::string_view s, long &out) {
    return parse_number(s, out) == number_t::fits;
}

std::string check_ipv4(std::string_view value) {
    uint32_t a = 0;
    if (!valid_ipv4_parse(value, a)) return "not an IPv4 address (four numbers 0 to 255 with dots)";
    const uint32_t first = a >> 24;
    if (first == 0 || first == FIRST_OCTET_LOOPBACK || first >= FIRST_OCTET_MULTICAST)
        return "not a host address";
    return "";
}

std::string check_netmask(std::string_view value) {
    uint32_t m = 0;
    if (!valid_ipv4_parse(value, m)) return "not a netmask (four numbers 0 to 255 with dots)";
    const uint32_t inverted = ~m;
    if ((inverted & (inverted + 1)) != 0) return "not a netmask: its ones are not contiguous";
    int bits = 0;
    for (uint32_t v = m; v; v <<= 1) bits++;
    if (bits < MASK_MIN_BITS || bits > MASK_MAX_BITS) return "a netmask from /8 to /30";
    return "";
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

std::string check_device_num(std::string_view value) {
    static constexpr size_t LEN = 17;  // 00-00-00-00-00-01
    if (value.size() != LEN) return "six two-digit hex groups separated by - (00-11-22-33-44-55)";
    int first = 0;
    bool zero = true;
    for (size_t i = 0; i < LEN; i++) {
        if (i % 3 == 2) {
            if (value[i] != '-') return "six two-digit hex groups separated by - (00-11-22-33-44-55)";
            continue;
        }
        const int v = hex_value(value[i]);
        if (v < 0) return "six two-digit hex groups separated by - (00-11-22-33-44-55)";
        if (i == 1) first = hex_value(value[0]) * 16 + v;
        if (v) zero = false;
    }
    if (zero) return "the identity is the MAC address: not all zero";
    if (first & 1) return "the identity is the MAC address: its first group must be even (unicast)";
    return "";
}

std::string check_name(std::string_view value, long max) {
    if (value.empty()) return "empty";
    if (static_cast<long>(value.size()) > max) return "at most " + std::to_string(max) + " characters";
    for (unsigned char c : value)
        if (!isalnum(c) && c != '.' && c != '_' && c != '-') return "letters, digits and . _ - only";
    return "";
}

std::string check_secret(std::string_view value, long max) {
    if (value.empty()) return "empty";
    if (static_cast<long>(value.size()) > max) return "at most " + std::to_string(max) + " characters";
    for (unsigned char c : value)
        if (c <= ' ' || c >= 0x7f || FRAME_CHARS.find(static_cast<char>(c)) != std::string_view::npos)
            return "printable characters without blanks and without [ ] { } , : | # @ / \\ ' \" `";
    return "";
}

std::string check_password(std::string_view value, size_t min) {
    if (value.size() < min || value.size() > PASSWORD_MAX)
        return std::to_string(min) + " to " + std::to_string(PASSWORD_MAX) + " characters";
    for (unsigned char c : value)
        if (c < ' ' || c >= 0x7f) return "printable characters only";
    return "";
}

std::string check_hex(std::string_view value) {
    if (value.empty()) return "no bytes to send";
    if (value.size() % 2) return "two hex digits per byte";
    if (value.size() > HEX_MAX_DIGITS) return "at most 63 bytes";
    for (char c : value)
        if (hex_value(c) < 0) return "hex digits 0-9 A-F only";
    return "";
}

}  // namespace

bool valid_ipv4_parse(std::string_view text, uint32_t &out) {
    uint32_t a = 0;
    size_t pos = 0;
    for (int part = 0; part < 4; part++) {
        size_t end = pos;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) end++;
        const size_t len = end - pos;
        if (len == 0 || len > 3 || (len > 1 && text[pos] == '0')) return false;
        long v = 0;
        if (!parse_long(text.substr(pos, len), v) || v > 255) return false;
        a = a << 8 | static_cast<uint32_t>(v);
        pos = end;
        if (part < 3) {
            if (pos >= text.size() || text[pos] != '.') return false;
            pos++;
        }
    }
    if (pos != text.size()) return false;
    out = a;
    return true;
}

std::string valid_check(valid_kind kind, std::string_view value, long lo, long hi) {
    long v = 0;
    switch (kind) {
        case valid_kind::flag:
            return value == "0" || value == "1" ? "" : "0 or 1";
        case valid_kind::integer: {
            const number_t n = parse_number(value, v);
            if (n == number_t::none) return "a whole number";
            if (n == number_t::too_large || v < lo || v > hi)
                return "from " + std::to_string(lo) + " to " + std::to_string(hi);
            return "";
        }
        case valid_kind::choice:
            return "";  // the row checks its list
        case valid_kind::ipv4:
            return check_ipv4(value);
        case valid_kind::netmask:
            return check_netmask(value);
        case valid_kind::device_num:
            return check_device_num(value);
        case valid_kind::name:
            return check_name(value, hi);
        case valid_kind::secret:
            return check_secret(value, hi);
        case valid_kind::password:
            return check_password(value, lo > 0 ? static_cast<size_t>(lo) : PASSWORD_MIN);
        case valid_kind::hex:
            return check_hex(value);
    }
    return "unknown kind";
}
