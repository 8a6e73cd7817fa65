#pragma once

// Shared pieces of the command handler tests: the settings, history and queue reset between
// tests, a loopback UDP peer playing the switch, and what the handlers left behind.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cbuf.h"
#include "conf_opt.h"
#include "file_opt.h"
#include "history_opt.h"
#include "socket_opt_cmd.h"
#include "socket_opt_dispatch.h"
#include "socket_opt_fixture.h"
#include "socket_opt_frame.h"
#include "socket_opt_link.h"
#include "test_core_box.h"

constexpr const char *TEST_DEVICE = "00-11-22-33-44-55";

// A UDP socket on loopback standing for the switch, and the box's end of the switch link.
struct switch_peer {
    int peer = -1;
    int box = -1;
    switch_peer() {
        peer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        box = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            getsockname(peer, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            ADD_FAILURE() << "switch peer socket";
        port = ntohs(a.sin_port);
    }
    ~switch_peer() {
        if (peer >= 0) close(peer);
        // box is closed by the code under test or by the fixture.
    }
    switch_peer(const switch_peer &) = delete;
    switch_peer &operator=(const switch_peer &) = delete;
    // Every datagram that arrived, waiting up to wait_ms for the first.
    std::vector<std::string> received(int wait_ms = 200) const {
        std::vector<std::string> out;
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return out;
        char buf[4096];
        for (;;) {
            ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
            if (n < 0) break;
            out.emplace_back(buf, static_cast<size_t>(n));
        }
        return out;
    }
    int port = 0;
};

class cmd_test : public core_box_test {
   protected:
    void SetUp() override {
        core_box_test::SetUp();
        if (IsSkipped()) return;
        history_opt_init();
        drain_queue();
        cbuf_init(&msg_seq);
        memset(&conf_setting, 0, sizeof(conf_setting));
        strcpy(conf_setting.device_num, TEST_DEVICE);
        pthread_mutex_init(&switch_socket_mutex_lock, nullptr);
        pthread_mutex_init(&server_socket_mutex_lock, nullptr);
        socket_link_set_sock(&socket_switch, -1);
        server_link_status = 1;
    }
    void TearDown() override {
        server_link_status = 0;
        drain_queue();
        int s = socket_link_sock(&socket_switch);
        if (s >= 0) close(s);
        socket_link_set_sock(&socket_switch, -1);
    }

    // Points the switch link at the peer.
    void attach(const switch_peer &sw) {
        snprintf(socket_switch.ip, sizeof(socket_switch.ip), "127.0.0.1");
        socket_switch.port = sw.port;
        socket_link_set_sock(&socket_switch, sw.box);
    }

    // Payloads of the queued replies (message 200).
    static std::vector<std::string> replies(void) {
        std::vector<std::string> out;
        for (const queued_t &q : drain_queue()) {
            EXPECT_EQ(q.direction, 1);
            EXPECT_EQ(be32(q.data, 8), 200u);
            out.push_back(frame_payload(q));
        }
        return out;
    }
    static std::string reply(const char *request_id, const char *result) {
        return std::string("{[") + TEST_DEVICE + "][" + request_id + "][" + result + "]}";
    }

    // Event texts of the history file, in order (the text after the time stamp).
    static std::vector<std::string> history_texts(void) {
        std::vector<std::string> out;
        std::string text = read_file(HISTORY_PATH);
        const std::string mark = " ---- ";
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
            at += mark.size();
            size_t next = text.find(mark, at);
            // The text runs to the line feed that precedes the next time stamp (19 characters).
            size_t end = next == std::string::npos ? text.size() : next - 19;
            out.push_back(text.substr(at, end - at - 1));
        }
        return out;
    }

    // key=value of the saved settings file.
    static std::string saved(const char *key) {
        std::string text = read_file(CONF_PATH);
        std::string k = std::string(key) + "=";
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (text.compare(at, k.size(), k) == 0) return text.substr(at + k.size(), end - at - k.size());
            at = end + 1;
        }
        return "<missing>";
    }
};
