// Cloud configuration fetch: the request text, the JSON body, and the HTTP exchange against a
// loopback server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "conf_opt.h"
#include "fd_guard.h"
#include "socket_opt_config.h"

namespace {

using namespace std::chrono_literals;

// Tests and table cases start from this state: conf_setting is zeroed, then gets a device number,
// the loopback address, temperature limits 60 and 0, and 7 in all 19 output settings. The bodies
// used below never set an output to 7, so a 7 read back means that the fetch or the parser left
// that output alone. In the same way a temperature_h of 60 means that no configuration was
// applied.
void reset_settings(void) {
    memset(&conf_setting, 0, sizeof(conf_setting));
    strcpy(conf_setting.device_num, "00-11-22-33-44-55");
    strcpy(conf_setting.server_ip, "127.0.0.1");
    conf_setting.temperature_h = 60;
    conf_setting.temperature_l = 0;
    // The output accessors return pointers and count from 1, so the loops run from 1 up to and
    // including the number of outputs.
    for (int n = 1; n <= 12; n++) *conf_dc_12v(n) = 7;
    for (int n = 1; n <= 3; n++) *conf_ac_24v(n) = 7;
    for (int n = 1; n <= 4; n++) *conf_ac_220v(n) = 7;
}

// Flattens the 19 output settings into one string, so that a single comparison covers all of them;
// right after reset_settings() it gives 777777777777/777/7777. A character's position names its
// output only while the values have one digit.
std::string outputs(void) {
    std::string s;
    for (int n = 1; n <= 12; n++) s += std::to_string(*conf_dc_12v(n));
    s += "/";
    for (int n = 1; n <= 3; n++) s += std::to_string(*conf_ac_24v(n));
    s += "/";
    for (int n = 1; n <= 4; n++) s += std::to_string(*conf_ac_220v(n));
    return s;
}

TEST(SocketOptConfig, RequestText) {
    reset_settings();
    char buf[1024];
    // The returned n is used as the text length, so the comparison checks the count as well as the
    // bytes, down to the blank line that ends an HTTP request head.
    int n = cloud_config_request(buf, sizeof(buf));
    const std::string expected =
        "GET /v1/configdv/getconfig/00-11-22-33-44-55 HTTP/1.1\r\n"
        "Host: 127.0.0.1\r\n"
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/webp,*/*;q=0.8\r\n"
        "User-Agent:Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/30.0.1599.114 "
        "Safari/537.36\r\n"
        "Accept-Language:zh-CN,zh;q=0.8,en;q=0.6,en-US;q=0.4,en-GB;q=0.2\r\n"
        "\r\n";
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), expected);
}

// One JSON body and the state expected after it. Every field is compared in each case, so a row
// also proves what its body must not change.
struct body_case_t {
    const char *name;
    const char *body;
    const char *outputs;  // dc 1..12 / ac24 1..3 / ac220 1..4 afterwards (7 = untouched)
    int temperature_h, temperature_l;
    int ext_dc12, ext_ac24, ext_ac220;
};

TEST(SocketOptConfig, BodyApplied) {
    // Once "data" is found, a missing HTemp stores 0; without "data" the old 60 stays. A group
    // that is applied sets its absent keys to 0: Dc1 alone gives 100, and outputs 4 to 12 keep 7
    // without EXTDC12. With it, Dc4 lands in output 5 and Dc11 in output 12, while output 4 stays
    // 7. Ac4 of 258 is kept as 2, its low 8 bits, and a flag of 2 is stored as 1. Fractions are
    // cut towards zero, so -3.7 becomes -3.
    const body_case_t cases[] = {
        {"only HTemp", R"({"data":{"HTemp":55}})", "777777777777/777/7777", 55, 0, 0, 0, 0},
        {"DC12V without SERVICE", R"({"data":{"DC12V":{"Dc1":1}}})", "100777777777/777/7777", 0, 0, 0, 0, 0},
        {"DC extension", R"({"data":{"SERVICE":{"EXTDC12":1},"DC12V":{"Dc4":1,"Dc11":3}}})",
         "000710000003/777/7777", 0, 0, 1, 0, 0},
        {"AC220V without its flag", R"({"data":{"AC220V":{"Ac1":1}}})", "777777777777/777/7777", 0, 0, 0, 0,
         0},
        {"AC24 and AC220 extensions",
         R"({"data":{"SERVICE":{"EXTAC24":1,"EXTAC220":2,"GPS":1,"4G":1},"AC24V":{"Ac1":1,"Ac3":1},)"
         R"("AC220V":{"Ac2":1,"Ac4":258},"HTemp":70,"LTemp":-20}})",
         "777777777777/101/0102", 70, -20, 0, 1, 1},
        {"AC24 without its flag", R"({"data":{"AC24V":{"Ac1":1,"Ac2":1}}})", "777777777777/177/7777", 0, 0, 0,
         0, 0},
        {"fractions dropped", R"({"data":{"HTemp":55.9,"LTemp":-3.7}})", "777777777777/777/7777", 55, -3, 0,
         0, 0},
        {"not JSON", "HTTP/1.1 200 OK", "777777777777/777/7777", 60, 0, 0, 0, 0},
        {"no data", R"({"code":0})", "777777777777/777/7777", 60, 0, 0, 0, 0},
        {"empty", "", "777777777777/777/7777", 60, 0, 0, 0, 0},
    };
    for (const body_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        reset_settings();
        // The parser takes a writable char pointer, so each case hands it a private copy instead
        // of the string literal.
        std::string body = c.body;
        parse_config_and_update(body.data());
        EXPECT_EQ(outputs(), c.outputs);
        EXPECT_EQ(conf_setting.temperature_h, c.temperature_h);
        EXPECT_EQ(conf_setting.temperature_l, c.temperature_l);
        EXPECT_EQ(conf_setting.ext_dc12_en, c.ext_dc12);
        EXPECT_EQ(conf_setting.ext_ac24_en, c.ext_ac24);
        EXPECT_EQ(conf_setting.ext_ac220_en, c.ext_ac220);
    }
}

// A one-shot HTTP server on 127.0.0.1:8088 (the box's own loopback).
class http_once {
   public:
    // What the server does once the request head has arrived: WHOLE answers in one send, SPLIT
    // sends head and body apart, CLOSE hangs up without a byte, and SILENT keeps the connection
    // open without answering.
    enum mode_t { WHOLE, SPLIT, CLOSE, SILENT };
    // Binding and listening happen here, before the thread starts, so a client may connect as soon
    // as the constructor returns, even if serve() has not reached accept yet. If either call
    // fails, no thread is started and bound() tells the test.
    http_once(mode_t mode, std::string response) : mode_(mode), response_(std::move(response)) {
        listener_.reset(socket(AF_INET, SOCK_STREAM, 0));
        int one = 1;
        // Several tests bind the same port one after another. Without this option a bind could
        // fail while a connection of the previous server is still in its TIME_WAIT state.
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(CLOUD_HTTP_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                 listen(listener_.get(), 1) == 0;
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    // The thread uses this object's members and has to end before they go. serve() waits in
    // accept, so a test that got a bound server must also connect to it, or this join does not
    // return.
    ~http_once() {
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }
    // Joining first makes sure that the server thread has finished writing request_ before it is
    // read here.
    std::string request() {
        if (thread_.joinable()) thread_.join();
        return request_;
    }

   private:
    void serve() {
        fd_guard c(accept(listener_.get(), nullptr, nullptr));
        if (!c.ok()) return;
        char buf[2048];
        // TCP may deliver the request in pieces, so they are collected until the blank line that
        // ends the head. If the client closes or an error occurs before that, no answer is sent.
        while (request_.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = recv(c.get(), buf, sizeof(buf), 0);
            if (n <= 0) return;
            request_.append(buf, static_cast<size_t>(n));
        }
        if (mode_ == WHOLE) send(c.get(), response_.data(), response_.size(), 0);
        if (mode_ == SPLIT) {
            // The 4 counts the blank line's own bytes as part of the head. The response given for
            // SPLIT therefore has to contain one.
            size_t head = response_.find("\r\n\r\n") + 4;
            send(c.get(), response_.data(), head, 0);
            std::this_thread::sleep_for(300ms);
            send(c.get(), response_.data() + head, response_.size() - head, 0);
        }
        // Holding on one second longer than the client's limit makes the client run into its own
        // timeout rather than see a close.
        if (mode_ == SILENT) std::this_thread::sleep_for(std::chrono::seconds(CLOUD_HTTP_WAIT_SEC + 1));
    }
    mode_t mode_;
    std::string response_;
    fd_guard listener_;
    bool bound_ = false;
    std::thread thread_;
    std::string request_;
};

// The limits 44 and 4 differ from the 60 and 0 of reset_settings(), so a test can tell whether
// this body was applied.
const std::string RESPONSE =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 30\r\n\r\n"
    R"({"data":{"HTemp":44,"LTemp":4}})";

TEST(SocketOptConfig, FetchWholeResponse) {
    reset_settings();
    http_once server(http_once::WHOLE, RESPONSE);
    ASSERT_TRUE(server.bound());
    EXPECT_EQ(update_cloud_config(), 0);
    EXPECT_EQ(conf_setting.temperature_h, 44);
    EXPECT_EQ(conf_setting.temperature_l, 4);
    char expected[1024];
    // RequestText pins the exact wording, so here the same builder supplies the expected text and
    // the test checks that it reaches the server unchanged.
    cloud_config_request(expected, sizeof(expected));
    EXPECT_EQ(server.request(), expected);
}

// The body follows the head by 300 ms, and the fetch parses what the first receive brought. A head
// alone is not JSON, so the parser prints its message and the limit stays 60. The return value is
// still 0, which therefore does not prove that settings were applied.
TEST(SocketOptConfig, FetchBodyInASecondSegmentIsNotSeen) {
    reset_settings();
    http_once server(http_once::SPLIT, RESPONSE);
    ASSERT_TRUE(server.bound());
    testing::internal::CaptureStdout();
    EXPECT_EQ(update_cloud_config(), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("parse str failed!\r"), std::string::npos);
    EXPECT_EQ(conf_setting.temperature_h, 60);
}

// Tells the results apart: -1 when the server closes without data, 0 when the wait runs out, 1
// when no connection is made. The inner blocks matter, because each server must be gone before the
// next one binds the port and before the refused case runs.
TEST(SocketOptConfig, FetchFailures) {
    reset_settings();
    {
        http_once server(http_once::CLOSE, "");
        ASSERT_TRUE(server.bound());
        EXPECT_EQ(update_cloud_config(), -1) << "closed without data";
    }
    {
        auto t0 = std::chrono::steady_clock::now();
        http_once server(http_once::SILENT, "");
        ASSERT_TRUE(server.bound());
        EXPECT_EQ(update_cloud_config(), 0) << "no answer";
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(CLOUD_HTTP_WAIT_SEC) - 200ms);
    }
    // Nothing listens: refused.
    EXPECT_EQ(update_cloud_config(), 1);
    // A host name is not resolved by the fetch.
    strcpy(conf_setting.server_ip, "localhost");
    EXPECT_EQ(update_cloud_config(), 1);
    EXPECT_EQ(conf_setting.temperature_h, 60);
}

}  // namespace
