#include "web_session.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr int SESSION_SLOTS = 32;
// Of them at most this many signed in at once; a further sign-in takes the oldest one's place.
constexpr int SIGNED_IN_MAX = 8;

web_session_limits_t limits = {15 * 60.0, 12 * 3600.0, 10 * 60.0};
web_session_t table[SESSION_SLOTS];

bool expired(const web_session_t &s, double now) {
    if (now - s.created > limits.max_age_s) return true;
    return now - s.last_seen > (s.signed_in ? limits.idle_s : limits.visitor_s);
}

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
        if (item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=')
            return item.substr(name.size() + 1);
        pos = end;
    }
    return {};
}

// The slot a new visitor takes: a free or expired one, else the oldest visitor's, else (every
// slot signed in) the oldest of all.
web_session_t *take_slot(double now) {
    web_session_t *oldest_visitor = nullptr, *oldest = nullptr;
    for (web_session_t &s : table) {
        if (s.used && expired(s, now)) clear(s);
        if (!s.used) return &s;
        if (!s.signed_in && (!oldest_visitor || s.last_seen < oldest_visitor->last_seen)) oldest_visitor = &s;
        if (!oldest || s.last_seen < oldest->last_seen) oldest = &s;
    }
    web_session_t *t = oldest_visitor ? oldest_visitor : oldest;
    clear(*t);
    return t;
}

void fill(web_session_t &s, bool signed_in, const char *user, double now) {
    session_random_hex(s.id, SESSION_ID_BYTES);
    session_random_hex(s.csrf, SESSION_ID_BYTES);
    s.used = true;
    s.signed_in = signed_in;
    snprintf(s.user, sizeof s.user, "%s", user);
    s.created = now;
    s.last_seen = now;
}

}  // namespace

void session_configure(const web_session_limits_t &l) {
    limits = l;
}

const web_session_limits_t &session_limits(void) {
    return limits;
}

void session_random_hex(char *out, size_t bytes) {
    unsigned char raw[SESSION_ID_BYTES];
    if (bytes > sizeof raw) bytes = sizeof raw;
    randombytes_buf(raw, bytes);
    sodium_bin2hex(out, 2 * bytes + 1, raw, bytes);
    sodium_memzero(raw, sizeof raw);
}

web_session_t *session_find(const char *cookie_header, double now) {
    const std::string_view v = cookie_value(cookie_header);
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

web_session_t *session_new_visitor(double now) {
    web_session_t *s = take_slot(now);
    fill(*s, false, "", now);
    return s;
}

void session_sign_in(web_session_t *s, const char *user, double now) {
    int count = 0;
    web_session_t *oldest = nullptr;
    for (web_session_t &t : table) {
        if (&t == s || !t.used || !t.signed_in) continue;
        count++;
        if (!oldest || t.last_seen < oldest->last_seen) oldest = &t;
    }
    if (count >= SIGNED_IN_MAX) clear(*oldest);
    // A new identifier and token: one known before the sign-in is worth nothing after it.
    fill(*s, true, user, now);
}

void session_end(web_session_t *s) {
    if (s) clear(*s);
}

std::string session_cookie(const web_session_t *s) {
    char buf[160];
    if (s == nullptr)
        snprintf(buf, sizeof buf, "%s=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict", SESSION_COOKIE);
    else
        snprintf(buf, sizeof buf, "%s=%s; Path=/; Max-Age=%ld; HttpOnly; SameSite=Strict", SESSION_COOKIE,
                 s->id, static_cast<long>(limits.max_age_s));
    return buf;
}

bool session_csrf_ok(const web_session_t *s, const char *token) {
    if (s == nullptr || token == nullptr || strlen(token) != SESSION_TOKEN_HEX) return false;
    return sodium_memcmp(s->csrf, token, SESSION_TOKEN_HEX) == 0;
}

void session_reset(void) {
    for (web_session_t &s : table) clear(s);
}
