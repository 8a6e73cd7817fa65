#pragma once

// The HTTP server: libmicrohttpd driven by one thread of boxweb's own (every handler runs there,
// one request at a time, so the area sees one request at a time), bounded in connections,
// per-client connections (it accepts them itself, and idle ones give way: web_slots.h), time
// and request size. A connection that has not delivered a whole request within request_s of
// its start (or of its previous answer) is cut, however steadily it dribbles. TLS takes its
// key and certificate from renew when the box's names change. Before any handler runs it checks the Host (an
// address, or a name given in the options), the session, and for every POST the JSON type, the origin and the
// session's CSRF token; every answer carries the security headers (and over HTTPS, HSTS).

#include <functional>
#include <string>
#include <vector>

struct web_server_options_t {
    int listen_fd = -1;             // HTTPS when a key and certificate are given, else plain HTTP
    int redirect_fd = -1;           // plain HTTP that only sends browsers to HTTPS on https_port; -1: none
    std::string tls_key, tls_cert;  // PEM
    // Asked every few seconds in the server's thread: true with a new key and certificate to
    // serve from then on.
    std::function<bool(std::string &key, std::string &cert)> renew;
    int https_port = 443;
    std::vector<std::string> host_names;  // names the box is reached by, beside its addresses
    unsigned connections = 16;
    unsigned per_client = 4;
    unsigned timeout_s = 20;  // idle, while an answer is sent
    double request_s = 8;     // a whole request, from its connection's start or previous answer
};

struct MHD_Connection;
struct MHD_Response;

constexpr size_t WEB_BODY_MAX = 8 * 1024;
constexpr size_t WEB_CONNECTION_MEMORY = 32 * 1024;  // request line, headers and body buffer

// Starts the server's thread; false with why.
bool server_start(const web_server_options_t &opts, std::string &why);
void server_stop(void);
// The headers that every answer carries (and over HTTPS, HSTS), added to r.
void server_add_security_headers(MHD_Connection *c, MHD_Response *r);
