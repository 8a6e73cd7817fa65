#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "conf_opt.h"
#include "file_opt.h"
#include "history_opt.h"
#include "history_opt_log.h"
#include "test_core_box.h"
#include "test_dev_opt_tree.h"

namespace {

// The log server: UDP port 514 on the box's loopback.
class log_server {
   public:
    log_server() {
        sock_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(SYS_LOG_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(sock_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) ADD_FAILURE() << "bind 514";
    }
    ~log_server() { close(sock_); }
    log_server(const log_server &) = delete;
    log_server &operator=(const log_server &) = delete;
    // Datagrams that arrived, waiting up to wait_ms for the first.
    std::vector<std::string> received(int wait_ms = 200) {
        std::vector<std::string> out;
        pollfd p{sock_, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0) return out;
        char buf[2048];
        for (ssize_t n; (n = recv(sock_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, n);
        return out;
    }

   private:
    int sock_ = -1;
};

class log_client_test : public core_box_test {
   protected:
    void SetUp() override {
        core_box_test::SetUp();
        if (IsSkipped()) return;
        server = std::make_unique<log_server>();
        conf_setting.sys_log_en = 1;
        strcpy(conf_setting.sys_log_server_ip, "127.0.0.1");
    }
    void TearDown() override { sys_log_client_close(&c); }
    static void append(const std::string &line) {
        FILE *f = fopen(HISTORY_PATH, "a");
        fputs(line.c_str(), f);
        fclose(f);
    }
    // The datagram a line becomes: the line and zeros up to 128 bytes.
    static std::string datagram(const std::string &line) {
        std::string d = line;
        d.resize(SYS_LOG_DATAGRAM, '\0');
        return d;
    }
    // Runs inner turns until one finds nothing new; the results of the turns.
    std::vector<int> run_lines(int max = 20) {
        std::vector<int> r;
        for (int i = 0; i < max; i++) {
            r.push_back(sys_log_client_line(&c));
            if (r.back() != 1) break;
        }
        return r;
    }
    int turn() {
        testing::internal::CaptureStdout();
        int r = sys_log_client_turn(&c);
        console = testing::internal::GetCapturedStdout();
        return r;
    }
    sys_log_client_t c;
    std::string console;
    std::unique_ptr<log_server> server;  // made inside the box only
};

TEST_F(log_client_test, SendsTheBacklogThenNewLinesAs128ByteDatagrams) {
    append("line one\nline two\n");
    ASSERT_EQ(turn(), 1);
    EXPECT_EQ(run_lines(), (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(server->received(), (std::vector<std::string>{datagram("line one\n"), datagram("line two\n")}));

    // Appended later: read by a later turn.
    append("line three\n");
    EXPECT_EQ(run_lines(), (std::vector<int>{1, 0}));
    EXPECT_EQ(server->received(), std::vector<std::string>{datagram("line three\n")});

    // A stored line longer than 127 bytes goes in two datagrams.
    std::string longline(200, 'x');
    append(longline + "\n");
    EXPECT_EQ(run_lines(), (std::vector<int>{1, 1, 0}));
    EXPECT_EQ(server->received(), (std::vector<std::string>{datagram(longline.substr(0, 127)),
                                                            datagram(longline.substr(127) + "\n")}));
}

TEST_F(log_client_test, SwitchOffIsNoticedAfterTheNextLineAndOnResendsTheWholeFile) {
    append("a\nb\nc\n");
    ASSERT_EQ(turn(), 1);
    EXPECT_EQ(sys_log_client_line(&c), 1);
    const int fds = open_fd_count();
    conf_setting.sys_log_en = 0;
    EXPECT_EQ(sys_log_client_line(&c), -1);  // "b" still goes out
    EXPECT_EQ(c.file, nullptr);
    EXPECT_EQ(c.sock, -1);
    EXPECT_EQ(open_fd_count(), fds - 2);
    EXPECT_EQ(server->received(), (std::vector<std::string>{datagram("a\n"), datagram("b\n")}));
    EXPECT_EQ(turn(), 0);

    // 2 is not "on": nothing starts.
    conf_setting.sys_log_en = 2;
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(c.file, nullptr);

    conf_setting.sys_log_en = 1;
    ASSERT_EQ(turn(), 1);
    conf_setting.sys_log_en = 2;  // while running, 2 does not stop it
    EXPECT_EQ(run_lines(), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(server->received(),
              (std::vector<std::string>{datagram("a\n"), datagram("b\n"), datagram("c\n")}));
}

TEST_F(log_client_test, FollowsTheNewFileAfterARotation) {
    append("old 1\nold 2\n");
    ASSERT_EQ(turn(), 1);
    EXPECT_EQ(sys_log_client_line(&c), 1);
    // Rotated while a line of the old file is still unsent, as file_add_content does it.
    history_file_len = HISTORY_MAX_LINES;
    pthread_mutex_lock(&history_mutex_lock);
    file_add_content(HISTORY_PATH, "new 1");
    pthread_mutex_unlock(&history_mutex_lock);
    ASSERT_TRUE(exists(HISTORY_OLD_PATH));
    append("new 2\n");
    EXPECT_EQ(run_lines(), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(server->received(), (std::vector<std::string>{datagram("old 1\n"), datagram("old 2\n"),
                                                            datagram("new 1\n"), datagram("new 2\n")}));

    // And the switch-off is noticed again with the next line.
    conf_setting.sys_log_en = 0;
    append("new 3\n");
    EXPECT_EQ(sys_log_client_line(&c), -1);
}

TEST_F(log_client_test, MissingFileAndBadAddress) {
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(console, "can not open file /usr/history/history\r\n");
    EXPECT_EQ(c.sock, -1);

    strcpy(conf_setting.sys_log_server_ip, "not an address");
    append("lost\nnext\n");
    ASSERT_EQ(turn(), 1);
    EXPECT_EQ(c.dest.sin_addr.s_addr, INADDR_NONE);
    EXPECT_EQ(c.dest.sin_port, htons(514));
    EXPECT_EQ(run_lines(), (std::vector<int>{1, 1, 0}));  // failed sends are ignored
    EXPECT_TRUE(server->received(50).empty());
}

}  // namespace
