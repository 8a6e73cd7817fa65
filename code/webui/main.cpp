// boxweb: the box's web interface for technicians on its LAN. It serves the pages and meets
// boxd only through the exchange area; it reads the history files and writes no file of the box.

#include <signal.h>
#include <sodium.h>

#include <cstdio>
#include <string>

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
    const int fd = listen_open(opts.listen, opts.port, why);
    if (fd < 0 || !listen_drop_privileges(why)) {
        fprintf(stderr, "boxweb: %s\n", why.c_str());
        return 1;
    }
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

    web_server_options_t server;
    server.listen_fd = fd;
    server.host_names = opts.host_names;
    server.connections = opts.connections;
    if (!server_start(server, why)) {
        fprintf(stderr, "boxweb: %s\n", why.c_str());
        return 1;
    }
    printf("boxweb: listening on %s port %d\n", opts.listen.c_str(), opts.port);
    int sig = 0;
    sigwait(&stop, &sig);
    server_stop();
    return 0;
}
