// boxweb: the box's web interface for technicians on its LAN. It serves the pages and meets
// boxd only through the exchange area; it reads the history files and writes no file of the box.

#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tls_cert.h"
#include "web_box.h"
#include "web_listen.h"
#include "web_options.h"
#include "web_server.h"
#include "web_session.h"
#include "web_signin.h"

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    web_options_t opts;
    if (const int status = options_parse(argc, argv, opts); status >= 0) return status;
    if (sodium_init() < 0) {
        fprintf(stderr, "boxweb: no random source\n");
        return 1;
    }

    std::string why;
    if (opts.fingerprint) {
        std::string cert;
        if (!tls_load_cert(opts.state_dir, cert, why)) {
            fprintf(stderr, "boxweb: %s\n", why.c_str());
            return 1;
        }
        printf("%s\n", tls_fingerprint(cert).c_str());
        return 0;
    }
    const int fd = listen_open(opts.listen, opts.port, why);
    const int redirect_fd =
        fd >= 0 && opts.redirect_port ? listen_open(opts.listen, opts.redirect_port, why) : -1;
    web_server_options_t server;
    // The certificate names the box by every address it answers on and by its host names.
    const auto names = [&opts] {
        std::vector<std::string> n = listen_addresses(opts.listen);
        n.insert(n.end(), opts.host_names.begin(), opts.host_names.end());
        return n;
    };
    std::vector<std::string> named = names();
    if (fd < 0 || (opts.redirect_port && redirect_fd < 0) || !listen_drop_privileges(why) ||
        !tls_state_dir(opts.state_dir, why) ||
        !tls_load_or_make(opts.state_dir, named, server.tls_key, server.tls_cert, why)) {
        fprintf(stderr, "boxweb: %s\n", why.c_str());
        return 1;
    }
    const std::string fingerprint = tls_fingerprint(server.tls_cert);
    const web_session_limits_t defaults = session_limits();
    session_configure({opts.session_idle_min * 60.0, defaults.max_age_s, defaults.visitor_s});
    box_configure(opts.area_timeout_s);
    box_set_reboot_flag(opts.reboot_flag);
    // The login data for the first sign-in; fetched at that sign-in instead if boxd is not up yet.
    if (!signin_fetch(why)) fprintf(stderr, "boxweb: no login data yet: %s\n", why.c_str());

    // The server's thread inherits the mask: the signals that end boxweb come to sigwait here.
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop, s);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    server.listen_fd = fd;
    server.redirect_fd = redirect_fd;
    server.https_port = opts.port;
    server.host_names = opts.host_names;
    server.connections = opts.connections;
    server.renew = [&opts, &named, &names](std::string &key, std::string &cert) {
        std::vector<std::string> now = names();
        if (now == named) return false;
        std::string why;
        if (!tls_load_or_make(opts.state_dir, now, key, cert, why)) {
            fprintf(stderr, "boxweb: %s\n", why.c_str());  // and again at the next look
            return false;
        }
        named = now;
        std::string list;
        for (const std::string &n : named) list += (list.empty() ? "" : ", ") + n;
        printf("boxweb: the certificate names %s; certificate SHA-256 %s\n",
               list.empty() ? "nothing" : list.c_str(), tls_fingerprint(cert).c_str());
        return true;
    };
    if (!server_start(server, why)) {
        fprintf(stderr, "boxweb: %s\n", why.c_str());
        return 1;
    }
    sodium_memzero(server.tls_key.data(), server.tls_key.size());  // the library holds its own copy
    printf("boxweb: listening on %s port %d (HTTPS", opts.listen.c_str(), opts.port);
    if (redirect_fd >= 0) printf(", port %d redirects to it", opts.redirect_port);
    printf("); certificate SHA-256 %s\n", fingerprint.c_str());
    int sig = 0;
    sigwait(&stop, &sig);
    server_stop();
    return 0;
}
