#include "web_signin.h"

#include <sodium.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "md5.h"
#include "web_box.h"
#include "web_session.h"

namespace {

// Twice the addresses of a /24: on a LAN, every address that fails has a place of its own.
constexpr int CLIENTS_KEPT = 512;
constexpr double FIRST_WAIT_S = 1.0;  // after a second failure (a first is a typo); doubles after
constexpr double MAX_WAIT_S = 30.0;
constexpr double FORGET_S = 15 * 60.0;  // a client's failures count this long
// The addresses that have failed, all together: a bucket of FAILURES_AT_ONCE failures refilled
// at FAILURES_PER_MINUTE, so at most 200 in any minute. An address that has not failed is never
// held back by it: its first attempt only makes it one of them.
constexpr double FAILURES_AT_ONCE = 100;
constexpr double FAILURES_PER_MINUTE = 100;

struct client_t {
    char addr[64] = {};
    int failures = 0;
    double last = 0;
    double next_allowed = 0;
};

client_t clients[CLIENTS_KEPT];
// The addresses that failed while every place held an address still counted: one client for
// them all, and for every address not in the table until a place is free again, so that no
// address gets a fresh start by crowding out the others.
client_t overflow;
double bucket = FAILURES_AT_ONCE;
double bucket_at = 0;

// The box's user name and digest as boxd last handed them over: a typed password is compared
// with these, so that boxd is asked (and records a sign-in) only for the right password.
struct held_login_t {
    bool held = false;
    unsigned attachment = 0;  // the segment they came through
    char user[sizeof intelligent_conf_t::username] = {};
    char digest[sizeof intelligent_conf_t::password] = {};
};
held_login_t login;

// The client's record (the overflow's while the table is full), or null for an address that
// has not failed.
client_t *find(const std::string &addr, bool make, double now) {
    client_t *free_slot = nullptr;
    if (overflow.failures && now - overflow.last > FORGET_S) overflow = client_t{};
    for (client_t &c : clients) {
        if (c.failures && now - c.last > FORGET_S) c = client_t{};
        if (c.failures && addr == c.addr) return &c;
        if (!c.failures && !free_slot) free_slot = &c;
    }
    if (free_slot == nullptr) return &overflow;
    if (!make) return nullptr;
    *free_slot = client_t{};
    snprintf(free_slot->addr, sizeof free_slot->addr, "%s", addr.c_str());
    return free_slot;
}

void refill(double now) {
    bucket = std::min(FAILURES_AT_ONCE, bucket + std::max(0.0, now - bucket_at) * FAILURES_PER_MINUTE / 60.0);
    bucket_at = now;
}

// A text into a zero-filled field of the area's width (longer texts cannot match: cut, flagged).
template <size_t N>
bool fill(char (&out)[N], const std::string &text) {
    memset(out, 0, N);
    memcpy(out, text.data(), std::min(text.size(), N - 1));
    return text.size() < N;
}

}  // namespace

double signin_wait(const std::string &client, double now) {
    refill(now);
    const client_t *c = find(client, false, now);
    if (c == nullptr) return 0;
    double wait = c->next_allowed - now;
    if (bucket < 1) wait = std::max(wait, (1 - bucket) * 60.0 / FAILURES_PER_MINUTE);
    return wait > 0 ? wait : 0;
}

void signin_failed(const std::string &client, double now) {
    refill(now);
    client_t *c = find(client, true, now);
    // A first failure is free of the bucket too: it is what makes an address one that failed.
    if (c->failures || c == &overflow) bucket = std::max(0.0, bucket - 1);
    c->failures++;
    c->last = now;
    c->next_allowed =
        c->failures < 2
            ? now
            : now + std::min(MAX_WAIT_S, FIRST_WAIT_S * std::ldexp(1.0, std::min(c->failures - 2, 16)));
}

void signin_succeeded(const std::string &client, double now) {
    client_t *c = find(client, false, now);
    if (c != nullptr && c != &overflow) *c = client_t{};
}

bool signin_has_failed(const std::string &client, double now) {
    return find(client, false, now) != nullptr;
}

void signin_reset(void) {
    for (client_t &c : clients) c = client_t{};
    overflow = client_t{};
    bucket = FAILURES_AT_ONCE;
    bucket_at = 0;
}

namespace {

bool matches(const char (&box_user)[sizeof intelligent_conf_t::username],
             const char (&box_digest)[sizeof intelligent_conf_t::password], const std::string &user,
             const std::string &password) {
    char typed_user[sizeof box_user], typed_digest[sizeof box_digest], stored_digest[sizeof box_digest];
    bool fits = fill(typed_user, user);
    char hex[MD5_HEX_LEN + 1];
    md5_text(password.data(), password.size(), hex);
    fill(typed_digest, hex);
    // The stored form is lowercase hex; a digest provisioned in capitals is the same digest.
    for (size_t i = 0; i < sizeof stored_digest; i++)
        stored_digest[i] = static_cast<char>(tolower(static_cast<unsigned char>(box_digest[i])));
    const bool empty = box_digest[0] == 0;
    // Both compared in full whatever the first gives: the time tells nothing of either.
    const int user_diff = sodium_memcmp(typed_user, box_user, sizeof typed_user);
    const int digest_diff = sodium_memcmp(typed_digest, stored_digest, sizeof typed_digest);
    sodium_memzero(hex, sizeof hex);
    sodium_memzero(typed_digest, sizeof typed_digest);
    sodium_memzero(stored_digest, sizeof stored_digest);
    return fits && !empty && user_diff == 0 && digest_diff == 0;
}

bool login_current(void) {
    return login.held && login.attachment == box_attachments();
}

}  // namespace

bool signin_matches(const intelligent_conf_t *a, const std::string &user, const std::string &password) {
    return matches(a->username, a->password, user, password);
}

bool signin_fetch(std::string &why) {
    sodium_memzero(&login, sizeof login);
    login = held_login_t{};
    if (!box_request(WEB_GET_LOGIN, 0, why)) return false;
    std::string attached;
    const intelligent_conf_t *a = box_area(attached);
    memcpy(login.user, a->username, sizeof login.user);
    memcpy(login.digest, a->password, sizeof login.digest);
    box_scrub();
    login.held = true;
    login.attachment = box_attachments();
    return true;
}

void signin_password_changed(const web_session_t *keep) {
    session_end_others(keep);
    std::string why;
    if (!signin_fetch(why))
        fprintf(stderr, "boxweb: the new login data could not be fetched: %s\n", why.c_str());
}

bool signin_attempt(const std::string &client, const std::string &user, const std::string &password,
                    int &status, std::string &why, double &retry_after) {
    const double now = web_now();
    why.clear();
    retry_after = signin_wait(client, now);
    if (retry_after > 0) {
        status = HTTP_TOO_MANY;
        why = "too many failed sign-ins: try again in " +
              std::to_string(static_cast<int>(std::ceil(retry_after))) + " s";
        return false;
    }
    if (!login_current() && !signin_fetch(why)) {
        status = HTTP_UNAVAILABLE;
        return false;
    }
    // Only a password that matches what boxweb holds makes boxd hand its login data over again
    // (which it records as a sign-in); its fresh copy has the last word.
    const bool ok = matches(login.user, login.digest, user, password) && signin_fetch(why) &&
                    matches(login.user, login.digest, user, password);
    if (!ok && !why.empty()) {
        status = HTTP_UNAVAILABLE;
        return false;
    }
    if (!ok) {
        signin_failed(client, now);
        fprintf(stderr, "boxweb: failed sign-in from %s\n", client.c_str());
        status = HTTP_UNAUTHORIZED;
        why = "wrong user name or password";
        return false;
    }
    signin_succeeded(client, now);
    return true;
}

void signin_session(const web_request_t &req, web_reply_t &rep) {
    const web_session_t *s = req.session;
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "signed_in", s != nullptr);
    cJSON_AddStringToObject(o, "user", s ? s->user : "");
    cJSON_AddStringToObject(
        o, "csrf", s ? std::string(s->csrf).c_str() : session_visitor_token(req.client, web_now()).c_str());
    web_reply_json(rep, HTTP_OK, o);
}

void signin_post(const web_request_t &req, web_reply_t &rep) {
    cJSON *body = web_body_object(req);
    if (body == nullptr) return web_reply_error(rep, HTTP_BAD_REQUEST, "a JSON object is expected");
    const std::string user = web_member_text(body, "user");
    std::string password = web_member_text(body, "password");
    cJSON_Delete(body);
    int status = 0;
    std::string why;
    double retry_after = 0;
    const bool ok = signin_attempt(req.client, user, password, status, why, retry_after);
    sodium_memzero(password.data(), password.size());
    if (!ok) {
        cJSON *o = cJSON_CreateObject();
        cJSON_AddStringToObject(o, "error", why.c_str());
        if (status == HTTP_TOO_MANY) {
            const long secs = static_cast<long>(std::ceil(retry_after));
            cJSON_AddNumberToObject(o, "retry_after", static_cast<double>(secs));
            rep.headers.emplace_back("Retry-After", std::to_string(secs));
        }
        return web_reply_json(rep, status, o);
    }
    // A new identifier and token: one known before the sign-in is worth nothing after it.
    session_end(req.session);
    const web_session_t *s = session_new(user.c_str(), web_now());
    rep.headers.emplace_back("Set-Cookie", session_cookie(s));
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "user", s->user);
    cJSON_AddStringToObject(o, "csrf", s->csrf);
    web_reply_ok(rep, o);
}

void signout_post(const web_request_t &req, web_reply_t &rep) {
    session_end(req.session);
    rep.headers.emplace_back("Set-Cookie", session_cookie(nullptr));
    web_reply_ok(rep);
}
