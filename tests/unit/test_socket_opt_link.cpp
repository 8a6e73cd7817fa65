// Login exchange, redirects and the link records.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "socket_opt_fixture.h"
#include "socket_opt_line.h"

namespace {

using namespace std::chrono_literals;

// Runs the login exchange against a thread that plays the cloud on the far end of a socket pair,
// and checks the result, the console text, the frame sent and the endpoint left behind. Addresses
// are written to conf_setting first and reach socket_server through socket_update, so that call
// has to come before a login or a redirect is judged. An accepted redirect overwrites
// socket_server, which is why the table tests set the server again for each row.
class SocketOptLogin : public CloudLinkTest {
   protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        set_server("10.20.0.5", 5678);
    }
    static void set_server(const char *ip, int port) {
        strcpy(conf_setting.server_ip, ip);
        conf_setting.server_port = port;
        socket_update();
    }
    static std::string server_ip() {
        char ip[32];
        int32_t port;
        socket_link_get(&socket_server, ip, &port);
        return std::string(ip) + ":" + std::to_string(port);
    }
};

struct login_case_t {
    const char *name;
    std::string reply;  // written after the login frame arrived
    // True ends the stream once the reply is out, so the box sees the end of data at once instead
    // of waiting out its time limit.
    bool close_after;
    int result;
    const char *server;   // socket_server afterwards
    std::string console;  // standard output, whole
};

// The console lines of a reply whose header came whole: the header's result, then the payload's.
std::string reply_lines(int payload_result, const std::string &payload) {
    // i=16 is a complete header. payload_result is the read's result rather than the text's
    // length: a payload cut off after "abc" prints -1 and still shows the three bytes that came.
    return "recv i=16\nrecv length = " + std::to_string(payload_result) + ",str = " + payload + "\n";
}

TEST_F(SocketOptLogin, Replies) {
    // 1023 bytes is the largest payload accepted. At 1024 the login gives up on the announced
    // length alone, so its console line shows an empty payload.
    const std::string big(1023, 'a');
    const login_case_t cases[] = {
        {"accepted", cloud_frame(600, "{[ok]}"), false, 0, "10.20.0.5:5678", reply_lines(6, "{[ok]}")},
        {"accepted, empty payload", cloud_frame(600, ""), false, 0, "10.20.0.5:5678", reply_lines(0, "")},
        {"accepted, largest payload", cloud_frame(600, big), false, 0, "10.20.0.5:5678",
         reply_lines(1023, big)},
        {"payload over the buffer", cloud_frame(600, std::string(1024, 'a')), false, -1, "10.20.0.5:5678",
         "recv i=16\nlogin reply length 1024 too long, max 1023\r\nrecv length = -1,str = \n"},
        {"redirect", cloud_frame(700, "10.0.0.5:443"), false, -1, "10.0.0.5:443",
         reply_lines(12, "10.0.0.5:443") +
             "parse_msg_700 data : 10.0.0.5:443\r\nset new server ip 10.0.0.5 port 443\n"},
        {"redirect without address", cloud_frame(700, "cloud.example:80"), false, -1, "10.20.0.5:5678",
         reply_lines(16, "cloud.example:80") +
             "parse_msg_700 data : cloud.example:80\r\nset new server ip cloud.example port 80\n"},
        {"other id", cloud_frame(601, "{[x]}"), false, -1, "10.20.0.5:5678", reply_lines(5, "{[x]}")},
        // The payload is read before the header is judged.
        {"bad magic", cloud_frame(600, "m", "<@#]"), false, -1, "10.20.0.5:5678",
         reply_lines(1, "m") + "recv head : < @ # ]\r\nerror head!\r"},
        {"bad version", cloud_frame(600, "v", "<@#>", "B002"), false, -1, "10.20.0.5:5678",
         reply_lines(1, "v") + "error version!\r"},
        {"closed", "", true, -1, "10.20.0.5:5678", "recv i=-1\n"},
        {"cut in the payload", cloud_frame(600, "abc", "<@#>", "B001", 50), true, -1, "10.20.0.5:5678",
         reply_lines(-1, "abc")},
    };
    const std::string login =
        cloud_frame(100, "{[00-11-22-33-44-55][u:rivozedo,p:0123456789abcdef,v:1.1.1.1]}");
    for (const login_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        set_server("10.20.0.5", 5678);
        sock_pair sp;
        std::string got;
        // The login blocks until it is answered, so the cloud side needs its own thread. It
        // collects the whole login frame before replying, because a stream read may return only
        // part of it.
        std::thread server([&] {
            char buf[256];
            while (got.size() < login.size()) {
                ssize_t n = read(sp.peer, buf, sizeof(buf));
                // An early end leaves got short, and the byte comparison below then reports it.
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            if (!c.reply.empty()) sp.write_all(c.reply);
            if (c.close_after) sp.close_peer();
        });
        testing::internal::CaptureStdout();
        // Standard error is captured only to keep it out of the test output; its text is not
        // compared.
        testing::internal::CaptureStderr();
        EXPECT_EQ(socket_opt_login(sp.box), c.result);
        std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // The thread writes got, so it must have ended before got is compared.
        server.join();
        EXPECT_EQ(out, c.console);
        EXPECT_EQ(got, login) << "the login frame byte for byte";
        EXPECT_EQ(server_ip(), c.server);
    }
}

// The peer stays open and sends nothing, so only the login's own time limit can end the call.
// Checking both sides of the limit catches an early failure as well as a hang.
TEST_F(SocketOptLogin, SilentServerIsGivenUpOn) {
    sock_pair sp;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(socket_opt_login(sp.box), -1);
    auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(spent, std::chrono::seconds(CLOUD_LOGIN_WAIT_SEC) - 500ms);
    EXPECT_LT(spent, std::chrono::seconds(CLOUD_LOGIN_WAIT_SEC) + 3s);
}

// A limit on each single read would start anew with every byte. The 16 header bytes and 200
// payload bytes, one per 100 ms, would then keep the login busy for over 21 seconds.
TEST_F(SocketOptLogin, DripFedReplyIsBoundedAsAWhole) {
    sock_pair sp;
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::string reply = cloud_frame(600, std::string(200, 'p'));
        for (size_t i = 0; i < reply.size() && !stop; i++) {
            sp.write_all(reply.substr(i, 1));
            std::this_thread::sleep_for(100ms);
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(socket_opt_login(sp.box), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(CLOUD_LOGIN_WAIT_SEC) + 3s);
    // The sender looks at this flag before each byte, so the join waits for about one pause
    // instead of the rest of the frame.
    stop = true;
    server.join();
}

// A result of 1 means the target was taken, 0 that the text was refused and socket_server kept its
// old value.
TEST_F(SocketOptLogin, RedirectParsing) {
    struct {
        const char *payload;
        int result;
        const char *server;
    } cases[] = {
        {"10.0.0.5:443", 1, "10.0.0.5:443"},
        {"1.2.3.4", 1, "1.2.3.4:0"},
        // Only a plain dotted address: the text becomes the target and goes into history lines.
        {"1.2.3.4abc:99", 0, "10.20.0.5:5678"},
        {"1.2.3.4\n2026-01-01 00:00:00 ---- forged:1", 0, "10.20.0.5:5678"},
        {"010.0.0.1:80", 0, "10.20.0.5:5678"},
        {"256.0.0.1:80", 0, "10.20.0.5:5678"},
        {":80", 0, "10.20.0.5:5678"},
        {"", 0, "10.20.0.5:5678"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.payload);
        set_server("10.20.0.5", 5678);
        // parse_msg_700 takes a writable buffer, so each literal is copied first.
        std::string text = c.payload;
        EXPECT_EQ(parse_msg_700(text.data()), c.result);
        EXPECT_EQ(server_ip(), c.server);
    }
    // An address text longer than the field is cut, never written past it.
    std::string lng = std::string("1.2.3.4") + std::string(60, '9') + ":1";
    parse_msg_700(lng.data());
    // The text before the colon is 67 characters long. The return value is left open here; only
    // the stored length counts.
    EXPECT_LE(strlen(socket_server.ip), 31u);
}

TEST_F(SocketOptLogin, UpdateCopiesBothEndpointsAndKeepsTheSockets) {
    // 42 and 43 are mere numbers, not open sockets. They show that copying new addresses leaves
    // the descriptors in the records alone.
    socket_link_set_sock(&socket_server, 42);
    socket_link_set_sock(&socket_switch, 43);
    strcpy(conf_setting.server_ip, "10.9.8.7");
    conf_setting.server_port = 5678;
    strcpy(conf_setting.switch_ip, "192.168.1.100");
    conf_setting.switch_port = 7778;
    socket_update();
    EXPECT_STREQ(socket_server.ip, "10.9.8.7");
    EXPECT_EQ(socket_server.port, 5678);
    EXPECT_STREQ(socket_switch.ip, "192.168.1.100");
    EXPECT_EQ(socket_switch.port, 7778);
    EXPECT_EQ(socket_link_sock(&socket_server), 42);
    EXPECT_EQ(socket_link_sock(&socket_switch), 43);
    // Back to -1, the value for no socket, so that nothing later uses the invented numbers as
    // descriptors.
    socket_link_set_sock(&socket_server, -1);
    socket_link_set_sock(&socket_switch, -1);
}

}  // namespace
