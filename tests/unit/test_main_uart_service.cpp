/*
 * Exercises the serial path between the shared area and the two ports: hex text from the area
 * becomes bytes written to a port, and received chunks become hex text in the area. The conversion
 * functions are tested alone first, then the handlers run against pseudo-terminals whose slave
 * ends sit in dev_uart. The handlers find their input through the global intelligent_conf,
 * conf_setting, dev_uart and uart_msg, so the fixture must set these up before a call. Received
 * data passes through uart_msg slots, which the tests fill by hand.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conf_opt.h"
#include "dev_opt_ext.h"
#include "dev_opt_uart.h"
#include "main_uart_service.h"
#include "serial_pty.h"
#include "shm_opt.h"
#include "test_dev_opt_tree.h"
#include "test_socket_opt_cmd.h"

namespace {

intelligent_conf_t uart_area;

class uart_service_test : public cmd_test {
   protected:
    void SetUp() override {
        cmd_test::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked again
        // here before the rest of the setup runs.
        if (IsSkipped()) return;
        memset(&uart_area, 0, sizeof uart_area);
        intelligent_conf = &uart_area;
        // The slots are global, and a chunk left by an earlier test would otherwise turn up in the
        // next drain.
        for (int i = 0; i < UART_MSG_SLOTS; i++) uart_msg_slot_release(i);
        conf_setting.uart_select = 0;
        conf_setting.rs232_baud = conf_setting.rs485_baud = 115200;
        conf_setting.rs232_databit = conf_setting.rs485_databit = 8;
        conf_setting.rs232_stopbit = conf_setting.rs485_stopbit = 1;
        conf_setting.rs232_parity = conf_setting.rs485_parity = 'N';
        // Both ports begin with the same settings as conf_setting, so a later difference comes
        // from the code under test.
        dev_uart[UART_RS232] = {rs232.slave(), 115200, 8, 1, 'N'};
        dev_uart[UART_RS485] = {rs485.slave(), 115200, 8, 1, 'N'};
    }
    void TearDown() override {
        // The globals must stop referring to the area and the pty descriptors before the
        // serial_pty members are destroyed.
        intelligent_conf = nullptr;
        dev_uart[UART_RS232].fd = dev_uart[UART_RS485].fd = -1;
        cmd_test::TearDown();
    }
    // Clears the whole field first so a shorter text ends in a NUL. A text as long as the field or
    // longer fills it and leaves no terminator, which one test relies on.
    static void tx(const std::string &hex) {
        memset(uart_area.set_uart_tx, 0, sizeof uart_area.set_uart_tx);
        memcpy(uart_area.set_uart_tx, hex.data(), std::min(hex.size(), sizeof uart_area.set_uart_tx));
    }
    static std::string send(void) {
        testing::internal::CaptureStdout();
        uart_send_msg();
        return testing::internal::GetCapturedStdout();
    }
    // Fills a slot as a receiver would: data, then the count, then byte 0, which marks the slot
    // full. The count is a single byte, so a chunk can't exceed 255 bytes.
    static void fill_slot(int slot, const std::vector<uint8_t> &bytes) {
        memcpy(&uart_msg[slot][UART_MSG_DATA], bytes.data(), bytes.size());
        uart_msg[slot][UART_MSG_COUNT] = static_cast<uint8_t>(bytes.size());
        uart_msg[slot][0] = 1;
    }
    static std::string drain(void) {
        testing::internal::CaptureStdout();
        update_uart_dev_msg();
        return testing::internal::GetCapturedStdout();
    }
    static std::string rx_text(int slot) { return std::string(uart_area.uart_rx[slot].hex); }
    serial_pty rs232, rs485;
};

// Characters are not validated; letters outside A to F simply lose the code of '0'. For "a1" that
// is 49 * 16 + 1 = 785, or 0x311, kept as 0x11. For "G0" it is 23 * 16 = 368, or 0x170, kept as
// 0x70.
TEST(main_uart_service, HexTextToBytes) {
    struct {
        const char *text;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0103000A0001A408", {0x01, 0x03, 0x00, 0x0A, 0x00, 0x01, 0xA4, 0x08}},
        {"", {}},
        {"FF", {0xFF}},
        {"a1", {0x11}},         // lower case is no hex digit: ('a' - '0') * 16 + 1, kept to 8 bits
        {"G0", {0x70}},         // nor is G: its code minus '0'
        {"ABC", {0xAB, 0x0C}},  // a lone last digit is a byte of its own
    };
    for (const auto &c : cases) {
        uint8_t out[254] = {};
        int n = HexStrToHexArray(out, sizeof out, c.text);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes) << c.text;
    }
    // Three bytes of text meet room for two: conversion stops at the output size and returns the
    // number of bytes stored.
    uint8_t small[2] = {};
    EXPECT_EQ(HexStrToHexArray(small, sizeof small, "010203"), 2);
}

TEST(main_uart_service, BytesToHexTextFitTheSlot) {
    char out[254] = {};
    const uint8_t bytes[] = {0x41, 0x0D};
    EXPECT_EQ(data_to_hex(out, sizeof out, bytes, 2), 2);
    EXPECT_STREQ(out, "0x41 0x0d ");
    std::vector<uint8_t> many(60, 0xAB);
    char slot[254] = {};
    // Each byte takes five characters, so 50 bytes need 250 plus the NUL. A 51st would need 256 in
    // all, more than the 254 available. The return value counts bytes converted, not characters,
    // so a caller can tell what is left.
    EXPECT_EQ(data_to_hex(slot, sizeof slot, many.data(), 60), 50);
    EXPECT_EQ(strlen(slot), 250u);
}

TEST_F(uart_service_test, SendWritesTheBytesToTheSelectedPort) {
    tx("0103000A0001A408");
    EXPECT_EQ(send(), "SEND[008]: 0x01 0x03 0x00 0x0a 0x00 0x01 0xa4 0x08 \n");
    EXPECT_EQ(rs485.received(), (std::vector<uint8_t>{0x01, 0x03, 0x00, 0x0A, 0x00, 0x01, 0xA4, 0x08}));
    EXPECT_TRUE(rs232.received(50).empty());

    // An empty text is still a send: it prints a count of zero and adds its own success line to
    // the history checked at the end.
    tx("");
    EXPECT_EQ(send(), "SEND[000]: \n");
    EXPECT_TRUE(rs485.received(50).empty());

    conf_setting.uart_select = 1;
    tx("41");
    send();
    EXPECT_EQ(rs232.received(), std::vector<uint8_t>{0x41});

    // With no open descriptor the write fails, and the history names the port that was selected.
    dev_uart[UART_RS232].fd = -1;
    send();
    EXPECT_EQ(history_texts(), (std::vector<std::string>{
                                   "write rs485 device data success!", "write rs485 device data success!",
                                   "write rs232 device data success!", "write rs232 device data failed!"}));
}

TEST_F(uart_service_test, AFullTextFieldIsReadWithinItsWidth) {
    tx(std::string(SHM_UART_TX, '1'));  // no terminator in the area
    // Digits in this other field make an overrun visible: a read past the text field would give
    // more than 64 bytes or some other than 0x11.
    memset(uart_area.unused_4552, '2', sizeof uart_area.unused_4552);
    EXPECT_EQ(send().substr(0, 12), "SEND[064]: 0");
    EXPECT_EQ(rs485.received(), std::vector<uint8_t>(64, 0x11));
}

// Select 1 means RS232, while 2 and 0 both mean RS485 and are stored as 0. The baud differs per
// case (9601, 9602, 9600), so a value left from the case before can't pass.
TEST_F(uart_service_test, PortSettingsGoToTheChosenPortAndItsRow) {
    struct {
        uint8_t select;
        int32_t uart_select;
        const char *history;
    } cases[] = {{1, 1, "start rs232 device"}, {2, 0, "start rs485 device"}, {0, 0, "start rs485 device"}};
    for (auto c : cases) {
        SCOPED_TRACE(c.select);
        history_clear();
        uart_area.set_uart_select = c.select;
        uart_area.set_uart_baud = 9600 + c.select;
        uart_area.set_uart_databit = 7;
        uart_area.set_uart_parity = 'E';
        uart_area.set_uart_stopbit = 2;
        testing::internal::CaptureStdout();
        uart_set_handle();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(conf_setting.uart_select, c.uart_select);
        // Inside this loop the name hides the fixture's pty member of the same name.
        const bool rs232 = c.uart_select == 1;
        EXPECT_EQ(rs232 ? conf_setting.rs232_baud : conf_setting.rs485_baud, 9600 + c.select);
        EXPECT_EQ(rs232 ? conf_setting.rs232_parity : conf_setting.rs485_parity, 'E');
        EXPECT_EQ(rs232 ? conf_setting.rs232_stopbit : conf_setting.rs485_stopbit, 2);
        // The open port was re-configured (its row follows the settings).
        const uart_port_t &row = dev_uart[rs232 ? UART_RS232 : UART_RS485];
        EXPECT_EQ(row.baud, 9600 + c.select);
        EXPECT_EQ(row.databit, 7);
        EXPECT_EQ(history_texts(), std::vector<std::string>{c.history});
    }
}

TEST_F(uart_service_test, ReceivedChunksBecomeFreshTextInTheirSlots) {
    fill_slot(0, {0x41, 0x0D});
    fill_slot(3, {0xFF});
    strcpy(uart_area.uart_rx[1].hex, "kept");
    uart_area.uart_rx[1].fresh = 0;
    EXPECT_EQ(drain(), "recv hex 2 byte :0x41 0x0d \r\nrecv hex 1 byte :0xff \r\n");
    EXPECT_EQ(rx_text(0), "0x41 0x0d ");
    EXPECT_EQ(uart_area.uart_rx[0].fresh, 1);
    EXPECT_EQ(rx_text(3), "0xff ");
    EXPECT_EQ(uart_area.uart_rx[3].fresh, 1);
    EXPECT_EQ(rx_text(1), "kept");  // nothing new there
    EXPECT_EQ(uart_area.uart_rx[1].fresh, 0);
    for (int slot : {0, 3}) {
        EXPECT_FALSE(uart_msg_slot_full(slot));
        // The whole slot is zeroed after delivery, not just its full mark.
        for (int i = 0; i < UART_MSG_SLOT_SIZE; i++) ASSERT_EQ(uart_msg[slot][i], 0) << slot << " " << i;
    }
    // A later, shorter chunk leaves nothing of the earlier text behind.
    fill_slot(0, {0x01});
    drain();
    EXPECT_EQ(rx_text(0), "0x01 ");
}

// A text holds 50 bytes, so 120 bytes arrive as 50, 50 and 20. The slot stays full until its last
// part has been delivered.
TEST_F(uart_service_test, AChunkLongerThanATextIsDeliveredOverSeveralQueries) {
    std::vector<uint8_t> chunk(120);
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<uint8_t>(i);
    fill_slot(2, chunk);
    std::string all;
    std::vector<size_t> lengths;
    for (int query = 0; query < 4; query++) {
        // The test plays the reader, which clears fresh once it has taken the text. The fourth
        // query finds nothing new, leaves fresh at 0 and ends the loop.
        uart_area.uart_rx[2].fresh = 0;
        drain();
        if (!uart_area.uart_rx[2].fresh) break;
        lengths.push_back(rx_text(2).size() / 5);
        all += rx_text(2);
    }
    EXPECT_EQ(lengths, (std::vector<size_t>{50, 50, 20}));
    // 120 bytes need 600 characters and a NUL, so the expected text fits in one piece.
    char expect[700] = {};
    data_to_hex(expect, sizeof expect, chunk.data(), 120);
    EXPECT_EQ(all, expect);
    EXPECT_FALSE(uart_msg_slot_full(2));
}

}  // namespace
