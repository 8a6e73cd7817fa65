/*
 * Tests the extension board's traffic over pseudo-terminals that take the place of the serial
 * ports. A request goes out on RS485, the reply is decoded into dc_info, ac24_info and ac220_info,
 * and received chunks are kept in the uart_msg slots; rs485_rs232_read_once joins these steps,
 * choosing the port from conf_setting and page_at_uart_service. All of this state is global, so
 * the fixture resets it before each test, and a test must set the descriptors in dev_uart before
 * it calls the sender or expects a port to be read.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "conf_opt.h"
#include "dev_opt_ext.h"
#include "dev_opt_uart.h"
#include "serial_pty.h"

namespace {

using bytes = std::vector<uint8_t>;

// A board reply with values 0..16 set to base + i (big-endian), and its two check bytes.
bytes board_reply(int16_t base) {
    // The third byte, 0x22, is 34: 17 values of two bytes. With 5 header bytes and 2 check bytes a
    // whole reply is 41 bytes, the length the reader tests expect.
    bytes r = {0x01, 0x01, 0x22, 0xAB, 0xAB};
    for (int i = 0; i < 17; i++) {
        uint16_t v = uint16_t(base + i);
        r.push_back(uint8_t(v >> 8));
        r.push_back(uint8_t(v));
    }
    r.push_back(0x12);
    r.push_back(0x34);
    return r;
}

bytes chunk_of(uint8_t fill, size_t len) {
    // The parentheses matter: with braces this would be a list of two bytes, len and fill.
    return bytes(len, fill);
}

bytes slot_data(int i) {
    const uint8_t *s = uart_msg[i];
    // The length comes from the slot's count byte, so a wrong count shows as wrong data in the
    // comparisons.
    return bytes(s + UART_MSG_DATA, s + UART_MSG_DATA + s[UART_MSG_COUNT]);
}

class ExtBoard : public testing::Test {
   protected:
    // ReaderChoosesThePort also calls this between its rows, so it must bring back the full
    // starting state and not rely on a new fixture object.
    void SetUp() override {
        ac_dc_info_init();
        for (int i = 0; i < UART_MSG_SLOTS; i++) uart_msg_slot_release(i);
        conf_setting = {};
        page_at_uart_service = 0;
        dev_uart[UART_RS232].fd = -1;
        dev_uart[UART_RS485].fd = -1;
    }
    void TearDown() override {
        // The descriptors belong to serial_pty objects local to the test body, which are destroyed
        // before this runs. Resetting to -1 keeps a stale number out of the table.
        dev_uart[UART_RS232].fd = -1;
        dev_uart[UART_RS485].fd = -1;
    }
};

}  // namespace

TEST_F(ExtBoard, RequestOnTheWire) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 115200, 8, 'N', 1), 0);
    dev_uart[UART_RS485].fd = pty.slave();
    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_ext_data_update(), 0);
    // The call itself takes about a second after a successful send; 990 ms leaves a little room
    // for timer rounding.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(990));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "0x01 0x01 0x00 0x00 0x00 0x11 0x06 0xfc \n");
    EXPECT_EQ(pty.received(), (bytes{0x01, 0x01, 0x00, 0x00, 0x00, 0x11, 0x06, 0xFC}));

    dev_uart[UART_RS485].fd = -1;
    testing::internal::CaptureStdout();
    // With no port the request is still printed before the write fails, and the result is 1
    // instead of 0.
    EXPECT_EQ(dev_ext_data_update(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "0x01 0x01 0x00 0x00 0x00 0x11 0x06 0xfc \ndev write rs485 failed!\r\n");
}

TEST_F(ExtBoard, ReplyFillsRecordsByTable) {
    bytes r = board_reply(100);
    testing::internal::CaptureStdout();
    parse_ext_data(r.data(), int(r.size()));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "start update ext board data!\r\n");

    // Value i of the reply is 100 + i. The first eight go to the DC channels in pairs, so channel
    // 3 takes values 6 and 7, that is 106 and 107.
    for (int ch = 0; ch < 4; ch++) {
        EXPECT_EQ(dc_info.present[ch], 1);
        EXPECT_EQ(dc_info.reading_a[ch], 100 + 2 * ch);
        EXPECT_EQ(dc_info.reading_b[ch], 101 + 2 * ch);
    }
    // Values 8 and 9 are the one AC 24 V pair.
    EXPECT_EQ(ac24_info.present[0], 1);
    EXPECT_EQ(ac24_info.reading_a[0], 108);
    EXPECT_EQ(ac24_info.reading_b[0], 109);
    // Value 10 is the single AC 220 V reading_a; values 11 to 16 are reading_b of channels 0 to 5.
    // Those six channels are marked present although five of them get no reading_a.
    EXPECT_EQ(ac220_info.reading_a[0], 110);
    for (int ch = 0; ch < 6; ch++) {
        EXPECT_EQ(ac220_info.present[ch], 1);
        EXPECT_EQ(ac220_info.reading_b[ch], 111 + ch);
    }
    // Nothing else is written.
    for (int ch = 4; ch < 12; ch++)
        EXPECT_EQ(dc_info.present[ch] | dc_info.reading_a[ch] | dc_info.reading_b[ch], 0);
    for (int ch = 1; ch < 12; ch++) {
        EXPECT_EQ(ac24_info.present[ch] | ac24_info.reading_a[ch] | ac24_info.reading_b[ch], 0);
        EXPECT_EQ(ac220_info.reading_a[ch], 0);
    }
    for (int ch = 6; ch < 12; ch++) EXPECT_EQ(ac220_info.present[ch] | ac220_info.reading_b[ch], 0);

    // The record travels raw: 16-bit values little-endian, readings at offsets 12 and 36.
    power_info_t copy;
    dev_ext_power_info_copy(&dc_info, &copy);
    // Twelve one-byte present flags fill offsets 0 to 11 and twelve 16-bit reading_a values 12 to
    // 35, which puts reading_b at 36. A changed field order or width would alter these bytes for
    // whoever receives the record.
    uint8_t raw[sizeof(power_info_t)];
    memcpy(raw, &copy, sizeof raw);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[12], 100);
    EXPECT_EQ(raw[13], 0);
    EXPECT_EQ(raw[36], 101);
}

TEST_F(ExtBoard, ShortReplyGivesZerosButMarksChannels) {
    // Both bytes of this base are non-zero, so a lost high or low byte can be told from a value
    // that was never there.
    bytes r = board_reply(0x0102);
    r.resize(12);  // values 0 to 2 and the high byte of 3
    testing::internal::CaptureStdout();
    parse_ext_data(r.data(), int(r.size()));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(dc_info.reading_a[0], 0x0102);
    EXPECT_EQ(dc_info.reading_b[0], 0x0103);
    EXPECT_EQ(dc_info.reading_a[1], 0x0104);
    // Value 3 is 0x0105. Its high byte is the last of the 12 bytes kept and the absent low byte
    // counts as zero, giving 0x0100.
    EXPECT_EQ(dc_info.reading_b[1], 0x0100);  // low byte missing
    for (int ch = 2; ch < 4; ch++) EXPECT_EQ(dc_info.reading_a[ch] | dc_info.reading_b[ch], 0);
    EXPECT_EQ(ac24_info.reading_a[0] | ac24_info.reading_b[0] | ac220_info.reading_a[0], 0);
    // Presence follows from the accepted header and not from the data, so channels without any
    // bytes are marked as well.
    for (int ch = 0; ch < 4; ch++) EXPECT_EQ(dc_info.present[ch], 1);
    EXPECT_EQ(ac24_info.present[0], 1);
    for (int ch = 0; ch < 6; ch++) EXPECT_EQ(ac220_info.present[ch], 1);
}

TEST_F(ExtBoard, OtherChunksLeaveRecordsAlone) {
    bytes good = board_reply(7);
    testing::internal::CaptureStdout();
    // A good reply comes first, so the records hold values that a wrongly accepted chunk would
    // overwrite with 9.
    parse_ext_data(good.data(), int(good.size()));
    const bytes others[] = {
        {0x01, 0x01, 0x22, 0xAB},                    // too short for the header
        {0x01, 0x01, 0x22, 0xAB, 0xAC, 0, 9, 0, 9},  // header byte 4 wrong
        {0x01, 0x03, 0x22, 0xAB, 0xAB, 0, 9, 0, 9},  // other function
        {0x02, 0x01, 0x22, 0xAB, 0xAB, 0, 9, 0, 9},  // other unit
    };
    for (const auto &o : others) parse_ext_data(o.data(), int(o.size()));
    // A null pointer must be ignored even with a plausible length.
    parse_ext_data(nullptr, 39);
    // One announcement for six calls: the rejected chunks print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "start update ext board data!\r\n");
    EXPECT_EQ(dc_info.reading_a[0], 7);
    EXPECT_EQ(ac220_info.reading_b[5], 7 + 16);
}

// Ten chunks without a drain fill slots 0 to 8, then keep replacing slot 9.
TEST_F(ExtBoard, SlotsFillThenReplaceTheLast) {
    // Chunk i is i + 1 bytes of value i, so content and length both tell which chunk a slot holds.
    // Each temporary vector lives until its store call has returned.
    for (int i = 0; i < 12; i++) uart_msg_store(chunk_of(uint8_t(i), size_t(i + 1)).data(), i + 1);
    for (int i = 0; i < 9; i++) {
        EXPECT_TRUE(uart_msg_slot_full(i));
        EXPECT_EQ(slot_data(i), chunk_of(uint8_t(i), size_t(i + 1))) << i;
    }
    EXPECT_TRUE(uart_msg_slot_full(9));
    // Chunks 9, 10 and 11 all went to slot 9, and the last one, 12 bytes of value 11, remains.
    EXPECT_EQ(slot_data(9), chunk_of(11, 12));
    // A shorter chunk in a reused slot leaves no trace of the longer one.
    EXPECT_EQ(uart_msg[9][UART_MSG_DATA + 12], 0);

    // A drained slot is the first free one again.
    uart_msg_slot_release(4);
    EXPECT_FALSE(uart_msg_slot_full(4));
    EXPECT_EQ(uart_msg[4][UART_MSG_COUNT], 0);
    // The other nine slots are still full, so the chunk can fit nowhere but in slot 4.
    uart_msg_store(chunk_of(0x44, 3).data(), 3);
    EXPECT_EQ(slot_data(4), chunk_of(0x44, 3));
}

// A chunk longer than a slot is spread over consecutive slots, in order, nothing cut.
TEST_F(ExtBoard, LongChunkSpreadsOverSlots) {
    bytes chunk(600);
    // Multiplying by 7 modulo 256 repeats only after 256 bytes, so a lost, doubled or swapped
    // stretch shows up when the slots are joined.
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = uint8_t(i * 7);
    uart_msg_store(chunk.data(), int(chunk.size()));
    EXPECT_EQ(uart_msg[0][UART_MSG_COUNT], UART_MSG_DATA_SIZE);
    EXPECT_EQ(uart_msg[1][UART_MSG_COUNT], UART_MSG_DATA_SIZE);
    // The remainder is what two full slots leave of the 600 bytes. The test relies on a slot size
    // that makes this exactly three slots.
    EXPECT_EQ(uart_msg[2][UART_MSG_COUNT], 600 - 2 * UART_MSG_DATA_SIZE);
    EXPECT_FALSE(uart_msg_slot_full(3));
    bytes joined;
    for (int i = 0; i < 3; i++) {
        bytes d = slot_data(i);
        joined.insert(joined.end(), d.begin(), d.end());
    }
    EXPECT_EQ(joined, chunk);
}

TEST_F(ExtBoard, ReaderIdlesWithoutPageOrBoard) {
    serial_pty pty;
    ASSERT_EQ(dev_uart_config(pty.slave(), 115200, 8, 'N', 1), 0);
    dev_uart[UART_RS485].fd = pty.slave();
    uart_msg_store(chunk_of(1, 5).data(), 5);
    pty.send(std::string("waiting"));
    auto t0 = std::chrono::steady_clock::now();
    // SetUp left the page flag and the board settings at zero, so the reader waits about two
    // seconds, returns -1 and wipes the slots, the chunk stored above included.
    EXPECT_EQ(rs485_rs232_read_once(), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1990));
    for (int i = 0; i < UART_MSG_SLOTS; i++)
        for (int b = 0; b < UART_MSG_SLOT_SIZE; b++) ASSERT_EQ(uart_msg[i][b], 0) << i << " " << b;
    EXPECT_EQ(serial_pty::pending(pty.slave()), 7);  // the port was not read
}

// The port: RS485 when uart_select is 0 or a board is fitted, RS232 otherwise.
// An RS485 transceiver that hears its own line gives the board request back ahead of the
// reply; the reply is decoded after it, and the slot keeps what the line delivered.
TEST_F(ExtBoard, ReaderDecodesTheReplyAfterTheEchoOfItsRequest) {
    serial_pty rs485;
    ASSERT_EQ(dev_uart_config(rs485.slave(), 115200, 8, 'N', 1), 0);
    // The initialiser order is descriptor, baud rate, data bits, stop bits, parity;
    // dev_uart_config takes parity before stop bits.
    dev_uart[UART_RS485] = {rs485.slave(), 115200, 8, 1, 'N'};
    conf_setting.ext_dc12_en = 1;
    bytes chunk(EXT_BOARD_REQUEST, EXT_BOARD_REQUEST + sizeof EXT_BOARD_REQUEST);
    const bytes reply = board_reply(50);
    chunk.insert(chunk.end(), reply.begin(), reply.end());
    rs485.send(chunk);
    testing::internal::CaptureStdout();
    // 8 request bytes and 41 reply bytes make 49, so the echo counts in the result.
    EXPECT_EQ(rs485_rs232_read_once(), 49);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("start update ext board data!"), std::string::npos);
    EXPECT_EQ(dc_info.present[0], 1);
    EXPECT_EQ(dc_info.reading_a[0], 50);
    EXPECT_EQ(slot_data(0), chunk);
}

TEST_F(ExtBoard, ReaderChoosesThePort) {
    serial_pty rs232, rs485;
    ASSERT_EQ(dev_uart_config(rs232.slave(), 115200, 8, 'N', 1), 0);
    ASSERT_EQ(dev_uart_config(rs485.slave(), 115200, 8, 'N', 1), 0);
    dev_uart[UART_RS232].fd = rs232.slave();
    dev_uart[UART_RS485].fd = rs485.slave();
    const bytes reply = board_reply(50);

    // A fitted board overrides uart_select 1 and needs no page. In the first row the same valid
    // reply arrives on RS485 but must not be decoded, since no board is fitted.
    const struct {
        const char *what;
        uint8_t page, dc12, ac24, ac220;
        int32_t select;
        bool rs485_read;
        bool parsed;
    } cases[] = {
        {"page, RS485 selected", 1, 0, 0, 0, 0, true, false},
        {"page, RS232 selected", 1, 0, 0, 0, 1, false, false},
        {"DC board fitted, RS232 selected", 0, 1, 0, 0, 1, true, true},
        {"AC 24 V board fitted, RS232 selected", 1, 0, 1, 0, 1, true, true},
        {"AC 220 V board fitted", 0, 0, 0, 1, 0, true, true},
    };
    for (const auto &c : cases) {
        SetUp();
        // SetUp has just set both descriptors to -1, so they are put back for each row.
        dev_uart[UART_RS232].fd = rs232.slave();
        dev_uart[UART_RS485].fd = rs485.slave();
        page_at_uart_service = c.page;
        conf_setting.ext_dc12_en = c.dc12;
        conf_setting.ext_ac24_en = c.ac24;
        conf_setting.ext_ac220_en = c.ac220;
        conf_setting.uart_select = c.select;
        // Both ports get different data in each row, so reading the wrong one gives the wrong
        // bytes instead of an empty result.
        rs232.send(std::string("rs232"));
        rs485.send(reply);

        testing::internal::CaptureStdout();
        int n = rs485_rs232_read_once();
        std::string out = testing::internal::GetCapturedStdout();
        bytes want = c.rs485_read ? reply : bytes{'r', 's', '2', '3', '2'};
        EXPECT_EQ(n, int(want.size())) << c.what;
        EXPECT_EQ(slot_data(0), want) << c.what;
        EXPECT_EQ(dc_info.present[0], c.parsed ? 1 : 0) << c.what;
        // rfind with position 0 is a prefix test: it returns 0 if the output starts with the text
        // and npos otherwise. The rest of the dump is not compared.
        EXPECT_EQ(
            out.rfind(c.rs485_read ? "RECV[ 41]: 0x01 0x01 0x22 0xab 0xab " : "RECV[  5]: 0x72 0x73 ", 0), 0u)
            << c.what << ": " << out;
        // Drain what the other port got.
        char buf[UART_RECV_SIZE];
        // Bytes left on the unread port would otherwise run into the next row's chunk and change
        // its length.
        dev_uart_recv(rs232.slave(), buf, sizeof buf);
        dev_uart_recv(rs485.slave(), buf, sizeof buf);
    }
}
