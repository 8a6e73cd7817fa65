#pragma once

// Sessions of signed-in browsers: a random identifier in an HttpOnly, SameSite=Strict cookie,
// and a CSRF token of each session that every state-changing request carries in X-CSRF-Token.
// Nothing before the sign-in takes a place in the table: the sign-in form's token is
// stateless, a keyed hash of its expiry and the client's address under a key of this process.
// Sessions end when idle too long, at their age limit, at sign-out, when the admin password
// changes (all but the one that changed it), or when a further sign-in finds the table full and
// they are the least recently used.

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
    double idle_s;     // a session unused this long ends
    double max_age_s;  // and any session at this age
    double visitor_s;  // a sign-in form's token is good this long
};

void session_configure(const web_session_limits_t &limits);
const web_session_limits_t &session_limits(void);
// Whether the cookie is only for HTTPS (the server says so when it serves HTTPS).
void session_set_secure(bool secure);

// The live session the Cookie header names (its last use is now), or null.
web_session_t *session_find(const char *cookie_header, double now);
// A new signed-in session of user (never null: when the table is full the least recently used
// session's place is taken).
web_session_t *session_new(const char *user, double now);
void session_end(web_session_t *s);
// Ends every session but keep (which may be null).
void session_end_others(const web_session_t *keep);
// The Set-Cookie value that gives the browser the session, or (s null) that removes it.
std::string session_cookie(const web_session_t *s);
// Constant-time comparison of a request's token with the session's.
bool session_csrf_ok(const web_session_t *s, const char *token);

// The sign-in form's token for a client address, good for visitor_s from now.
std::string session_visitor_token(const std::string &client, double now);
// True for a token that session_visitor_token gave this client and that has not expired.
bool session_visitor_ok(const std::string &client, const char *token, double now);

// Random bytes as lowercase hex into out (2 * bytes + 1 characters).
void session_random_hex(char *out, size_t bytes);
// Clears the whole table (tests).
void session_reset(void);
