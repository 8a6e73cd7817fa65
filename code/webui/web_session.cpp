/*
 * Keeps the signed-in sessions in a small in-memory table and issues the tokens that
 * state-changing requests must carry. A sign-in fills a slot with a random identifier and CSRF
 * token, the cookie text carries the identifier to the browser, and each later request is matched
 * back to its slot by the Cookie header. Before sign-in there is no slot: the visitor token proves
 * itself by a keyed hash and takes no memory here. The table has no lock of its own and relies on
 * the server running its handlers in one thread.
 */
#include "web_session.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// Signed-in sessions at once; a further sign-in takes the least recently used one's place.
constexpr int SESSION_SLOTS = 8;
constexpr size_t EXPIRY_HEX = 16;  // the sign-in token: its expiry in hex, then the keyed hash
// 16 digits of expiry plus 2 * 32 of hash make 80 characters.
constexpr size_t VISITOR_TOKEN_HEX = EXPIRY_HEX + 2 * crypto_auth_hmacsha256_BYTES;

web_session_limits_t limits = {15 * 60.0, 12 * 3600.0, 10 * 60.0};
web_session_t table[SESSION_SLOTS];
bool secure_cookie = false;

unsigned char visitor_key[crypto_auth_hmacsha256_KEYBYTES];
std::once_flag visitor_key_made;

// Use moves last_seen but not created, so even a busy session ends at max_age_s.
bool expired(const web_session_t &s, double now) {
    return now - s.created > limits.max_age_s || now - s.last_seen > limits.idle_s;
}

// Zeroing also resets used and signed_in, so a pointer still held to the slot then reads as a
// signed-out session.
void clear(web_session_t &s) {
    sodium_memzero(&s, sizeof s);
}

// The value of the session cookie in a Cookie header, or empty.
std::string_view cookie_value(const char *header) {
    std::string_view h = header ? header : "";
    const std::string_view name = SESSION_COOKIE;
    size_t pos = 0;
    while (pos < h.size()) {
        while (pos < h.size() && (h[pos] == ' ' || h[pos] == ';')) pos++;
        size_t end = h.find(';', pos);
        if (end == std::string_view::npos) end = h.size();
        const std::string_view item = h.substr(pos, end - pos);
        // The '=' must follow the name directly, so a cookie whose longer name merely starts the
        // same is passed over. The result points into the header and is not a copy.
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        pos = end;
    }
    return {};
}

// A free or expired slot, else the least recently used one's.
web_session_t *take_slot(double now) {
    web_session_t *oldest = nullptr;
    for (web_session_t &s : table) {
        if (s.used && expired(s, now)) clear(s);
        if (!s.used) return &s;
        if (!oldest || s.last_seen < oldest->last_seen) oldest = &s;
    }
    // Reached only with all slots in use and unexpired, so oldest is set; its user is signed out.
    clear(*oldest);
    return oldest;
}

// The keyed hash of a sign-in token: its expiry and the client it was given to.
void visitor_mac(uint64_t expiry, const std::string &client,
                 unsigned char (&mac)[crypto_auth_hmacsha256_BYTES]) {
    // The key lives only in this process, so a restart voids the visitor tokens given out before.
    std::call_once(visitor_key_made, [] { crypto_auth_hmacsha256_keygen(visitor_key); });
    crypto_auth_hmacsha256_state st;
    unsigned char be[8];
    for (int i = 0; i < 8; i++) be[i] = static_cast<unsigned char>(expiry >> (56 - 8 * i));
    crypto_auth_hmacsha256_init(&st, visitor_key, sizeof visitor_key);
    crypto_auth_hmacsha256_update(&st, be, sizeof be);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char *>(client.data()), client.size());
    crypto_auth_hmacsha256_final(&st, mac);
}

}  // namespace

void session_configure(const web_session_limits_t &l) {
    limits = l;
}

const web_session_limits_t &session_limits(void) {
    return limits;
}

void session_set_secure(bool secure) {
    secure_cookie = secure;
}

// out needs room for 2 * bytes + 1 characters; a request above SESSION_ID_BYTES is cut to that.
void session_random_hex(char *out, size_t bytes) {
    unsigned char raw[SESSION_ID_BYTES];
    if (bytes > sizeof raw) bytes = sizeof raw;
    randombytes_buf(raw, bytes);
    sodium_bin2hex(out, 2 * bytes + 1, raw, bytes);
    sodium_memzero(raw, sizeof raw);
}

web_session_t *session_find(const char *cookie_header, double now) {
    const std::string_view v = cookie_value(cookie_header);
    // The view is not zero-terminated, so this length check keeps the comparison below within the
    // header.
    if (v.size() != SESSION_TOKEN_HEX) return nullptr;
    web_session_t *found = nullptr;
    // Every slot compared in full, so the time does not tell how much of an identifier matched.
    for (web_session_t &s : table)
        if (s.used && sodium_memcmp(s.id, v.data(), SESSION_TOKEN_HEX) == 0) found = &s;
    if (found == nullptr) return nullptr;
    if (expired(*found, now)) {
        clear(*found);
        return nullptr;
    }
    found->last_seen = now;
    return found;
}

web_session_t *session_new(const char *user, double now) {
    web_session_t *s = take_slot(now);
    session_random_hex(s->id, SESSION_ID_BYTES);
    session_random_hex(s->csrf, SESSION_ID_BYTES);
    s->used = true;
    s->signed_in = true;
    snprintf(s->user, sizeof s->user, "%s", user);
    s->created = now;
    s->last_seen = now;
    return s;
}

void session_end(web_session_t *s) {
    if (s) clear(*s);
}

// With a null keep, every session ends.
void session_end_others(const web_session_t *keep) {
    for (web_session_t &s : table)
        if (&s != keep) clear(s);
}

// A null session gives the cookie that makes the browser drop its own. Max-Age follows the
// absolute limit; the idle limit is enforced only in session_find.
std::string session_cookie(const web_session_t *s) {
    char buf[192];
    const char *secure = secure_cookie ? "; Secure" : "";
    if (s == nullptr)
        snprintf(buf, sizeof buf, "%s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict%s", SESSION_COOKIE,
                 secure);
    else
        snprintf(buf, sizeof buf, "%s=%s; Path=/; Max-Age=%ld; HttpOnly; SameSite=Strict%s", SESSION_COOKIE,
                 s->id, static_cast<long>(limits.max_age_s), secure);
    return buf;
}

bool session_csrf_ok(const web_session_t *s, const char *token) {
    if (s == nullptr || token == nullptr || strlen(token) != SESSION_TOKEN_HEX) return false;
    return sodium_memcmp(s->csrf, token, SESSION_TOKEN_HEX) == 0;
}

std::string session_visitor_token(const std::string &client, double now) {
    // The fraction is dropped: at 1000.7 with visitor_s 600 the expiry is 1600.
    const auto expiry = static_cast<uint64_t>(now + limits.visitor_s);
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    visitor_mac(expiry, client, mac);
    char out[VISITOR_TOKEN_HEX + 1];
    snprintf(out, EXPIRY_HEX + 1, "%016llx", static_cast<unsigned long long>(expiry));
    // Starts on the terminator snprintf left after the 16 digits and overwrites it.
    sodium_bin2hex(out + EXPIRY_HEX, sizeof out - EXPIRY_HEX, mac, sizeof mac);
    return out;
}

// Nothing is recorded on success, so a token can be used repeatedly until it expires, but only
// from the client address it was hashed with.
bool session_visitor_ok(const std::string &client, const char *token, double now) {
    if (token == nullptr || strlen(token) != VISITOR_TOKEN_HEX) return false;
    uint64_t expiry = 0;
    for (size_t i = 0; i < EXPIRY_HEX; i++) {
        const char c = token[i];
        // Only lower-case digits pass, as session_visitor_token writes them.
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        // Each digit adds four bits ("1f" gives 1, then 31), so 16 digits exactly fill the 64.
        expiry = expiry << 4 | static_cast<unsigned>(d);
    }
    unsigned char want[crypto_auth_hmacsha256_BYTES], given[crypto_auth_hmacsha256_BYTES];
    size_t len = 0;
    if (sodium_hex2bin(given, sizeof given, token + EXPIRY_HEX, VISITOR_TOKEN_HEX - EXPIRY_HEX, nullptr, &len,
                       nullptr) != 0 ||
        len != sizeof given)
        return false;
    visitor_mac(expiry, client, want);
    return sodium_memcmp(want, given, sizeof want) == 0 && static_cast<double>(expiry) >= now;
}

// Visitor tokens outlive this, as their key is kept.
void session_reset(void) {
    for (web_session_t &s : table) clear(s);
}
