#pragma once

// One request as the handlers see it, and the reply they fill; the server (web_server.cpp)
// turns the reply into the HTTP response with the headers every answer carries.

#include <cjson/cJSON.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mono_clock.h"

struct web_session_t;

struct web_request_t {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
    std::string client;                // the peer's address, for the sign-in throttle
    web_session_t *session = nullptr;  // the request's session, if its cookie names a live one
};

struct web_reply_t {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    const void *fixed = nullptr;  // a body that lives for the whole run (an asset), else body
    size_t fixed_size = 0;
    std::vector<std::pair<std::string, std::string>> headers;
};

constexpr int HTTP_OK = 200;
constexpr int HTTP_MOVED_PERMANENTLY = 301;
constexpr int HTTP_SEE_OTHER = 303;
constexpr int HTTP_BAD_REQUEST = 400;
constexpr int HTTP_UNAUTHORIZED = 401;
constexpr int HTTP_FORBIDDEN = 403;
constexpr int HTTP_NOT_FOUND = 404;
constexpr int HTTP_METHOD_NOT_ALLOWED = 405;
constexpr int HTTP_PAYLOAD_TOO_LARGE = 413;
constexpr int HTTP_UNSUPPORTED_TYPE = 415;
constexpr int HTTP_MISDIRECTED = 421;
constexpr int HTTP_TOO_MANY = 429;
constexpr int HTTP_UNAVAILABLE = 503;

// The JSON document as the reply's body (json is deleted).
void web_reply_json(web_reply_t &rep, int status, cJSON *json);
// {"error": text} with the status.
void web_reply_error(web_reply_t &rep, int status, const std::string &text);
// {"ok": true, ...fields of extra} (extra may be null).
void web_reply_ok(web_reply_t &rep, cJSON *extra = nullptr);

// The body as a JSON object, or null (the caller answers 400).
cJSON *web_body_object(const web_request_t &req);
// A member of a request object as text: strings as they are, numbers in decimal, true/false
// as 1/0; def when missing or of another type.
std::string web_member_text(const cJSON *obj, const char *name, const std::string &def = "");

// A text of the area for the page: bytes that are not printable ASCII become U+FFFD, so the
// JSON is always valid UTF-8.
std::string web_display_text(const std::string &raw);

// Seconds of the shared monotonic clock, by the name boxweb's modules call it.
inline double web_now(void) {
    return mono_sec();
}
