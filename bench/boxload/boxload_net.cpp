// The boxes' connects and their configuration request.
#include "boxload_net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

int box_connect(const boxload_opts_t &o, int k, uint16_t port, bool *bind_failed) {
    *bind_failed = true;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!o.sources.empty()) {
        // The port is chosen at connect, for the whole address pair: each source then has the
        // whole ephemeral range towards the one target.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        sockaddr_in src{};
        src.sin_family = AF_INET;
        src.sin_addr = o.sources[static_cast<size_t>(k) % o.sources.size()];
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof src) < 0) {
            const int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
    }
    *bind_failed = false;
    sockaddr_in dest = o.target;
    dest.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&dest), sizeof dest) < 0 && errno != EINPROGRESS) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

std::string box_config_request(const boxload_opts_t &o, const std::string &device) {
    char host[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &o.target.sin_addr, host, sizeof host);
    // The box's request line and host; the header lines it adds besides mean nothing to the server.
    return "GET /v1/configdv/getconfig/" + device + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}
