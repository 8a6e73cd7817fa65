// Control commands: payload scanning, settings, history texts, replies and switch datagrams.
#include "test_socket_opt_cmd.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "dev_opt_box_status.h"
#include "dev_opt_breaker.h"
#include "dev_opt_clip_name.h"
#include "dev_opt_gpio.h"
#include "dev_opt_uart.h"
#include "test_dev_opt_tree.h"

namespace {

using namespace std::chrono_literals;

// Builds an expected datagram: the head values cut to one byte each, then the id text, then zero
// bytes up to len. {0x20, 5, 1} with "r9" gives 5 bytes and 30 zeros for a length of 35.
std::string bytes(std::initializer_list<int> head, const std::string &id, size_t len) {
    std::string out;
    for (int b : head) out += static_cast<char>(b);
    out += id;
    out.resize(len, '\0');
    return out;
}

TEST(socket_opt_cmd_table, EveryCommandHasItsHandler) {
    const std::pair<int, socket_opt_handler_t> rows[] = {
        {121, socket_opt_parse_s1},  {122, socket_opt_parse_122}, {123, socket_opt_parse_123},
        {124, socket_opt_parse_124}, {210, socket_opt_parse_210}, {400, socket_opt_parse_400},
        {401, socket_opt_parse_401}, {403, socket_opt_parse_403}, {602, socket_opt_parse_602},
    };
    for (const auto &[id, handler] : rows) EXPECT_EQ(socket_opt_cmd_handler(id), handler) << id;
    // Command 601 is checked only for having a handler at all, not for which one.
    EXPECT_NE(socket_opt_cmd_handler(601), nullptr);
    // Ids outside the table must give a null pointer, also those close to real ones, such as 600
    // beside 601 and 602.
    for (int id : {0, 100, 200, 600, 700, 9999}) EXPECT_EQ(socket_opt_cmd_handler(id), nullptr) << id;
}

// Reads a leading number after optional blanks and a sign, stops at the first other character and
// gives 0 when there is no digit. Numbers beyond the int range stop at its ends; the lower end is
// written as a difference because 2147483648 itself does not fit an int.
TEST(socket_opt_cmd_value, DecimalTextSaturatedOrZero) {
    const std::pair<const char *, int> rows[] = {
        {"60", 60},
        {"-10", -10},
        {" 7x", 7},
        {"", 0},
        {"ab", 0},
        {"+3", 3},
        {"99999999999", 2147483647},
        {"-99999999999", -2147483647 - 1},
    };
    for (const auto &[text, v] : rows) EXPECT_EQ(cmd_value(text), v) << text;
}

using socket_opt_cmd = cmd_test;

TEST_F(socket_opt_cmd, TemperatureThresholds) {
    struct row_t {
        const char *payload;
        int high, low;
        const char *history;
        const char *request_id;
    };
    // Both h and high work as the name of the upper value. Value texts are cut to three
    // characters, so 1234 is stored and logged as 123. The history shows the text as received
    // while the setting holds its number: "ab" is logged as such but stored as 0. With an empty
    // request id the values are not found either, and both thresholds become 0.
    const row_t rows[] = {
        {"{[dev][r1][h:60,l:-10]}", 60, -10, "set temp range : -10 ~ 60", "r1"},
        {"{[dev][r2][]}", 0, 0, "set temp range :  ~ ", "r2"},
        {"{[dev][r3][high:1234,low:5]}", 123, 5, "set temp range : 5 ~ 123", "r3"},
        {"{[dev][r4][h:ab,l:7]}", 0, 7, "set temp range : 7 ~ ab", "r4"},
        {"{[dev][][h:1,l:2]}", 0, 0, "set temp range :  ~ ", ""},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.payload);
        // The handlers take a writable buffer, so each row runs on its own copy of the literal.
        std::string payload = r.payload;
        // A start value that no row expects proves that the handler really stored its result, also
        // where that is 0.
        conf_setting.temperature_h = 99;
        conf_setting.temperature_l = 99;
        socket_opt_parse_s1(-1, payload.data());
        EXPECT_EQ(conf_setting.temperature_h, r.high);
        EXPECT_EQ(conf_setting.temperature_l, r.low);
        EXPECT_EQ(saved("temperature_h"), std::to_string(r.high));
        EXPECT_EQ(saved("temperature_l"), std::to_string(r.low));
        EXPECT_EQ(history_texts().back(), r.history);
        // Reading the replies empties the queue, so this shows that the row caused exactly one
        // reply and leaves nothing for the next row.
        EXPECT_EQ(replies(), std::vector<std::string>{reply(r.request_id, "ok")});
    }
}

// Cutting the id must not disturb the scan of the part behind it: the thresholds 1 and 2 still
// arrive, and the reply carries the first 31 of the 40 characters.
TEST_F(socket_opt_cmd, LongRequestIdIsCutTo31Characters) {
    std::string id(40, 'i');
    std::string payload = "{[dev][" + id + "][h:1,l:2]}";
    socket_opt_parse_s1(-1, payload.data());
    EXPECT_EQ(conf_setting.temperature_h, 1);
    EXPECT_EQ(conf_setting.temperature_l, 2);
    EXPECT_EQ(replies(), std::vector<std::string>{reply(id.substr(0, 31).c_str(), "ok")});
}

// The 19 output settings in order dc_12v_1..12, ac_24v_1..3, ac_220v_1..4, and their keys.
const char *const output_keys[19] = {"dc_12v_1",  "dc_12v_2",  "dc_12v_3",  "dc_12v_4", "dc_12v_5",
                                     "dc_12v_6",  "dc_12v_7",  "dc_12v_8",  "dc_12v_9", "dc_12v_10",
                                     "dc_12v_11", "dc_12v_12", "ac_24v_1",  "ac_24v_2", "ac_24v_3",
                                     "ac_220v_1", "ac_220v_2", "ac_220v_3", "ac_220v_4"};
std::array<uint8_t *, 19> output_fields(void) {
    std::array<uint8_t *, 19> f{};
    // The conf_ functions count from 1, the array from 0: the 12 V outputs take 0 to 11, the 24 V
    // ones 12 to 14 and the 220 V ones 15 to 18. This order must stay that of output_keys, because
    // PowerOutputs uses one index for both.
    for (int n = 1; n <= 12; n++) f[n - 1] = conf_dc_12v(n);
    for (int n = 1; n <= 3; n++) f[11 + n] = conf_ac_24v(n);
    for (int n = 1; n <= 4; n++) f[14 + n] = conf_ac_220v(n);
    return f;
}

TEST_F(socket_opt_cmd, PowerOutputs) {
    sysfs_tree sys;
    struct row_t {
        const char *payload;
        int changed;  // index into output_fields, -1 none
        uint8_t value;
        const char *history;
        const char *result;
    };
    // In the payload t picks the group (1 for dc_12v, 0 for ac_24v, 2 for ac_220v) and i counts
    // from 0. For dc_12v, i 0 to 2 lead to the same array index, but 3 leads to 4 and 10 to 11, so
    // 11 is already out of range. The history repeats i as sent, not the name of the setting that
    // changed. An unknown t changes no setting and is still answered ok. A huge i is first limited
    // to 2147483647 and then refused.
    const row_t rows[] = {
        {"{[d][r][t:1,i:3,v:1]}", 4, 1, "set dc_12v_3 enable", "ok"},  // dc_12v_5, not dc_12v_4
        {"{[d][r][t:1,i:0,v:1]}", 0, 1, "set dc_12v_0 enable", "ok"},
        {"{[d][r][t:1,i:2,v:1]}", 2, 1, "set dc_12v_2 enable", "ok"},
        {"{[d][r][t:1,i:10,v:1]}", 11, 1, "set dc_12v_10 enable", "ok"},
        {"{[d][r][t:0,i:2,v:1]}", 14, 1, "set ac_24v_2 enable", "ok"},
        {"{[d][r][t:2,i:0,v:1]}", 15, 1, "set ac_220v_0 enable", "ok"},
        {"{[d][r][t:2,i:3,v:257]}", 18, 1, "set ac_220v_3 enable", "ok"},  // low byte
        {"{[d][r][t:5,i:0,v:1]}", -1, 0, "set dc_12v_0 enable", "ok"},
        {"{[d][r][]}", 12, 0, "set ac_24v_0 disable", "ok"},  // all values 0: ac_24v_1 off
        {"{[d][r][t:1,i:11,v:1]}", -1, 0, "set dc_12v_11 enable", "fail"},
        {"{[d][r][t:1,i:-1,v:1]}", -1, 0, "set dc_12v_-1 enable", "fail"},
        {"{[d][r][t:0,i:3,v:1]}", -1, 0, "set ac_24v_3 enable", "fail"},
        {"{[d][r][t:2,i:4,v:1]}", -1, 0, "set ac_220v_4 enable", "fail"},
        {"{[d][r][t:1,i:999999999999999,v:1]}", -1, 0, "set dc_12v_2147483647 enable", "fail"},
        {"{[d][r][t:0,i:999999999999999,v:1]}", -1, 0, "set ac_24v_2147483647 enable", "fail"},
        {"{[d][r][t:2,i:999999999999999,v:1]}", -1, 0, "set ac_220v_2147483647 enable", "fail"},
    };
    auto fields = output_fields();
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.payload);
        // 7 is neither on nor off as a command writes it, so an output changed by mistake shows up
        // in either direction.
        for (uint8_t *f : fields) *f = 7;
        for (int pin : {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1})
            sys.line(pin, 0);
        // Cleared for each row, so that the bits seen below come from this command and not from
        // the one before.
        box_status.change_flags = 0;
        std::string payload = r.payload;
        socket_opt_parse_123(-1, payload.data());
        for (size_t i = 0; i < fields.size(); i++)
            EXPECT_EQ(*fields[i], static_cast<int>(i) == r.changed ? r.value : 7) << "output " << i;
        EXPECT_EQ(history_texts().back(), r.history);
        EXPECT_EQ(replies(), std::vector<std::string>{reply("r", r.result)});
        // A refused command must leave the lines alone as well, not only the settings.
        bool applied = std::string(r.result) == "ok";
        // Re-applied outputs: the lines follow the settings and the report bits are set.
        EXPECT_EQ(sys.value(GPIO_DC12V_1)[0], applied && *fields[0] ? '1' : '0');
        EXPECT_EQ(box_status.change_flags.load() & 0x600u, applied ? 0x600u : 0u);
        if (applied && r.changed >= 0) {
            EXPECT_EQ(saved(output_keys[r.changed]), std::to_string(r.value));
        }
    }
}

TEST_F(socket_opt_cmd, SwitchPortDatagrams) {
    struct row_t {
        socket_opt_handler_t handler;
        std::string payload;
        std::string datagram;
        const char *history;
        const char *request_id;
    };
    // Port datagrams are 35 bytes: a command byte (0x20 for 122, 0x10 for 124), the low bytes of
    // port and value, then the id filled with zeros to 32 bytes. Port 300 is sent as 300 - 256 =
    // 44 and value -1 as 0xff, which the history calls enable. The reset datagram has no port or
    // value, so it is 1 + 32 = 33 bytes. An id of 31 characters still leaves one zero at the end.
    const row_t rows[] = {
        {socket_opt_parse_122, "{[d][r9][p:5,v:1]}", bytes({0x20, 5, 1}, "r9", 35), "set port5 enable", "r9"},
        {socket_opt_parse_124, "{[d][q][port:300,val:0]}", bytes({0x10, 44, 0}, "q", 35),
         "set port300 disable", "q"},
        {socket_opt_parse_122, "{[d][r][p:2,v:-1]}", bytes({0x20, 2, 0xff}, "r", 35), "set port2 enable",
         "r"},
        {socket_opt_parse_401, "{[d][reset1][v:0]}", bytes({0x10}, "reset1", 33), "cmd reset switch ",
         "reset1"},
        {socket_opt_parse_401, "{[d][reset2][]}", bytes({0x10}, "reset2", 33), "cmd reset switch ", "reset2"},
        {socket_opt_parse_122, "{[d][" + std::string(31, 'k') + "][p:1,v:1]}",
         bytes({0x20, 1, 1}, std::string(31, 'k'), 35), "set port1 enable", ""},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.payload);
        switch_peer sw;
        attach(sw);
        std::string payload = r.payload;
        r.handler(-1, payload.data());
        // Comparing the whole list also catches a datagram sent twice.
        EXPECT_EQ(sw.received(), std::vector<std::string>{r.datagram});
        EXPECT_EQ(history_texts().back(), r.history);
        // An empty request_id in the table means the row with the id of 31 characters.
        std::string id = r.request_id[0] ? r.request_id : std::string(31, 'k');
        EXPECT_EQ(replies(), std::vector<std::string>{reply(id.c_str(), "ok")});
        EXPECT_EQ(socket_link_sock(&socket_switch), sw.box) << "the socket stays open";
    }
}

// SetUp leaves the switch link at -1, and the test keeps it so. The commands are then answered ok
// although nothing can be sent, and each one still leaves its history line, hence three at the
// end.
TEST_F(socket_opt_cmd, SwitchCommandWithoutSocketIsAnsweredOk) {
    const std::pair<socket_opt_handler_t, const char *> rows[] = {
        {socket_opt_parse_122, "{[d][r7][p:3,v:0]}"},
        {socket_opt_parse_124, "{[d][r7][p:3,v:1]}"},
        {socket_opt_parse_401, "{[d][r7][v:0]}"},
    };
    for (const auto &[h, text] : rows) {
        std::string payload = text;
        h(-1, payload.data());
        EXPECT_EQ(replies(), std::vector<std::string>{reply("r7", "ok")});
    }
    EXPECT_EQ(history_texts().size(), 3u);
}

TEST_F(socket_opt_cmd, FailedSwitchSendRepliesFailOnceAndClosesTheSocket) {
    for (socket_opt_handler_t h : {socket_opt_parse_122, socket_opt_parse_124, socket_opt_parse_401}) {
        // A local datagram socket refuses the IPv4 destination.
        int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        snprintf(socket_switch.ip, sizeof(socket_switch.ip), "127.0.0.1");
        socket_switch.port = 7778;
        socket_link_set_sock(&socket_switch, s);
        // One payload serves all three handlers: the port commands read port 0 and value 0 from
        // it, and the reset command needs its value to be 0 to send anything.
        std::string payload = "{[d][r8][v:0,v:0]}";
        h(-1, payload.data());
        EXPECT_EQ(replies(), std::vector<std::string>{reply("r8", "fail")});
        // The link has to be set to -1 together with the close, otherwise TearDown would close the
        // same descriptor number again.
        EXPECT_EQ(socket_link_sock(&socket_switch), -1);
        // fcntl fails on a closed descriptor. This holds only while nothing has opened a new one
        // under the same number since the close.
        EXPECT_EQ(fcntl(s, F_GETFD), -1) << "descriptor closed";
    }
}

// Only value 0, which a missing value also gives, resets the switch. With 2 there is no datagram
// and no reply.
TEST_F(socket_opt_cmd, ResetWithOtherValuesOnlyWritesHistory) {
    switch_peer sw;
    attach(sw);
    std::string payload = "{[d][r5][v:2]}";
    socket_opt_parse_401(-1, payload.data());
    // The line feed of the text is a blank in the one-line history.
    EXPECT_EQ(history_texts(), std::vector<std::string>{"cmd reset box "});
    EXPECT_TRUE(replies().empty());
    // Nothing should come, so the full wait is spent on each run; 50 ms keeps it short.
    EXPECT_TRUE(sw.received(50).empty());
}

TEST_F(socket_opt_cmd, BreakerCommands) {
    int pipe_fd[2];
    // The pipe takes the place of the serial line. It does not block, so a handler that writes no
    // frame makes the read below fail instead of hanging the test.
    ASSERT_EQ(pipe2(pipe_fd, O_CLOEXEC | O_NONBLOCK), 0);
    // dev_uart is shared by the whole test program, so the descriptor is put back at the end,
    // before the pipe is closed.
    int saved_fd = dev_uart[UART_RECLOSING].fd;
    dev_uart[UART_RECLOSING].fd = pipe_fd[1];
    struct row_t {
        socket_opt_handler_t handler;
        const char *text;
        modbus_frame_t frame;
    };
    const row_t rows[] = {
        {socket_opt_parse_400, "restart reclosing!", RECLOSING_RESTART_FRAME},
        {socket_opt_parse_403, "close reclosing!", RECLOSING_CLOSE_FRAME},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.text);
        g_dev_restart = 0;
        std::string payload = "{[d][b1][x:1]}";
        r.handler(-1, payload.data());
        EXPECT_EQ(g_dev_restart.load(), 1);
        auto h = history_texts();
        ASSERT_GE(h.size(), 2u);
        // Both commands first write this same line with the request id; only the second line tells
        // a restart from a close.
        EXPECT_EQ(h[h.size() - 2], "reclosing restart! b1");
        EXPECT_EQ(h.back(), r.text);
        EXPECT_EQ(replies(), std::vector<std::string>{reply("b1", "ok")});
        uint8_t got[16] = {0};
        // The buffer has room for two frames, so a result of 8 shows that exactly one was written.
        ASSERT_EQ(read(pipe_fd[0], got, sizeof(got)), 8);
        EXPECT_EQ(memcmp(got, r.frame.data(), 8), 0);
    }
    dev_uart[UART_RECLOSING].fd = saved_fd;
    close(pipe_fd[0]);
    close(pipe_fd[1]);
}

TEST_F(socket_opt_cmd, ClipNamePart) {
    struct row_t {
        const char *payload;
        const char *suffix;
        int ready;
    };
    const std::string long_part(40, 'n');
    // The name runs from behind the first bar to the next # or the end of the text, so a second
    // bar belongs to it: a|x|y#z gives x|y. Without a bar, or with nothing between bar and #, the
    // suffix is empty and ready stays 0.
    const row_t rows[] = {
        {"{[d][r][x]}|cam01_site#rest", "cam01_site", 1},
        {"abc|def", "def", 1},
        {"|first#", "first", 1},
        {"no bar here#x", "", 0},
        {"a|#b", "", 0},
        {"a|x|y#z", "x|y", 1},
    };
    for (const row_t &r : rows) {
        SCOPED_TRACE(r.payload);
        // Old contents are put in first, because a payload without a name must clear them too and
        // not leave the last name in place.
        dev_video_name_set("junk", "old");
        std::string payload = r.payload;
        socket_opt_parse_602(-1, payload.data());
        EXPECT_STREQ(dev_video_name.prefix, "0");
        EXPECT_STREQ(dev_video_name.suffix, r.suffix);
        EXPECT_EQ(dev_video_name.ready, r.ready);
        EXPECT_TRUE(replies().empty());
    }
    std::string payload = "x|" + long_part + "#";
    socket_opt_parse_602(-1, payload.data());
    EXPECT_EQ(std::string(dev_video_name.suffix), long_part.substr(0, 31));
    char prefix[CLIP_NAME_PART_SIZE], suffix[CLIP_NAME_PART_SIZE];
    // Taking the name uses it up: the second call finds nothing until another command sets one.
    EXPECT_EQ(dev_video_name_take(prefix, suffix), 1);
    EXPECT_EQ(dev_video_name_take(prefix, suffix), 0) << "taken once";
}

// A reply takes its place in the queue after what other threads queued while its handler ran.
TEST_F(socket_opt_cmd, ReplyFollowsWhatWasQueuedDuringTheHandler) {
    std::vector<int> order;
    std::thread dispatcher([&] {
        // This thread has to be the dispatcher, since it both runs the handler and empties the
        // queue afterwards.
        queue_dispatcher_bind();
        std::thread status([] {
            std::this_thread::sleep_for(50ms);  // inside the handler's 200 ms pause
            socket_opt_queue_frame(106, "{[d][S9:00000001]}", 18, 106);
        });
        std::string payload = "{[d][r1][type:1,index:0,value:1]}";
        socket_opt_parse_123(-1, payload.data());
        // Joined before the queue is drained, so the status frame is certain to be in it.
        status.join();
        for (const queued_t &q : drain_queue()) order.push_back(q.msg_id);
    });
    dispatcher.join();
    // The handler started first, yet the frame queued during its pause comes out ahead of its
    // reply.
    EXPECT_EQ(order, (std::vector<int>{106, 200}));
}

}  // namespace
