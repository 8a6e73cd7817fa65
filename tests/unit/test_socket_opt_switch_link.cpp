// Switch link lifecycle on loopback inside the box: bind on the wired address, receive,
// drop when the address changes, the link is disabled or a sender closed the socket, the
// heartbeat thread joined, a new socket on the new address.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "socket_opt_switch.h"
#include "test_socket_opt_cmd.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Threads of this process with the given name.
int threads_named(const char *name) {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) n++;
    }
    closedir(d);
    return n;
}

// The settings the switch thread reads while it runs.
void set_wired_ip(const char *ip) {
    char text[32] = {0};
    strncpy(text, ip, sizeof(text) - 1);
    for (size_t i = 0; i < sizeof(text); i++)
        std::atomic_ref<char>(conf_setting.ip_addr[i]).store(text[i], std::memory_order_relaxed);
}
void set_switch_en(uint8_t on) {
    std::atomic_ref<uint8_t>(conf_setting.switch_en).store(on, std::memory_order_relaxed);
}

class SwitchLink : public cmd_test {
   protected:
    void SetUp() override {
        cmd_test::SetUp();
        if (IsSkipped()) return;
        set_switch_en(1);
        set_wired_ip("127.0.0.1");
        strcpy(socket_switch.ip, SWITCH_IP);
        socket_switch.port = SWITCH_LOCAL_PORT;
        switch_link_state_init(&st);
        st.last_try -= 1;  // the first attempt at once rather than on the thread's second turn
        client = bound_socket(SWITCH_IP, SWITCH_LOCAL_PORT);
        ASSERT_GE(client, 0);
    }
    // The switch: its own loopback address, the switch port.
    static constexpr const char *SWITCH_IP = "127.0.0.9";

    static int bound_socket(const char *ip, int port) {
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    void TearDown() override {
        if (turn.joinable()) {
            set_switch_en(0);
            turn.join();
        }
        if (client >= 0) close(client);
        cmd_test::TearDown();
    }

    void start_turn() {
        turn = std::thread([this] { switch_link_turn(&st); });
    }
    // Waits until the turn has a socket open.
    bool wait_socket() {
        for (auto end = clock_type::now() + 3s; clock_type::now() < end; std::this_thread::sleep_for(10ms))
            if (socket_link_sock(&socket_switch) != -1) return true;
        return false;
    }
    // Seconds the turn took to end after the drop was asked for.
    double join_turn() {
        auto t0 = clock_type::now();
        turn.join();
        return std::chrono::duration<double>(clock_type::now() - t0).count();
    }
    void send_to(const char *ip, const std::string &d) { send_from(client, ip, d); }
    void send_from(int sock, const char *ip, const std::string &d) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(SWITCH_LOCAL_PORT);
        inet_pton(AF_INET, ip, &a.sin_addr);
        ASSERT_EQ(sendto(sock, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a)),
                  static_cast<ssize_t>(d.size()));
    }
    // Payloads of the frames queued within a second.
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        for (auto end = clock_type::now() + 1s; out.empty() && clock_type::now() < end;
             std::this_thread::sleep_for(10ms))
            for (const queued_t &q : drain_queue()) out.push_back(frame_payload(q));
        return out;
    }
    static long disconnects() {
        auto h = history_texts();
        return std::count(h.begin(), h.end(), "Disconnect with switch !!");
    }

    switch_link_state_t st;
    std::thread turn;
    int client = -1;
};

TEST_F(SwitchLink, ChangedWiredAddressDropsTheSocketAndTheNextBindsTheNewOne) {
    start_turn();
    ASSERT_TRUE(wait_socket());
    send_to("127.0.0.1", "\x23\x05");
    EXPECT_EQ(queued(), std::vector<std::string>{"{[00-11-22-33-44-55][W1@5:1]}"});
    EXPECT_EQ(switch_link_status, 1);
    EXPECT_EQ(threads_named(SWITCH_HEART_THREAD_NAME), 1);

    set_wired_ip("127.0.0.2");
    EXPECT_LT(join_turn(), 3.0);
    EXPECT_EQ(socket_link_sock(&socket_switch), -1);
    EXPECT_EQ(switch_link_status, 0);
    EXPECT_EQ(disconnects(), 1);
    EXPECT_EQ(threads_named(SWITCH_HEART_THREAD_NAME), 0) << "the heartbeat thread was joined";

    // Right after a drop there is no new attempt; once the pause is over the new address is bound.
    start_turn();
    turn.join();
    EXPECT_EQ(socket_link_sock(&socket_switch), -1);
    st.last_try -= SWITCH_RETRY_SEC + 1;
    start_turn();
    ASSERT_TRUE(wait_socket());
    send_to("127.0.0.2", std::string(1, '\x01'));
    EXPECT_EQ(queued(), std::vector<std::string>{"///0/////0/0/0|"});

    set_switch_en(0);
    EXPECT_LT(join_turn(), 3.0);
    EXPECT_EQ(disconnects(), 2);
}

// A sender that found the socket broken closes it under the lock; the receive loop ends
// without waiting for another datagram.
TEST_F(SwitchLink, SocketClosedByASenderEndsTheLink) {
    start_turn();
    ASSERT_TRUE(wait_socket());
    pthread_mutex_lock(&switch_socket_mutex_lock);
    close(socket_link_sock(&socket_switch));
    socket_link_set_sock(&socket_switch, -1);
    pthread_mutex_unlock(&switch_socket_mutex_lock);
    EXPECT_LT(join_turn(), 3.0);
    EXPECT_EQ(disconnects(), 1);
}

TEST_F(SwitchLink, BindFailureIsRetriedAfterThePause) {
    set_wired_ip("10.255.255.1");  // not an address of this box
    start_turn();
    turn.join();
    EXPECT_EQ(socket_link_sock(&socket_switch), -1);
    EXPECT_GT(st.last_try, get_current_sec() - 3) << "the failed attempt starts the pause";
    EXPECT_EQ(disconnects(), 0);
}

// Only the configured switch speaks for the switch: alarms and acknowledgements from any other
// address or port are dropped, and each such source is printed once a minute at most.
TEST_F(SwitchLink, DatagramsFromOtherSendersAreRefused) {
    start_turn();
    ASSERT_TRUE(wait_socket());
    const struct {
        const char *ip;
        int port;
    } others[] = {{"127.0.0.1", 0}, {SWITCH_IP, 0}, {"127.0.0.3", SWITCH_LOCAL_PORT}};
    testing::internal::CaptureStdout();
    for (const auto &o : others) {
        int s = bound_socket(o.ip, o.port);
        ASSERT_GE(s, 0) << o.ip;
        for (const char *d : {"\x23\x05", "\xe0\x00\x01req-1"}) send_from(s, "127.0.0.1", d);
        close(s);
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(switch_link_status, 0) << "a foreign sender does not make the switch link up";
    std::string out = testing::internal::GetCapturedStdout();
    size_t notices = 0;
    for (size_t at = out.find("refused"); at != std::string::npos; at = out.find("refused", at + 1))
        notices++;
    EXPECT_EQ(notices, 3u) << out;
    EXPECT_NE(out.find("switch datagram from 127.0.0.3:7778 refused"), std::string::npos) << out;

    send_to("127.0.0.1", "\x23\x05");
    EXPECT_EQ(queued(), std::vector<std::string>{"{[00-11-22-33-44-55][W1@5:1]}"});
}

}  // namespace
