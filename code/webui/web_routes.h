#pragma once

// The table of what the server answers: method, path, who may ask, and the handler or the
// embedded file that answers.

#include <string_view>

#include "web_http.h"

enum class web_access : uint8_t {
    open,       // anyone (the sign-in page, the files of the pages, the session)
    visitor,    // anyone with the sign-in form's token or a session's (the sign-in itself)
    signed_in,  // a signed-in session; pages send others to the sign-in page
};

struct web_route_t {
    const char *method;
    const char *path;
    web_access access;
    void (*handler)(const web_request_t &req, web_reply_t &rep);  // or null: asset answers
    const char *asset;
    const char *help;
};

// The route of a method and path; path_known tells whether any method has that path.
const web_route_t *route_find(std::string_view method, std::string_view path, bool &path_known);
// Fills the reply with an embedded file.
bool route_asset(const char *name, web_reply_t &rep);
