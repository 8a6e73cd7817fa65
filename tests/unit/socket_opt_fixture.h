#pragma once

// Shared pieces of the cloud link tests: a connected socket pair, the queue reset between
// tests, and the frames the code under test queued.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cbuf.h"
#include "conf_opt.h"
#include "socket_opt_frame.h"
#include "socket_opt_link.h"
#include "socket_opt_link_io.h"
#include "socket_opt_queue.h"

struct sock_pair {
    int box = -1;   // the end the code under test uses
    int peer = -1;  // the end the test plays the server on
    sock_pair() {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) == 0) {
            box = sv[0];
            peer = sv[1];
        }
    }
    ~sock_pair() {
        close_peer();
        if (box >= 0) close(box);
    }
    sock_pair(const sock_pair &) = delete;
    sock_pair &operator=(const sock_pair &) = delete;
    void close_peer() {
        if (peer >= 0) close(peer);
        peer = -1;
    }
    void write_all(const std::string &bytes) const {
        ASSERT_EQ(write(peer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Everything that arrived at the peer end so far.
    std::string read_available() const {
        std::string out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
};

// A frame as the server writes it.
inline std::string cloud_frame(uint32_t id, const std::string &payload, const char *magic = "<@#>",
                               const char *version = "B001", int64_t length = -1) {
    std::string f(magic, 4);
    f.append(version, 4);
    uint32_t be = htonl(id);
    f.append(reinterpret_cast<const char *>(&be), 4);
    be = htonl(length < 0 ? static_cast<uint32_t>(payload.size()) : static_cast<uint32_t>(length));
    f.append(reinterpret_cast<const char *>(&be), 4);
    return f + payload;
}

struct queued_t {
    int direction;
    int msg_id;
    std::string data;
    bool terminated;  // data[len] == 0
};

// Takes every entry the queue (and the dispatcher's lists beside it) holds, in queue order,
// without waiting; the calling thread plays the dispatcher.
inline std::vector<queued_t> drain_queue(void) {
    queue_dispatcher_bind();
    std::vector<queued_t> out;
    while (queue_msg_t *m = queue_dispatcher_poll()) {
        out.push_back({m->direction, m->msg_id, std::string(m->data, static_cast<size_t>(m->len)),
                       m->data[m->len] == 0});
        free(m->data);
        free(m);
    }
    return out;
}

inline uint32_t be32(const std::string &s, size_t off) {
    uint32_t v;
    memcpy(&v, s.data() + off, 4);
    return ntohl(v);
}

// Payload text of a queued outbound frame.
inline std::string frame_payload(const queued_t &q) {
    return q.data.size() >= 16 ? q.data.substr(16) : "";
}

class CloudLinkTest : public ::testing::Test {
   protected:
    void SetUp() override {
        drain_queue();
        cbuf_init(&msg_seq);
        memset(&conf_setting, 0, sizeof(conf_setting));
        strcpy(conf_setting.device_num, "00-11-22-33-44-55");
        strcpy(conf_setting.server_user, "rivozedo");
        strcpy(conf_setting.server_pass, "0123456789abcdef");
        strcpy(conf_setting.sys_version, "1.1.1.1");
        server_link_status = 1;
        server_full_report_wait = false;
    }
    void TearDown() override {
        server_link_status = 0;
        drain_queue();
    }
};
