/*
 * Checks the breaker's serial protocol: Modbus CRCs, command and poll frames, reply parsing, and
 * the trip totals kept in conf_setting and in a file. Port tests hand the code a pseudo-terminal
 * as its UART_RECLOSING port and play the breaker on the other end. A poll sends the request and
 * waits, while a separate read stores the reply in the shared box_status block, so breaker_step
 * runs the two in different threads. A descriptor of -1 plays a failed port. The fixture resets
 * the block, the settings and the descriptor for each test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_breaker.h"
#include "dev_opt_ext.h"
#include "dev_opt_uart.h"
#include "history_opt.h"
#include "serial_pty.h"

namespace {

using bytes = std::vector<uint8_t>;

uint16_t crc_of(const bytes &b) {
    return modbus_crc16(b.data(), b.size());
}

// Unit-20 reply: status, voltage, current, leakage, five trip counts, then thunder at byte 33.
bytes unit20_reply(int16_t status, int16_t voltage, int16_t current, int16_t leakage, const int16_t counts[5],
                   int16_t thunder) {
    // 37 bytes are 3 of header, 32 of data (0x20) and 2 of CRC. Data bytes not set below stay 0.
    bytes r(37, 0);
    r[0] = 0x14;
    r[1] = 0x03;
    r[2] = 0x20;
    // Registers go high byte first, and a negative value as its 16-bit pattern: -2 becomes FF FE.
    auto put = [&](int at, int16_t v) {
        r[at] = uint8_t(uint16_t(v) >> 8);
        r[at + 1] = uint8_t(v);
    };
    put(3, status);
    put(5, voltage);
    put(7, current);
    put(9, leakage);
    // The counts fill bytes 11 to 20, two bytes each.
    for (int i = 0; i < 5; i++) put(11 + 2 * i, counts[i]);
    put(33, thunder);
    // The CRC covers the 35 bytes before it and goes low byte first, unlike the registers.
    uint16_t crc = modbus_crc16(r.data(), 35);
    r[35] = uint8_t(crc);
    r[36] = uint8_t(crc >> 8);
    return r;
}

// Unit-1 poll reply: 11 registers from register 1.
bytes unit1_reply(const uint16_t regs[11]) {
    // 0x16 is 22 data bytes for 11 registers. regs[i] therefore starts at byte 3 + 2 * i, and the
    // whole reply is 27 bytes.
    bytes r = {0x01, 0x03, 0x16};
    for (int i = 0; i < 11; i++) {
        r.push_back(uint8_t(regs[i] >> 8));
        r.push_back(uint8_t(regs[i]));
    }
    uint16_t crc = modbus_crc16(r.data(), r.size());
    r.push_back(uint8_t(crc));
    r.push_back(uint8_t(crc >> 8));
    return r;
}

// The breaker part of box_status as one comparable value. Mind the order when writing expected
// values: current and leakage come before voltage here, while both replies send voltage ahead of
// them.
struct breaker_fields {
    uint8_t valid;
    int16_t status, current, leakage, voltage, curerr, leakerr, vinlerr, vinherr, vinoff, thunder;
    bool operator==(const breaker_fields &) const = default;
};

// The block as other threads see it.
breaker_fields fields_now() {
    box_status_t b;
    // Fills a local copy, of which only the breaker fields are used.
    dev_reclosing_block_snapshot(&b);
    return {b.breaker_valid,   b.breaker_status, b.breaker_current, b.breaker_leakage,
            b.breaker_voltage, b.breaker_curerr, b.breaker_leakerr, b.breaker_vinlerr,
            b.breaker_vinherr, b.breaker_vinoff, b.breaker_thunder};
}

// Lets a failed comparison print the fields. valid is cast because a uint8_t would print as a
// character.
std::ostream &operator<<(std::ostream &os, const breaker_fields &f) {
    return os << "valid " << int(f.valid) << " status " << f.status << " current " << f.current << " leakage "
              << f.leakage << " voltage " << f.voltage << " counts " << f.curerr << "," << f.leakerr << ","
              << f.vinlerr << "," << f.vinherr << "," << f.vinoff << " thunder " << f.thunder;
}

// Gives an empty text when the file is missing, which the totals test relies on.
std::string read_file(const char *path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Breaker : public testing::Test {
   protected:
    void SetUp() override {
        // Starts with an empty block, zero totals and no port, so writes fail until a test sets a
        // descriptor.
        dev_reclosing_block_clear();
        box_status.change_flags = 0;
        conf_setting = {};
        dev_uart[UART_RECLOSING].fd = -1;
    }
    // The test's serial_pty has closed its descriptor by now. The system may hand the same number
    // out again, so it must not stay in the table.
    void TearDown() override { dev_uart[UART_RECLOSING].fd = -1; }
};

}  // namespace

TEST(ModbusCrc, CheckValuesAndFrames) {
    const char *check = "123456789";
    EXPECT_EQ(modbus_crc16(reinterpret_cast<const uint8_t *>(check), 9), 0x4B37);  // CRC-16/MODBUS check
    // With no bytes the CRC is still its start value.
    EXPECT_EQ(crc_of({}), 0xFFFF);
    EXPECT_EQ(crc_of({0x01, 0x03, 0x00, 0x00, 0x00, 0x0A}), 0xCDC5);  // read 10 registers from 0: C5 CD

    // The breaker frames carry the CRC of their first six bytes, low byte first.
    const bytes frames[] = {
        {0x01, 0x03, 0x00, 0x01, 0x00, 0x0B, 0x55, 0xCD},
        {0x01, 0x05, 0x00, 0x33, 0xFF, 0x00, 0x7C, 0x35},
        {0x01, 0x05, 0x00, 0x32, 0xFF, 0x00, 0x2D, 0xF5},
        {0x14, 0x06, 0x00, 0x0F, 0x00, 0x08, 0xBA, 0xCA},
    };
    for (const auto &f : frames) {
        // For the first frame this is 0xCD55, which goes out as 55 CD.
        uint16_t crc = modbus_crc16(f.data(), 6);
        EXPECT_EQ(f[6], crc & 0xFF);
        EXPECT_EQ(f[7], crc >> 8);
        // A whole frame checks to zero.
        EXPECT_EQ(modbus_crc16(f.data(), 8), 0);
    }
    // The extension board request carries the same CRC high byte first.
    uint16_t ext = modbus_crc16(EXT_BOARD_REQUEST, 6);
    EXPECT_EQ(EXT_BOARD_REQUEST[6], ext >> 8);
    EXPECT_EQ(EXT_BOARD_REQUEST[7], ext & 0xFF);
}

TEST_F(Breaker, CommandFramesOnTheWire) {
    const struct {
        int (*send)(void);
        bytes frame;
        const char *printed;
    } cases[] = {
        {dev_reclosing_restart,
         {0x01, 0x05, 0x00, 0x33, 0xFF, 0x00, 0x7C, 0x35},
         "0x01 0x05 0x00 0x33 0xff 0x00 0x7c 0x35 \n"},
        {dev_reclosing_close,
         {0x01, 0x05, 0x00, 0x32, 0xFF, 0x00, 0x2D, 0xF5},
         "0x01 0x05 0x00 0x32 0xff 0x00 0x2d 0xf5 \n"},
        {dev_reclosing_reset_alarm,
         {0x14, 0x06, 0x00, 0x0F, 0x00, 0x08, 0xBA, 0xCA},
         "0x14 0x06 0x00 0x0f 0x00 0x08 0xba 0xca \n"},
    };
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    dev_uart[UART_RECLOSING].fd = pty.slave();
    for (const auto &c : cases) {
        testing::internal::CaptureStdout();
        // 8 is the length of a whole frame. received below then empties the line, so the next case
        // sees only its own bytes.
        EXPECT_EQ(c.send(), 8);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(pty.received(), c.frame);
    }
}

TEST_F(Breaker, CommandWriteFailureGoesToHistory) {
    history_opt_init();
    testing::internal::CaptureStdout();
    // The fixture left the descriptor at -1, so all three writes fail.
    dev_reclosing_restart();
    dev_reclosing_close();
    dev_reclosing_reset_alarm();
    testing::internal::GetCapturedStdout();
    std::string history = read_file("/usr/history/history");
    size_t count = 0;
    // at++ steps past the start of the last match so that find moves on to the next one. The three
    // commands log the same text, hence the count of 3.
    for (size_t at = 0; (at = history.find(" ---- reclosing close failed!\n", at)) != std::string::npos; at++)
        count++;
    EXPECT_EQ(count, 3u) << history;
}

TEST_F(Breaker, PollFrameAndFailure) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    dev_uart[UART_RECLOSING].fd = pty.slave();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_reclosing_info_update(), 0);
    // The poll holds its caller for about a second, the time in which a reader can take the reply.
    // 990 ms leaves a little slack for the timer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
    EXPECT_EQ(pty.received(), (bytes{0x01, 0x03, 0x00, 0x01, 0x00, 0x0B, 0x55, 0xCD}));

    // A failed write clears the block at once.
    const uint16_t regs[11] = {230, 150, 3, 0, 0, 0, 0x5, 0, 0, 7, 0};
    bytes reply = unit1_reply(regs);
    // Fills the block first, so that its clearing can be seen.
    dev_reclosing_parse_reply(reply.data(), int(reply.size()));
    ASSERT_EQ(box_status.breaker_valid, 1);
    dev_uart[UART_RECLOSING].fd = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_reclosing_info_update(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dev write rs485 failed!\r\n");
    EXPECT_EQ(fields_now(), breaker_fields{});
}

TEST_F(Breaker, ReplyForms) {
    const int16_t counts[5] = {11, 12, 13, 14, 15};
    const bytes full20 = unit20_reply(0x0009, 231, 1234, 28, counts, 6);
    // Fillers such as 0xAAAA sit in the registers that must be ignored, so reading a wrong one
    // shows. Used are index 0 for voltage, 1 for current, 2 for leakage, 6 for status and 9 for
    // thunder.
    const uint16_t regs[11] = {229, 560, 30, 0xAAAA, 0xBBBB, 0xCCCC, 0x0004, 0xDDDD, 0xEEEE, 9, 0xFFFF};
    const bytes full1 = unit1_reply(regs);
    // Ten bytes hold the header, three whole registers and one byte of the fourth. Status would
    // start at byte 15 and thunder at byte 21, both past the end.
    const bytes short1(full1.begin(), full1.begin() + 10);

    const breaker_fields after20 = {1, 0x0009, 1234, 28, 231, 11, 12, 13, 14, 15, 6};
    const struct {
        const char *what;
        bytes reply;
        breaker_fields expect;
    } cases[] = {
        {"unit 20 sets every field", full20, after20},
        {"unit 1 leaves the trip counts", full1, {1, 0x0004, 560, 30, 229, 11, 12, 13, 14, 15, 9}},
        {"10-byte unit 1: status and thunder read 0", short1, {1, 0, 560, 30, 229, 11, 12, 13, 14, 15, 0}},
        {"other unit", {0x02, 0x03, 0x16, 1, 2, 3, 4, 5, 6, 7, 8}, after20},
        {"other function", {0x01, 0x04, 0x16, 1, 2, 3, 4, 5, 6, 7, 8}, after20},
        {"unit 1 with another count", {0x01, 0x03, 0x02, 0x00, 0x05, 0x12, 0x34}, after20},
        {"echo of the alarm reset", {0x14, 0x06, 0x00, 0x0F, 0x00, 0x08, 0xBA, 0xCA}, after20},
        {"two bytes only", {0x01, 0x03}, after20},
    };
    for (const auto &c : cases) {
        // Each case starts from the same unit-20 values, so a reply that is ignored must leave
        // after20, and a unit-1 reply shows which fields it keeps.
        dev_reclosing_block_clear();
        dev_reclosing_parse_reply(full20.data(), int(full20.size()));
        dev_reclosing_parse_reply(c.reply.data(), int(c.reply.size()));
        EXPECT_EQ(fields_now(), c.expect) << c.what;
    }
    // Negative values are stored as the 16-bit pattern.
    const int16_t neg[5] = {-1, 0, 0, 0, 0};
    bytes r = unit20_reply(0, -2, 0, 0, neg, 0);
    dev_reclosing_parse_reply(r.data(), int(r.size()));
    EXPECT_EQ(box_status.breaker_voltage, -2);
    EXPECT_EQ(box_status.breaker_curerr, -1);
}

TEST_F(Breaker, ReaderStoresRepliesAndClearsOnError) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    dev_uart[UART_RECLOSING].fd = pty.slave();
    // Nothing has been sent yet: a read without data gives 0, unlike the -1 of a bad descriptor.
    EXPECT_EQ(dev_reclosing_read_once(), 0);

    const uint16_t regs[11] = {230, 150, 3, 0, 0, 0, 0x1, 0, 0, 2, 0};
    // send returns once all 27 bytes are readable, so a single read can take the whole reply.
    pty.send(unit1_reply(regs));
    EXPECT_EQ(dev_reclosing_read_once(), 27);
    EXPECT_EQ(fields_now(), (breaker_fields{1, 1, 150, 3, 230, 0, 0, 0, 0, 0, 2}));

    dev_uart[UART_RECLOSING].fd = -1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(dev_reclosing_read_once(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dev read reclosing_info failed! length:-1\r\n");
    EXPECT_EQ(fields_now(), breaker_fields{});
}

// An RS485 transceiver that hears its own line gives the box's request back ahead of the reply,
// in the same chunk when the breaker answers within the frame gap.
TEST_F(Breaker, ReaderSkipsTheEchoOfTheBoxsOwnRequest) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    // Sets the line parameters along with the descriptor, where the other port tests set the
    // descriptor alone.
    dev_uart[UART_RECLOSING] = {pty.slave(), 9600, 8, 1, 'N'};
    const uint16_t regs[11] = {230, 150, 3, 0, 0, 0, 0x1, 0, 0, 2, 0};
    const int16_t counts[5] = {1, 2, 3, 4, 5};
    // Copied from the driver's own frame constants, so the echo follows any change to them.
    const bytes poll(RECLOSING_POLL_FRAME.begin(), RECLOSING_POLL_FRAME.end());
    const bytes reset(RECLOSING_RESET_ALARM_FRAME.begin(), RECLOSING_RESET_ALARM_FRAME.end());
    const breaker_fields after1 = {1, 1, 150, 3, 230, 0, 0, 0, 0, 0, 2};
    const struct {
        const char *what;
        std::vector<bytes> parts;
        breaker_fields expect;
    } cases[] = {
        {"poll echo and reply", {poll, unit1_reply(regs)}, after1},
        {"alarm reset echo, poll echo and unit-20 reply",
         {reset, poll, unit20_reply(0, 231, 7, 8, counts, 9)},
         {1, 0, 7, 8, 231, 1, 2, 3, 4, 5, 9}},
        {"echo alone", {poll}, breaker_fields{}},
        {"echo and a cut reply: the rest reads 0",
         {poll, bytes{0x01, 0x03, 0x16, 0x00, 0xE6}},
         {1, 0, 0, 0, 230, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Cleared so that an echo alone must leave the block empty. The cut reply holds one
        // register only, 00 E6, a voltage of 230.
        dev_reclosing_block_clear();
        bytes chunk;
        // The parts go out as one chunk, so the reader has to find where the echo ends and the
        // reply begins.
        for (const bytes &p : c.parts) chunk.insert(chunk.end(), p.begin(), p.end());
        pty.send(chunk);
        // The result counts the echo too: 8 + 27 = 35 in the first case, although only the reply
        // sets fields.
        EXPECT_EQ(dev_reclosing_read_once(), int(chunk.size())) << c.what;
        EXPECT_EQ(fields_now(), c.expect) << c.what;
    }
}

// total is the lasting 32-bit sum; old and now are two readings of a 16-bit counter. A counter
// that grew adds the difference (100 + 9 - 7 = 102), and one that went back adds its new value
// (100 + 3 = 103). In the last row 100 + 5535 = 5635 is still below the counter, so the total
// becomes 65535.
TEST(UpdateTotalCnt, Table) {
    const struct {
        uint32_t total;
        uint16_t old, now;
        uint32_t expect;
    } cases[] = {
        {0, 0, 5, 5},                // total below the counter: taken over
        {5, 5, 5, 5},                // no change
        {5, 5, 0, 5},                // counter reset to 0
        {5, 0, 1, 6},                // counting again after the reset
        {100, 7, 3, 103},            // counter went back: its new value is added
        {100, 7, 9, 102},            // increment
        {100, 60000, 65535, 65535},  // a total below the counter is raised to it
    };
    for (const auto &c : cases) {
        // A copy, because the total is changed in place through the pointer.
        uint32_t total = c.total;
        update_total_cnt(&total, &c.old, &c.now);
        EXPECT_EQ(total, c.expect) << c.total << " " << c.old << " " << c.now;
    }
}

namespace {

// Plays the breaker for one monitor step: answers the poll with reply (or stays silent when it
// is empty) while the reader pass runs, as the reader thread would during the poll's wait.
void breaker_step(serial_pty &pty, const bytes &reply) {
    // This thread is both breaker and reader. The reply has to be stored while the poll step is
    // still waiting, so that the step finds the new values when its wait ends.
    std::thread breaker([&] {
        // 900 ms for the first byte stays below the poll's wait of about a second.
        bytes poll = pty.received(900);
        EXPECT_EQ(poll, (bytes{0x01, 0x03, 0x00, 0x01, 0x00, 0x0B, 0x55, 0xCD}));
        if (!reply.empty()) pty.send(reply);
        dev_reclosing_read_once();
    });
    dev_reclosing_poll_step();
    breaker.join();
}

// Runs step with the breaker port gone (descriptor -1), its console lines swallowed.
template <typename F>
void without_port(serial_pty &pty, F step) {
    // Only the table entry changes while the pseudo-terminal stays open, so putting the descriptor
    // back is enough to reach the breaker again.
    dev_uart[UART_RECLOSING].fd = -1;
    testing::internal::CaptureStdout();
    step();
    testing::internal::GetCapturedStdout();
    dev_uart[UART_RECLOSING].fd = pty.slave();
}

}  // namespace

TEST_F(Breaker, PollStepChangeBitAndTotals) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    dev_uart[UART_RECLOSING].fd = pty.slave();
    int32_t *totals[5] = {&conf_setting.curerr_cnt, &conf_setting.leakerr_cnt, &conf_setting.vinlerr_cnt,
                          &conf_setting.vinherr_cnt, &conf_setting.vinoff_cnt};

    // Every counter follows 5, 5, 0, 1: the totals read 5, 5, 5, 6.
    const int16_t seq[] = {5, 5, 0, 1};
    const int32_t expect[] = {5, 5, 5, 6};
    const bool changed[] = {true, false, true, true};
    // Step 0 goes from 0 to 5. Step 1 repeats 5, so nothing changes and the bit stays clear. In
    // step 2 the counters fall to 0: the totals keep 5, but the readings changed, so the bit is
    // set. Step 3 goes from 0 to 1 and adds 1.
    for (int step = 0; step < 4; step++) {
        // Cleared by hand so that the bit checked below can only come from this step.
        box_status.change_flags = 0;
        const int16_t counts[5] = {seq[step], seq[step], seq[step], seq[step], seq[step]};
        breaker_step(pty, unit20_reply(0, 230, 100, 2, counts, 0));
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(*totals[i], expect[step]) << "step " << step << " counter " << i;
        EXPECT_EQ((box_status.change_flags & CHG_BREAKER) != 0, changed[step]) << "step " << step;
    }
    EXPECT_EQ(conf_setting.thunder_cnt, 0);
}

// A failed read or poll clears the block; once readings return, the trips counted before are
// not counted again, and unit-1 replies (which carry no counts) do not move the totals.
TEST_F(Breaker, ClearedBlockDoesNotRecountTrips) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 9600, 8, 'N', 1), 0);
    dev_uart[UART_RECLOSING].fd = pty.slave();
    const int16_t five[5] = {5, 5, 5, 5, 5};
    const int16_t seven[5] = {7, 5, 5, 5, 5};
    const uint16_t regs[11] = {230, 150, 3, 0, 0, 0, 0, 0, 0, 0, 0};

    breaker_step(pty, unit20_reply(0, 230, 100, 2, five, 0));
    ASSERT_EQ(conf_setting.curerr_cnt, 5);

    // Read error: block cleared, totals kept.
    without_port(pty, dev_reclosing_read_once);
    EXPECT_EQ(fields_now(), breaker_fields{});

    // After the clear the counts in the block read 0, and a unit-1 reply leaves them so. If that 0
    // were taken as the last reading, the next 5 would be added again and the total would become
    // 10.
    breaker_step(pty, unit1_reply(regs));
    EXPECT_EQ(conf_setting.curerr_cnt, 5);
    breaker_step(pty, unit20_reply(0, 230, 100, 2, five, 0));
    EXPECT_EQ(conf_setting.curerr_cnt, 5);
    EXPECT_EQ(conf_setting.leakerr_cnt, 5);

    // Failed poll: block cleared, totals kept; two new trips are counted once.
    without_port(pty, dev_reclosing_poll_step);
    EXPECT_EQ(fields_now(), breaker_fields{});
    // Only the first counter moved, from 5 to 7, so it adds 2 while leakerr_cnt stays at 5.
    breaker_step(pty, unit20_reply(0, 230, 100, 2, seven, 0));
    EXPECT_EQ(conf_setting.curerr_cnt, 7);
    EXPECT_EQ(conf_setting.leakerr_cnt, 5);
}

TEST_F(Breaker, TotalsFile) {
    // Removes a file left by an earlier run, so the empty text below shows that argument 0 writes
    // nothing.
    unlink(RECLOSING_INFO_PATH);
    conf_setting.thunder_cnt = 1;
    conf_setting.curerr_cnt = 22;
    conf_setting.leakerr_cnt = 333;
    conf_setting.vinlerr_cnt = 0;
    // A negative total and one above 65535 show that the file carries signed values wider than the
    // 16-bit counters.
    conf_setting.vinherr_cnt = -5;
    conf_setting.vinoff_cnt = 70000;
    EXPECT_EQ(reclosing_info_update(0), 0);
    EXPECT_EQ(read_file(RECLOSING_INFO_PATH), "");
    EXPECT_EQ(reclosing_info_update(1), 0);
    const char *expect =
        "thunder_cnt=1\ncurerr_cnt=22\nleakerr_cnt=333\nvinlerr_cnt=0\nvinherr_cnt=-5\nvinoff_cnt=70000\n";
    EXPECT_EQ(read_file(RECLOSING_INFO_PATH), expect);
    // Written afresh every time, committed whole: nothing is left beside it.
    EXPECT_EQ(reclosing_info_update(1), 0);
    EXPECT_EQ(read_file(RECLOSING_INFO_PATH), expect);
    EXPECT_NE(access(RECLOSING_INFO_NEW_PATH, F_OK), 0);
    // A new copy that cannot be written leaves the old totals whole.
    ASSERT_EQ(mkdir(RECLOSING_INFO_NEW_PATH, 0700), 0);
    conf_setting.thunder_cnt = 9;
    // The result is 0 here too, so it does not tell whether the file was written; the file text
    // does.
    EXPECT_EQ(reclosing_info_update(1), 0);
    EXPECT_EQ(read_file(RECLOSING_INFO_PATH), expect);
    rmdir(RECLOSING_INFO_NEW_PATH);
}
