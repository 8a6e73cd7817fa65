/*
 * Maps a request's method and path to a table entry and fills replies from the embedded files. An
 * entry has either a handler or an asset name, and the caller acts on whichever is set. The access
 * level is only carried in the entry: route_find does not look at the session, so the caller has
 * to enforce it before it runs the handler or sends the asset.
 */
#include "web_routes.h"

#include <cstring>

#include "web_assets.h"
#include "web_box.h"
#include "web_history.h"
#include "web_rows.h"
#include "web_serial.h"
#include "web_session.h"
#include "web_signin.h"

namespace {

void home(const web_request_t &req, web_reply_t &rep) {
    rep.status = HTTP_SEE_OTHER;
    rep.type = "text/plain";
    // The request's session may be null, so it is tested before signed_in is read.
    rep.headers.emplace_back("Location", req.session && req.session->signed_in ? "/status" : "/signin");
}

using web_access::open, web_access::visitor, web_access::signed_in;

// The page paths share page.html, so they differ here only in path and access level. A path that
// takes two methods has one entry for each, as /api/settings does.
constexpr web_route_t routes[] = {
    {"GET", "/", open, home, nullptr, "the status page, or the sign-in page"},
    {"GET", "/signin", open, nullptr, "page.html", "sign-in page"},
    {"GET", "/status", signed_in, nullptr, "page.html", "every query group, refreshed"},
    {"GET", "/settings", signed_in, nullptr, "page.html", "the settings rows"},
    {"GET", "/serial", signed_in, nullptr, "page.html", "the serial pass-through"},
    {"GET", "/history", signed_in, nullptr, "page.html", "the event history"},
    {"GET", "/system", signed_in, nullptr, "page.html", "breaker reset, reboot, sign-out"},
    {"GET", "/app.js", open, nullptr, "app.js", "the pages' script"},
    {"GET", "/style.css", open, nullptr, "style.css", "the pages' style"},
    {"GET", "/api/session", open, signin_session, nullptr, "the session and its CSRF token"},
    {"POST", "/api/signin", visitor, signin_post, nullptr, "{user, password}"},
    {"POST", "/api/signout", signed_in, signout_post, nullptr, "ends the session"},
    {"GET", "/api/status", signed_in, box_status, nullptr, "the query groups"},
    {"GET", "/api/settings", signed_in, rows_get, nullptr, "the settings rows with the box's values"},
    {"POST", "/api/settings", signed_in, rows_apply, nullptr, "{row, values}: apply and save"},
    {"GET", "/api/serial", signed_in, serial_get, nullptr, "?since=SEQ: port settings and received chunks"},
    {"POST", "/api/serial/port", signed_in, serial_port, nullptr, "{port, baud, databit, parity, stopbit}"},
    {"POST", "/api/serial/send", signed_in, serial_send, nullptr, "{hex}"},
    {"GET", "/api/history", signed_in, history_view, nullptr, "the history lines, newest first"},
    {"GET", "/api/history/file", signed_in, history_download, nullptr, "?file=history|history1: download"},
    {"POST", "/api/breaker-reset", signed_in, box_breaker_reset, nullptr, "the breaker's alarm reset"},
    {"POST", "/api/reboot", signed_in, box_reboot, nullptr, "prepare and restart the box"},
};

struct content_type_t {
    const char *suffix;
    const char *type;
};

constexpr content_type_t content_types[] = {
    {".html", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
};

}  // namespace

const web_route_t *route_find(std::string_view method, std::string_view path, bool &path_known) {
    path_known = false;
    for (const web_route_t &r : routes) {
        // Paths match exactly, so "/status/" is not "/status". The loop goes on after a match with
        // the wrong method: POST /api/settings passes the GET entry first and returns the next
        // one. POST /status ends with null and path_known true, which lets the caller tell a wrong
        // method from an unknown path.
        if (path != r.path) continue;
        path_known = true;
        // HEAD has no entries of its own and gets the route of GET.
        if (method == r.method || (method == "HEAD" && strcmp(r.method, "GET") == 0)) return &r;
    }
    return nullptr;
}

bool route_asset(const char *name, web_reply_t &rep) {
    for (size_t i = 0; i < web_asset_count; i++) {
        const web_asset_t &a = web_assets[i];
        if (strcmp(a.name, name) != 0) continue;
        rep.status = HTTP_OK;
        rep.type = "application/octet-stream";
        // The length test has to come first, because the subtraction in substr would wrap for a
        // name shorter than the suffix. For "app.js" the last three characters equal ".js"; a name
        // with no listed suffix keeps the octet-stream type.
        const std::string_view n = name;
        for (const content_type_t &t : content_types)
            if (n.size() > strlen(t.suffix) && n.substr(n.size() - strlen(t.suffix)) == t.suffix)
                rep.type = t.type;
        // The reply points at the embedded data and does not copy it.
        rep.fixed = a.data;
        rep.fixed_size = a.size;
        return true;
    }
    return false;
}
