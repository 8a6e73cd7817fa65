// Cloud frames: building, sending and receiving whole frames.
#include "socket_opt_frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mono_clock.h"

namespace {

// recv_d with an optional deadline (monotonic ms, or -1 for none).
int recv_exact(int sock, char *buf, int n, int64_t deadline) {
    if (n < 0) return -1;
    int count = 0;
    while (count < n) {
        if (deadline >= 0) {
            int64_t left = deadline - mono_ms();
            pollfd pfd{sock, POLLIN, 0};
            int r = left > 0 ? poll(&pfd, 1, static_cast<int>(left)) : 0;
            if (r == 0) {
                printf("recv time out \r\n");
                return -1;
            }
            if (r < 0) {
                if (errno == EINTR) continue;
                perror("recv error \r\n");
                return -1;
            }
        }
        errno = 0;
        ssize_t r = recv(sock, buf + count, static_cast<size_t>(n - count), 0);
        if (r > 0) {
            count += static_cast<int>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        perror("recv error \r\n");
        return -1;
    }
    // A 0-byte read is complete at once.
    buf[n] = 0;
    return n;
}

}  // namespace

int cloud_head_check(const char *head) {
    switch (cloud_head_fault_of(head)) {
        case cloud_head_fault::none:
            return 0;
        case cloud_head_fault::magic:
            printf("recv head : %c %c %c %c\r\n", head[0], head[1], head[2], head[3]);
            printf("error head!\r");
            return -1;
        case cloud_head_fault::version:
            printf("error version!\r");
            return -1;
    }
    return -1;
}

int build_pakedge(int msg_id, void *out, const char *payload, int len) {
    if (!out || !payload) return 255;
    // The callers pass the text length (or 60 for the raw records), so the limit is checked
    // on len and no byte past it is read.
    if (len < 0 || len > CLOUD_PAYLOAD_MAX) return 255;
    auto *p = static_cast<char *>(out);
    cloud_head_put(p, static_cast<uint32_t>(msg_id), static_cast<uint32_t>(len));
    memcpy(p + CLOUD_HEAD_LEN, payload, static_cast<size_t>(len));
    return 0;
}

int socket_send(int sock, const char *data, int length) {
    int sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL: a peer that closed gives a failed send, never the broken-pipe signal.
        ssize_t r = send(sock, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL);
        if (r != length - sent) {
            printf("send error length: %d rret: %d\r\n", length, sent);
            return -1;
        }
        sent += static_cast<int>(r);
    }
    return 0;
}

int recv_d(int sock, char *buf, int n) {
    return recv_exact(sock, buf, n, -1);
}

int recv_d_timed(int sock, char *buf, int n, int timeout_ms) {
    return recv_exact(sock, buf, n, mono_ms() + timeout_ms);
}

int cloud_head_recv(int sock, char *head, int64_t deadline) {
    char head_buf[CLOUD_HEAD_LEN + 1];
    int r = recv_exact(sock, head_buf, CLOUD_HEAD_LEN, deadline);
    if (r >= 0) memcpy(head, head_buf, CLOUD_HEAD_LEN);
    return r;
}

int cloud_payload_recv(int sock, const char *head, char *payload, const cloud_frame_bound_t &bound,
                       int64_t deadline) {
    memset(payload, 0, static_cast<size_t>(bound.payload_buf));
    uint32_t length = cloud_head_len(head);
    // A length the buffer cannot take: nothing of the payload is read and the connection is
    // given up, since the stream can no longer be followed frame by frame.
    if (length > static_cast<uint32_t>(bound.payload_buf - 1)) {
        printf("%s length %u too long, max %d\r\n", bound.what, length, bound.payload_buf - 1);
        return -1;
    }
    return recv_exact(sock, payload, static_cast<int>(length), deadline);
}

int cloud_frame_recv(int sock, char *head, char *payload, const cloud_frame_bound_t &bound) {
    memset(payload, 0, static_cast<size_t>(bound.payload_buf));
    memset(head, 0, CLOUD_HEAD_LEN);
    // The frame's wait is bounded as the wait for it was: a server that stops inside a frame
    // is treated as one that sent nothing.
    const int64_t deadline = mono_ms() + bound.wait_ms;
    if (cloud_head_recv(sock, head, deadline) < 0) return -1;
    if (cloud_payload_recv(sock, head, payload, bound, deadline) < 0) return -1;
    return cloud_head_check(head) != 0 ? 1 : 0;
}
