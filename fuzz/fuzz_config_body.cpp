// The HTTP response of the configuration fetch, through the fetch's own receive path: a
// server on the box's loopback answers the GET with the bytes and closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "conf_opt.h"
#include "socket_opt_config.h"
#include "socket_opt_frame.h"
#include "support.h"

namespace {

// Stays open from one input to the next; while it is -1, each input tries again to open it.
int listener = -1;

int listen_loopback(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(CLOUD_HTTP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
        perror("fuzz_config_body: listen on 127.0.0.1:8088");
        close(fd);
        return -1;
    }
    return fd;
}

void serve(const uint8_t *data, size_t size) {
    int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    char request[1024];
    pollfd p{c, POLLIN, 0};
    // Takes in the request, waiting at most one second, and ignores its text. Closing a TCP socket
    // with unread data can reset the connection and lose the response.
    if (poll(&p, 1, 1000) > 0) (void)!recv(c, request, sizeof request, 0);
    size_t done = 0;
    while (done < size) {
        // A send may take only part of the bytes, so done moves on by n. MSG_NOSIGNAL turns a
        // reader that has already closed into an error return, not a SIGPIPE that ends the
        // process.
        ssize_t n = send(c, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_init();
    if (listener < 0) {
        listener = listen_loopback();
        if (listener < 0) return 0;
        snprintf(conf_setting.server_ip, sizeof conf_setting.server_ip, "127.0.0.1");
    }
    // The fetch may connect before the thread reaches accept4, since the listening socket queues
    // it.
    std::thread server(serve, data, size);
    update_cloud_config();
    // The thread reads data, which is valid only until this function returns.
    server.join();
    return 0;
}
