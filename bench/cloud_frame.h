// The cloud link's frames for the bench programs: the 16-byte header ("<@#>B001", big-endian
// message id and payload length) and the payload, and reading a given number of bytes.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

constexpr size_t CLOUD_HEADER = 16;

inline std::vector<char> cloud_frame(uint32_t msg_id, const std::string &payload) {
    std::vector<char> f(CLOUD_HEADER + payload.size());
    memcpy(f.data(), "<@#>B001", 8);
    uint32_t id = htonl(msg_id), len = htonl(static_cast<uint32_t>(payload.size()));
    memcpy(f.data() + 8, &id, 4);
    memcpy(f.data() + 12, &len, 4);
    memcpy(f.data() + CLOUD_HEADER, payload.data(), payload.size());
    return f;
}

// The payload length a header announces.
inline uint32_t cloud_frame_length(const char *head) {
    uint32_t len;
    memcpy(&len, head + 12, 4);
    return ntohl(len);
}

// Exactly n bytes, or false at the end of the stream or an error.
inline bool recv_exact(int fd, char *buf, size_t n) {
    for (size_t got = 0; got < n;) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}
