#pragma once

// Sessions of the browsers: a random identifier in an HttpOnly, SameSite=Strict cookie, and a
// CSRF token of each session that every state-changing request carries in X-CSRF-Token. A
// visitor gets a session before signing in (its token guards the sign-in itself); signing in
// gives a new identifier. Sessions end when idle too long, at their age limit, at sign-out, or
// when the table is full and they are the oldest of their kind.

#include <cstdint>
#include <string>

constexpr size_t SESSION_ID_BYTES = 32;
constexpr size_t SESSION_TOKEN_HEX = 2 * SESSION_ID_BYTES;
constexpr const char *SESSION_COOKIE = "boxweb_session";

struct web_session_t {
    char id[SESSION_TOKEN_HEX + 1] = {};
    char csrf[SESSION_TOKEN_HEX + 1] = {};
    bool used = false;
    bool signed_in = false;
    char user[32] = {};
    double created = 0;
    double last_seen = 0;
};

struct web_session_limits_t {
    double idle_s;     // a signed-in session unused this long ends
    double max_age_s;  // and any session at this age
    double visitor_s;  // a session that never signed in ends after this
};

void session_configure(const web_session_limits_t &limits);
const web_session_limits_t &session_limits(void);

// The live session the Cookie header names (its last use is now), or null.
web_session_t *session_find(const char *cookie_header, double now);
// A fresh visitor session (never null: the oldest visitor's place is taken when full).
web_session_t *session_new_visitor(double now);
// Signs the session in as user under a new identifier and CSRF token.
void session_sign_in(web_session_t *s, const char *user, double now);
void session_end(web_session_t *s);
// The Set-Cookie value that gives the browser the session, or (s null) that removes it.
std::string session_cookie(const web_session_t *s);
// Constant-time comparison of a request's token with the session's.
bool session_csrf_ok(const web_session_t *s, const char *token);
// Random bytes as lowercase hex into out (2 * bytes + 1 characters).
void session_random_hex(char *out, size_t bytes);
// Clears the whole table (tests).
void session_reset(void);
