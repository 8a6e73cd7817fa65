// A plain loopback TCP exchange of cloud frames: one thread sends COUNT copies of a frame, one
// send() per frame; the other reads each frame as the cloud link does (exactly the 16-byte
// header, then exactly the announced payload). The yardstick of the outbound frame rate.
//
//   tcp_frames COUNT MSG_ID PAYLOAD
//
// Prints "frames=N seconds=S rate=R" (R frames per second, first send to last frame read).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cloud_frame.h"

namespace {

double now(void) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: tcp_frames COUNT MSG_ID PAYLOAD\n");
        return 2;
    }
    long count = atol(argv[1]);
    std::vector<char> frame = cloud_frame(static_cast<uint32_t>(atol(argv[2])), argv[3]);

    int lsock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof(addr);
    if (lsock < 0 || bind(lsock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen(lsock, 1) < 0 || getsockname(lsock, reinterpret_cast<sockaddr *>(&addr), &alen) < 0) {
        perror("listen");
        return 1;
    }
    int out = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (out < 0 || connect(out, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        perror("connect");
        return 1;
    }
    int in = accept(lsock, nullptr, nullptr);
    close(lsock);
    if (in < 0) {
        perror("accept");
        return 1;
    }

    long received = 0;
    double t_end = 0;
    std::thread reader([&] {
        char head[16];
        std::vector<char> payload(frame.size());
        while (received < count && recv_exact(in, head, sizeof(head))) {
            uint32_t len = cloud_frame_length(head);
            if (len > payload.size() || !recv_exact(in, payload.data(), len)) break;
            received++;
        }
        t_end = now();
    });
    double t0 = now();
    for (long i = 0; i < count; i++) {
        if (send(out, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
            perror("send");
            break;
        }
    }
    reader.join();
    close(out);
    close(in);
    double secs = t_end - t0;
    printf("frames=%ld seconds=%.6f rate=%.0f\n", received, secs, secs > 0 ? received / secs : 0.0);
    return received == count ? 0 : 1;
}
