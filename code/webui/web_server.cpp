#include "web_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fd_guard.h"
#include "tls_cert.h"
#include "web_routes.h"
#include "web_session.h"
#include "web_signin.h"
#include "web_slots.h"

namespace {

// The page's scripts and styles are its own files; nothing inline, nothing from elsewhere.
constexpr const char *CSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

// Name and value of one fixed response header.
struct header_t {
    const char *name;
    const char *value;
};

// Added to every reply, whatever the route. no-store keeps browsers from showing settings out of
// their cache after a session has ended.
constexpr header_t security_headers[] = {
    {"Content-Security-Policy", CSP},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
    {"Referrer-Policy", "no-referrer"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Cache-Control", "no-store"},
};

constexpr int LOOP_WAKE_MS = 1000;  // the longest the loop sleeps
constexpr const char *PATH_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-";

// A connection, from its start to its end: when it must have delivered its request by, and
// what its slot is worth to another address (web_slots.h).
struct connection_t {
    int fd = -1;
    double deadline = 0;  // 0 while a request is answered
    size_t listener = 0;  // which of state.listeners accepted it
    std::string client;
    double since = 0;
    bool answered = false;  // between requests rather than half-way into its first
    bool cut = false;       // shut down for its deadline or for a newcomer; the library ends it
    bool started = false;   // the library has taken it on
};

constexpr int ACCEPTS_PER_TURN = 16;  // then the connections already in are served
constexpr double LISTEN_REST_S = 1.0;

constexpr const char *HSTS = "max-age=31536000";
constexpr double RENEW_CHECK_S = 2.0;

// A key and certificate as the TLS library serves them. One made afresh takes over at the
// next handshake; the ones before it stay until the end (a handshake may hold them, and the
// box's addresses change seldom).
struct identity_t {
    gnutls_pcert_st pcert{};
    gnutls_privkey_t key = nullptr;
    bool has_cert = false;
    ~identity_t() {
        if (has_cert) gnutls_pcert_deinit(&pcert);
        if (key) gnutls_privkey_deinit(key);
    }
};

struct server_state_t {
    web_server_options_t opts;
    bool tls = false;
    std::vector<MHD_Daemon *> daemons;  // the pages' first, then the redirect's
    std::vector<int> listeners;         // the listening socket of each daemon, accepted here
    std::vector<double> rest_until;     // a listener left out of the loop until then (0: none)
    connection_t *adding = nullptr;     // the connection being handed to the library
    std::vector<std::unique_ptr<identity_t>> identities;  // the last one is served
    double renew_at = 0;
    fd_guard epoll_fd;
    fd_guard stop_fd;
    std::thread loop;
    std::vector<connection_t *> connections;  // only the loop's thread touches them
};
server_state_t state;

// One connection's request while its body arrives.
struct pending_t {
    // Grows up to WEB_BODY_MAX; on_request tests the size before each append.
    std::string body;
    // Set once a reply has been given for this request, so that later calls only drain input.
    bool answered = false;
};

const char *header(MHD_Connection *c, const char *name) {
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

MHD_Result send_reply(MHD_Connection *c, const web_reply_t &rep) {
    MHD_Response *r = rep.fixed
                          ? MHD_create_response_from_buffer(rep.fixed_size, const_cast<void *>(rep.fixed),
                                                            MHD_RESPMEM_PERSISTENT)
                          : MHD_create_response_from_buffer(
                                rep.body.size(), const_cast<char *>(rep.body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", rep.type.c_str());
    server_add_security_headers(c, r);
    for (const auto &[name, value] : rep.headers) MHD_add_response_header(r, name.c_str(), value.c_str());
    const MHD_Result ret = MHD_queue_response(c, static_cast<unsigned>(rep.status), r);
    MHD_destroy_response(r);
    return ret;
}

MHD_Result send_error(MHD_Connection *c, int status, const std::string &text) {
    web_reply_t rep;
    web_reply_error(rep, status, text);
    return send_reply(c, rep);
}

// The Host header without its port: an IPv4 or bracketed IPv6 address, or a configured name.
bool host_ok(const char *host) {
    // A foreign name that resolves to the box is refused here, which keeps a page loaded under
    // that name from talking to it. "box1:8080" is cut to "box1" and compared with the configured
    // names, ignoring case; the port plays no part.
    if (host == nullptr || *host == 0) return false;
    std::string h = host;
    if (h[0] == '[') return h.find(']') != std::string::npos;
    const size_t colon = h.rfind(':');
    if (colon != std::string::npos) h.resize(colon);
    in_addr a;
    if (inet_pton(AF_INET, h.c_str(), &a) == 1) return true;
    for (const std::string &n : state.opts.host_names)
        if (strcasecmp(n.c_str(), h.c_str()) == 0) return true;
    return false;
}

// A state-changing request comes from the page itself: JSON, from the page's origin, with the
// session's token.
int post_refusal(MHD_Connection *c, const web_request_t &req, web_access access, std::string &why) {
    const char *type = header(c, "Content-Type");
    if (type == nullptr || strncasecmp(type, "application/json", strlen("application/json")) != 0) {
        why = "a JSON body is expected";
        return HTTP_UNSUPPORTED_TYPE;
    }
    const char *origin = header(c, "Origin");
    const char *host = header(c, "Host");
    const char *scheme = state.tls ? "https://" : "http://";
    if (origin != nullptr && std::string(origin) != scheme + std::string(host ? host : "")) {
        why = "a request from another site";
        return HTTP_FORBIDDEN;
    }
    const char *site = header(c, "Sec-Fetch-Site");
    if (site != nullptr && strcmp(site, "same-origin") != 0 && strcmp(site, "none") != 0) {
        why = "a request from another site";
        return HTTP_FORBIDDEN;
    }
    const char *token = header(c, "X-CSRF-Token");
    const bool token_ok = session_csrf_ok(req.session, token) ||
                          (access == web_access::visitor && session_visitor_ok(req.client, token, web_now()));
    if (!token_ok) {
        why = "the request lacks the page's token: reload the page";
        return HTTP_FORBIDDEN;
    }
    return 0;
}

connection_t *connection_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci ? static_cast<connection_t *>(ci->socket_context) : nullptr;
}

MHD_Result add_query(void *cls, MHD_ValueKind, const char *key, const char *value) {
    auto *q = static_cast<std::map<std::string, std::string> *>(cls);
    // Keeps at most 8 parameters. Below that limit a repeated key takes its last value, and a key
    // without a value is stored as empty text.
    if (key && q->size() < 8) (*q)[key] = value ? value : "";
    return MHD_YES;
}

std::string address_text(const sockaddr *sa) {
    char buf[INET6_ADDRSTRLEN] = "?";
    if (sa && sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa && sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

std::string client_address(MHD_Connection *c) {
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return address_text(ci ? ci->client_addr : nullptr);
}

MHD_Result answer(MHD_Connection *c, const char *url, const char *method, const std::string &body) {
    if (!host_ok(header(c, "Host"))) return send_error(c, HTTP_MISDIRECTED, "unknown host name");
    bool path_known = false;
    const web_route_t *route = route_find(method, url, path_known);
    if (route == nullptr)
        return send_error(c, path_known ? HTTP_METHOD_NOT_ALLOWED : HTTP_NOT_FOUND,
                          path_known ? "method not allowed" : "not found");

    web_request_t req;
    req.method = method;
    req.path = url;
    req.body = body;
    req.client = client_address(c);
    req.session = session_find(header(c, "Cookie"), web_now());
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, add_query, &req.query);

    web_reply_t rep;
    const bool signed_in = req.session && req.session->signed_in;
    if (route->access == web_access::signed_in && !signed_in) {
        if (route->asset) {
            rep.status = HTTP_SEE_OTHER;
            rep.type = "text/plain";
            rep.headers.emplace_back("Location", "/signin");
            return send_reply(c, rep);
        }
        return send_error(c, HTTP_UNAUTHORIZED, "sign in first");
    }
    if (strcmp(route->method, "POST") == 0) {
        std::string why;
        if (const int status = post_refusal(c, req, route->access, why)) return send_error(c, status, why);
    }
    if (route->handler)
        route->handler(req, rep);
    else if (!route_asset(route->asset, rep))
        web_reply_error(rep, HTTP_NOT_FOUND, "not found");
    return send_reply(c, rep);
}

MHD_Result on_request(void *, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *upload_data, size_t *upload_size, void **con_cls) {
    auto *p = static_cast<pending_t *>(*con_cls);
    if (p == nullptr) {
        if (strcmp(method, "GET") != 0 && strcmp(method, "HEAD") != 0 && strcmp(method, "POST") != 0)
            return send_error(c, HTTP_METHOD_NOT_ALLOWED, "method not allowed");
        const char *length = header(c, "Content-Length");
        if (length && strtoull(length, nullptr, 10) > WEB_BODY_MAX)
            return send_error(c, HTTP_PAYLOAD_TOO_LARGE, "request too large");
        *con_cls = new pending_t;
        return MHD_YES;
    }
    if (p->answered) {
        *upload_size = 0;  // the rest of a body already refused is dropped
        return MHD_YES;
    }
    if (*upload_size != 0) {
        if (p->body.size() + *upload_size > WEB_BODY_MAX) {
            p->answered = true;
            *upload_size = 0;
            return send_error(c, HTTP_PAYLOAD_TOO_LARGE, "request too large");
        }
        p->body.append(upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    p->answered = true;
    if (connection_t *k = connection_of(c)) k->deadline = 0;
    return answer(c, url, method, p->body);
}

void on_completed(void *, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode) {
    delete static_cast<pending_t *>(*con_cls);
    *con_cls = nullptr;
    // The next request on the connection has as long as the first.
    if (connection_t *k = connection_of(c); k && !k->cut) {
        k->deadline = web_now() + state.opts.request_s;
        k->answered = true;
    }
}

void on_connection(void *, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode toe) {
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
        connection_t *k = state.adding;
        const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (k == nullptr || ci == nullptr || ci->connect_fd != k->fd) {
            // Not one accepted here: bounded by the library alone.
            k = new connection_t;
            k->fd = ci ? ci->connect_fd : -1;
            k->deadline = k->since = web_now();
            k->deadline += state.opts.request_s;
            k->client = client_address(c);
            state.connections.push_back(k);
        }
        k->started = true;
        *socket_context = k;
        return;
    }
    auto *k = static_cast<connection_t *>(*socket_context);
    std::erase(state.connections, k);
    delete k;
    *socket_context = nullptr;
}

gnutls_datum_t datum(const std::string &text) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())),
            static_cast<unsigned>(text.size())};
}

bool identity_add(const std::string &key_pem, const std::string &cert_pem) {
    auto id = std::make_unique<identity_t>();
    const gnutls_datum_t k = datum(key_pem), c = datum(cert_pem);
    id->has_cert = gnutls_pcert_import_x509_raw(&id->pcert, &c, GNUTLS_X509_FMT_PEM, 0) == 0;
    if (!id->has_cert || gnutls_privkey_init(&id->key) != 0 ||
        gnutls_privkey_import_x509_raw(id->key, &k, GNUTLS_X509_FMT_PEM, nullptr, 0) != 0)
        return false;
    state.identities.push_back(std::move(id));
    return true;
}

int serve_identity(gnutls_session_t, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *, int,
                   gnutls_pcert_st **pcert, unsigned *pcert_length, gnutls_privkey_t *key) {
    if (state.identities.empty()) return -1;
    identity_t *id = state.identities.back().get();
    *pcert = &id->pcert;
    *pcert_length = 1;
    *key = id->key;
    return 0;
}

void renew_identity(double now) {
    if (!state.tls || !state.opts.renew || now < state.renew_at) return;
    state.renew_at = now + RENEW_CHECK_S;
    std::string key, cert;
    if (state.opts.renew(key, cert) && !identity_add(key, cert))
        fprintf(stderr, "boxweb: the new certificate could not be taken on\n");
    sodium_memzero(key.data(), key.size());
}

bool watch(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(state.epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) == 0;
}

// The library then sees the connection end and closes it itself (the descriptor stays its own).
void cut(connection_t *k) {
    shutdown(k->fd, SHUT_RDWR);
    k->cut = true;
}

// Takes the new connections of listener i, each into a slot of its own or in place of one
// that gives way (web_slots.h), or closes them.
void accept_new(size_t i) {
    for (int n = 0; n < ACCEPTS_PER_TURN; n++) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd = accept4(state.listeners[i], reinterpret_cast<sockaddr *>(&sa), &len,
                               SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors or memory: the socket stays readable, so the listener rests
            // instead of waking the loop at once again.
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED && state.rest_until[i] == 0) {
                fprintf(stderr, "boxweb: cannot accept a connection: %s; new ones wait a second\n",
                        strerror(errno));
                epoll_ctl(state.epoll_fd.get(), EPOLL_CTL_DEL, state.listeners[i], nullptr);
                state.rest_until[i] = web_now() + LISTEN_REST_S;
            }
            return;
        }
        const double now = web_now();
        const std::string client = address_text(reinterpret_cast<sockaddr *>(&sa));
        std::vector<web_slot_t> held;
        std::vector<connection_t *> holders;
        std::map<std::string, bool> failing;  // one look into the sign-in table per address
        const auto failed = [&](const std::string &a) {
            const auto [at, fresh] = failing.try_emplace(a, false);
            if (fresh) at->second = signin_has_failed(a, now);
            return at->second;
        };
        for (connection_t *k : state.connections)
            if (k->listener == i && !k->cut) {
                held.push_back({k->client, k->since, k->deadline == 0, k->answered, failed(k->client)});
                holders.push_back(k);
            }
        const int choice =
            slot_choose(held, client, failed(client), state.opts.connections, state.opts.per_client, now);
        if (choice == SLOT_REFUSE) {
            close(fd);
            continue;
        }
        if (choice >= 0) cut(holders[static_cast<size_t>(choice)]);
        auto *k = new connection_t;
        k->fd = fd;
        k->deadline = now + state.opts.request_s;
        k->listener = i;
        k->client = client;
        k->since = now;
        state.connections.push_back(k);
        state.adding = k;
        // The library closes the descriptor if it cannot take it.
        const MHD_Result added =
            MHD_add_connection(state.daemons[i], fd, reinterpret_cast<sockaddr *>(&sa), len);
        state.adding = nullptr;
        if (added != MHD_YES && !k->started) {
            std::erase(state.connections, k);
            delete k;
        }
    }
}

// Cuts the connections past their deadline: the library then sees them end and closes them
// itself (the descriptor stays its own). The milliseconds to the next deadline, at most
// LOOP_WAKE_MS.
int cut_overdue(double now) {
    double next = LOOP_WAKE_MS / 1000.0;
    for (connection_t *k : state.connections) {
        if (k->deadline == 0 || k->cut || k->fd < 0) continue;
        if (k->deadline <= now) {
            cut(k);
        } else {
            next = std::min(next, k->deadline - now);
        }
    }
    return static_cast<int>(std::ceil(next * 1000));
}

void run_loop() {
    int wait_ms = 0;
    for (;;) {
        for (MHD_Daemon *d : state.daemons) {
            MHD_UNSIGNED_LONG_LONG mhd_ms = 0;
            if (MHD_get_timeout(d, &mhd_ms) == MHD_YES)
                wait_ms = std::min(wait_ms,
                                   static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(mhd_ms, LOOP_WAKE_MS)));
        }
        epoll_event ev[5];
        const int n = epoll_wait(state.epoll_fd.get(), ev, 5, wait_ms);
        for (int i = 0; i < n; i++) {
            if (ev[i].data.fd == state.stop_fd.get()) return;
            for (size_t l = 0; l < state.listeners.size(); l++)
                if (ev[i].data.fd == state.listeners[l]) accept_new(l);
        }
        for (MHD_Daemon *d : state.daemons) MHD_run(d);
        wait_ms = cut_overdue(web_now());
        for (size_t l = 0; l < state.listeners.size(); l++)
            if (state.rest_until[l] != 0 && web_now() >= state.rest_until[l] && watch(state.listeners[l]))
                state.rest_until[l] = 0;
        renew_identity(web_now());
    }
}

// Port 80: every request is sent to the same path over HTTPS (a path of other characters
// than a page's to the home page).
MHD_Result on_redirect(void *, MHD_Connection *c, const char *url, const char *, const char *, const char *,
                       size_t *upload_size, void **con_cls) {
    if (*con_cls == nullptr) {
        *con_cls = new pending_t;  // on_completed ends it, as for the pages
        return MHD_YES;
    }
    if (*upload_size != 0) {
        *upload_size = 0;  // a body is not looked at
        return MHD_YES;
    }
    if (connection_t *k = connection_of(c)) k->deadline = 0;
    const char *host = header(c, "Host");
    if (!host_ok(host)) return send_error(c, HTTP_MISDIRECTED, "unknown host name");
    std::string h = host;
    h.resize(h[0] == '[' ? h.find(']') + 1 : std::min(h.size(), h.find(':')));
    if (state.opts.https_port != 443) h += ":" + std::to_string(state.opts.https_port);
    const std::string path = url;
    const bool plain = path.find_first_not_of(PATH_CHARS) == std::string::npos && path[0] == '/';
    web_reply_t rep;
    web_reply_error(rep, HTTP_MOVED_PERMANENTLY, "this interface is served over HTTPS");
    rep.headers.emplace_back("Location", "https://" + h + (plain ? path : "/"));
    return send_reply(c, rep);
}

// The daemon takes the connections accept_new hands it; the slots are bounded there, and the
// library's own bound leaves room for those cut but not yet closed.
MHD_Daemon *start_daemon(bool tls, MHD_AccessHandlerCallback handler) {
    const web_server_options_t &o = state.opts;
    const unsigned flags =
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ERROR_LOG | (tls ? MHD_USE_TLS : 0);
    // The TLS options must not be given at all to a plain daemon: MHD_OPTION_END cuts the list there.
    return MHD_start_daemon(flags, 0, nullptr, nullptr, handler, nullptr, MHD_OPTION_CONNECTION_LIMIT,
                            2 * o.connections + ACCEPTS_PER_TURN, MHD_OPTION_CONNECTION_TIMEOUT, o.timeout_s,
                            MHD_OPTION_CONNECTION_MEMORY_LIMIT, WEB_CONNECTION_MEMORY,
                            MHD_OPTION_STRICT_FOR_CLIENT, 1, MHD_OPTION_NOTIFY_COMPLETED, on_completed,
                            nullptr, MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
                            tls ? MHD_OPTION_HTTPS_CERT_CALLBACK : MHD_OPTION_END, serve_identity,
                            MHD_OPTION_HTTPS_PRIORITIES, TLS_PRIORITIES, MHD_OPTION_END);
}

}  // namespace

void server_add_security_headers(MHD_Connection *c, MHD_Response *r) {
    for (const header_t &h : security_headers) MHD_add_response_header(r, h.name, h.value);
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_DAEMON);
    if (state.tls && ci && !state.daemons.empty() && ci->daemon == state.daemons.front())
        MHD_add_response_header(r, "Strict-Transport-Security", HSTS);
}

bool server_start(const web_server_options_t &opts, std::string &why) {
    state.opts = opts;
    state.tls = !opts.tls_key.empty() && !opts.tls_cert.empty();
    session_set_secure(state.tls);
    why = "the HTTP server did not start";
    state.epoll_fd.reset(epoll_create1(EPOLL_CLOEXEC));
    state.stop_fd.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state.epoll_fd.ok() || !state.stop_fd.ok() || !watch(state.stop_fd.get())) return false;
    if (state.tls && !identity_add(opts.tls_key, opts.tls_cert)) {
        why = "the TLS key or certificate cannot be taken on";
        return false;
    }
    struct {
        int fd;
        bool tls;
        MHD_AccessHandlerCallback handler;
    } const wanted[] = {{opts.listen_fd, state.tls, on_request}, {opts.redirect_fd, false, on_redirect}};
    for (const auto &w : wanted) {
        if (w.fd < 0) continue;
        MHD_Daemon *d = start_daemon(w.tls, w.handler);
        if (d != nullptr) {
            state.daemons.push_back(d);
            state.listeners.push_back(w.fd);
            state.rest_until.push_back(0);
        }
        const MHD_DaemonInfo *di = d ? MHD_get_daemon_info(d, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
        const int flags = fcntl(w.fd, F_GETFL);
        if (di == nullptr || !watch(di->epoll_fd) || flags < 0 ||
            fcntl(w.fd, F_SETFL, flags | O_NONBLOCK) != 0 || !watch(w.fd)) {
            for (MHD_Daemon *x : state.daemons) MHD_stop_daemon(x);
            state.daemons.clear();
            state.listeners.clear();
            state.rest_until.clear();
            return false;
        }
    }
    // The key is held as the TLS library's own.
    sodium_memzero(state.opts.tls_key.data(), state.opts.tls_key.size());
    why.clear();
    state.loop = std::thread(run_loop);
    return true;
}

void server_stop(void) {
    if (state.daemons.empty()) return;
    const uint64_t one = 1;
    if (write(state.stop_fd.get(), &one, sizeof one) < 0) perror("boxweb: stop");
    state.loop.join();
    for (MHD_Daemon *d : state.daemons) MHD_stop_daemon(d);
    state.daemons.clear();
    for (int fd : state.listeners) close(fd);
    state.listeners.clear();
    state.rest_until.clear();
    state.identities.clear();
}
