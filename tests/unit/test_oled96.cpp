/*
 * Checks the OLED driver by what it sends: drawing calls queue transfers until drain() replays
 * them into a RAM picture, which is compared with one built straight from the font tables. Some
 * tests look at the raw transfers instead, where a first byte of 0x00 marks commands and 0x40
 * marks data. The fake panel's destructor puts file_i2c back to 0, the closed state that tests
 * without a panel rely on.
 */
#include <gtest/gtest.h>

#include "test_oled96_model.h"

namespace {

TEST(Oled96, NormalTextAtCharacterColumnAndPage) {
    fake_panel panel;
    EXPECT_EQ(oledWriteString(3, 5, "Az~", 0), 0);
    panel.drain();
    expected_panel want;
    want.normal(3, 5, "Az~");
    EXPECT_EQ(panel.ram, want.ram);

    // 16 - x characters at most.
    EXPECT_EQ(oledWriteString(12, 1, "0123456789", 0), 0);
    panel.drain();
    // The panel was not cleared, so this adds to the earlier text; column 12 leaves 16 - 12 = 4
    // cells.
    want.normal(12, 1, "0123");
    EXPECT_EQ(panel.ram, want.ram);
}

TEST(Oled96, LargeTextThreePagesAndCut) {
    fake_panel panel;
    EXPECT_EQ(oledWriteString(2, 3, "ABCDEFGHIJ", 1), 0);
    panel.drain();
    expected_panel want;
    // Large cells are 16 pixels wide, so (128 - 32) / 16 = 6 characters fit.
    want.large(2, 3, "ABCDEF");  // pixel columns 32..127
    EXPECT_EQ(panel.ram, want.ram);
    for (int page : {0, 1, 2, 6, 7})
        for (int c = 0; c < 128; c++) EXPECT_EQ(panel.ram[page * 128 + c], 0) << page << ":" << c;
}

TEST(Oled96, RejectedDrawingSendsNothing) {
    fake_panel panel;
    struct {
        int x;
        int size;
    } cases[] = {{17, 0}, {9, 1}, {0, 2}, {0, -1}};
    for (const auto &c : cases) {
        EXPECT_EQ(oledWriteString(c.x, 0, "abc", c.size), -1) << c.x << "/" << c.size;
        EXPECT_TRUE(panel.drain().empty());
    }
    EXPECT_EQ(oledWriteString(16, 0, "abc", 0), 0);  // a count of 0 draws nothing
    for (const auto &t : panel.drain()) EXPECT_EQ(t[0], 0x00);
}

TEST(Oled96, FillWritesEveryPageAsOneTransfer) {
    fake_panel panel;
    EXPECT_EQ(oledFill(0xA5), 0);
    auto transfers = panel.drain();
    for (uint8_t b : panel.ram) ASSERT_EQ(b, 0xA5);
    int data = 0;
    for (const auto &t : transfers) {
        ASSERT_TRUE(t[0] == 0x00 || t[0] == 0x40);
        if (t[0] == 0x40) {
            // One control byte plus the 128 columns of a page.
            EXPECT_EQ(t.size(), 129u);
            data++;
        } else {
            EXPECT_EQ(t.size(), 2u);
        }
    }
    EXPECT_EQ(data, 8);
}

TEST(Oled96, ClosedDriverTouchesNothing) {
    ASSERT_EQ(file_i2c.load(), 0);
    EXPECT_EQ(oledFill(0), -1);
    EXPECT_EQ(oledWriteString(0, 0, "x", 0), -1);
    oledWriteCommand(0xAF);
    oledShutdown();
    EXPECT_EQ(file_i2c.load(), 0);
}

TEST(Oled96, ShutdownSendsOffOnceAndClosesTheDevice) {
    fake_panel panel;
    // The descriptor is kept here because shutdown resets file_i2c; seeing 0 there, the panel's
    // destructor does not close it a second time.
    int fd = panel.driver();
    oledShutdown();
    oledShutdown();
    auto transfers = panel.drain();
    ASSERT_EQ(transfers.size(), 1u);
    EXPECT_EQ(transfers[0], (std::vector<uint8_t>{0x00, 0xAE}));
    EXPECT_EQ(file_i2c.load(), 0);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed
}

TEST(Oled96, InitFailsQuietlyWithoutTheBus) {
    EXPECT_EQ(oledInit(7, 0x3C, OLED_128x64, 0, 1), 1);
    EXPECT_EQ(file_i2c.load(), 0);
    EXPECT_EQ(oledFill(0), -1);
}

TEST(Oled96, GlyphTablesCoverPrintableAscii) {
    // Starts after the blank, whose cell must be empty and is checked below.
    for (int c = 0x21; c < 0x7F; c++) {
        bool normal = false, large = false;
        for (size_t i = 0; i < 8; i++) normal |= ucFont[c * FONT_NORMAL_CELL + i] != 0;
        for (size_t i = 0; i < 48; i++) large |= ucFont[FONT_LARGE_BASE + c * FONT_LARGE_CELL + i] != 0;
        EXPECT_TRUE(normal) << c;
        EXPECT_TRUE(large) << c;
    }
    for (size_t i = 0; i < 8; i++) {
        EXPECT_EQ(ucFont[' ' * FONT_NORMAL_CELL + i], 0);
        EXPECT_EQ(ucFont[i], 0);
        EXPECT_EQ(ucFont[255 * FONT_NORMAL_CELL + i], 0);
    }
}

}  // namespace
