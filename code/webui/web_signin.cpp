#include "web_signin.h"

#include <sodium.h>

#include <cctype>
#include <cmath>
#include <cstring>

#include "md5.h"
#include "web_box.h"
#include "web_session.h"

namespace {

constexpr int CLIENTS_KEPT = 32;
constexpr double FIRST_WAIT_S = 1.0;  // after one failure; doubles with each further one
constexpr double MAX_WAIT_S = 30.0;
constexpr double FORGET_S = 15 * 60.0;  // a client's failures count this long
constexpr double WINDOW_S = 60.0;       // all clients together: at most WINDOW_FAILURES a minute
constexpr int WINDOW_FAILURES = 20;

struct client_t {
    char addr[64] = {};
    int failures = 0;
    double last = 0;
    double next_allowed = 0;
};

client_t clients[CLIENTS_KEPT];
double window_start = 0;
int window_failures = 0;

client_t *find(const std::string &addr, bool make, double now) {
    client_t *free_slot = nullptr, *oldest = nullptr;
    for (client_t &c : clients) {
        if (c.failures && now - c.last > FORGET_S) c = client_t{};
        if (c.failures && addr == c.addr) return &c;
        if (!c.failures && !free_slot) free_slot = &c;
        if (!oldest || c.last < oldest->last) oldest = &c;
    }
    if (!make) return nullptr;
    client_t *c = free_slot ? free_slot : oldest;
    *c = client_t{};
    snprintf(c->addr, sizeof c->addr, "%s", addr.c_str());
    return c;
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
    if (now - window_start >= WINDOW_S) {
        window_start = now;
        window_failures = 0;
    }
    double wait = window_failures >= WINDOW_FAILURES ? window_start + WINDOW_S - now : 0;
    if (const client_t *c = find(client, false, now)) wait = std::max(wait, c->next_allowed - now);
    return wait > 0 ? wait : 0;
}

void signin_failed(const std::string &client, double now) {
    client_t *c = find(client, true, now);
    c->failures++;
    c->last = now;
    c->next_allowed =
        now + std::min(MAX_WAIT_S, FIRST_WAIT_S * std::ldexp(1.0, std::min(c->failures - 1, 16)));
    window_failures++;
}

void signin_succeeded(const std::string &client, double now) {
    if (client_t *c = find(client, false, now)) *c = client_t{};
}

void signin_reset(void) {
    for (client_t &c : clients) c = client_t{};
    window_start = 0;
    window_failures = 0;
}

bool signin_matches(const intelligent_conf_t *a, const std::string &user, const std::string &password) {
    char typed_user[sizeof a->username], typed_digest[sizeof a->password], stored_digest[sizeof a->password];
    bool fits = fill(typed_user, user);
    char hex[MD5_HEX_LEN + 1];
    md5_text(password.data(), password.size(), hex);
    fill(typed_digest, hex);
    // The stored form is lowercase hex; a digest provisioned in capitals is the same digest.
    for (size_t i = 0; i < sizeof stored_digest; i++)
        stored_digest[i] = static_cast<char>(tolower(static_cast<unsigned char>(a->password[i])));
    const bool empty = a->password[0] == 0;
    // Both compared in full whatever the first gives: the time tells nothing of either.
    const int user_diff = sodium_memcmp(typed_user, a->username, sizeof typed_user);
    const int digest_diff = sodium_memcmp(typed_digest, stored_digest, sizeof typed_digest);
    sodium_memzero(hex, sizeof hex);
    sodium_memzero(typed_digest, sizeof typed_digest);
    sodium_memzero(stored_digest, sizeof stored_digest);
    return fits && !empty && user_diff == 0 && digest_diff == 0;
}

bool signin_attempt(const std::string &client, const std::string &user, const std::string &password,
                    int &status, std::string &why, double &retry_after) {
    const double now = web_now();
    retry_after = signin_wait(client, now);
    if (retry_after > 0) {
        status = HTTP_TOO_MANY;
        why = "too many failed sign-ins: try again in " +
              std::to_string(static_cast<int>(std::ceil(retry_after))) + " s";
        return false;
    }
    if (!box_request(WEB_GET_LOGIN, 0, why)) {
        status = HTTP_UNAVAILABLE;
        return false;
    }
    std::string attached;
    const bool ok = signin_matches(box_area(attached), user, password);
    box_scrub();
    if (!ok) {
        signin_failed(client, now);
        status = HTTP_UNAUTHORIZED;
        why = "wrong user name or password";
        return false;
    }
    signin_succeeded(client, now);
    return true;
}

void signin_session(const web_request_t &req, web_reply_t &rep) {
    web_session_t *s = req.session;
    if (s == nullptr) {
        s = session_new_visitor(web_now());
        rep.headers.emplace_back("Set-Cookie", session_cookie(s));
    }
    cJSON *o = cJSON_CreateObject();
    cJSON_AddBoolToObject(o, "signed_in", s->signed_in);
    cJSON_AddStringToObject(o, "user", s->user);
    cJSON_AddStringToObject(o, "csrf", s->csrf);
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
    session_sign_in(req.session, user.c_str(), web_now());
    rep.headers.emplace_back("Set-Cookie", session_cookie(req.session));
    cJSON *o = cJSON_CreateObject();
    cJSON_AddStringToObject(o, "user", req.session->user);
    cJSON_AddStringToObject(o, "csrf", req.session->csrf);
    web_reply_ok(rep, o);
}

void signout_post(const web_request_t &req, web_reply_t &rep) {
    session_end(req.session);
    rep.headers.emplace_back("Set-Cookie", session_cookie(nullptr));
    web_reply_ok(rep);
}
