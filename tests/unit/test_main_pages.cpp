/*
 * Checks the pages of the small display from three sides: the text of single lines, the key
 * handling that selects pages and takes a three-digit code, and the finished picture. Key tests
 * feed codes to key_scan_handle, which keeps its counters in key_scan_state_t and passes its
 * results on through the globals page_id and box_status. Time is counted in scans, so no test
 * waits. Drawing tests run a page function, drain the fake panel and compare its whole memory with
 * an expected one built from text.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dev_opt_box_status.h"
#include "dev_opt_sensor.h"
#include "main_pages.h"
#include "oled96.h"

namespace {

// The same integer is read as tenths for the temperature and hundredths for the current: 253 gives
// 25.3 and 2.53A. Numbers are padded to four and five characters and grow beyond that. -5 tests
// the sign, which a plain integer division to 0 would lose.
TEST(MainPages, FixedPointLines) {
    struct {
        int32_t value;
        const char *temperature;
        const char *current;
    } cases[] = {
        {253, "temp : 25.3", "cur : 2.53A"},      {-35, "temp : -3.5", "cur :-0.35A"},
        {-5, "temp : -0.5", "cur :-0.05A"},       {5, "temp :  0.5", "cur : 0.05A"},
        {0, "temp :  0.0", "cur : 0.00A"},        {105, "temp : 10.5", "cur : 1.05A"},
        {2000, "temp : 200.0", "cur :20.00A"},    {-1234, "temp : -123.4", "cur :-12.34A"},
        {32767, "temp : 3276.7", "cur :327.67A"},
    };
    for (const auto &c : cases) {
        char buf[PAGE_LINE_SIZE];
        page_format_temperature(buf, sizeof(buf), c.value);
        EXPECT_STREQ(buf, c.temperature);
        page_format_current(buf, sizeof(buf), c.value);
        EXPECT_STREQ(buf, c.current);
    }
    // Cut to the 16-byte line, never past it.
    char small[PAGE_LINE_SIZE];
    // INT32_MIN has no positive counterpart in 32 bits, so its sign cannot be removed by a plain
    // int32_t negation. The uncut text would be "temp : -214748364.8", of which 15 characters and
    // the NUL fit.
    page_format_temperature(small, sizeof(small), INT32_MIN);
    EXPECT_EQ(strlen(small), PAGE_LINE_SIZE - 1);
    EXPECT_EQ(std::string(small), "temp : -2147483");
}

// The order matters as well as the links: the key tests treat page_id as a position in this list.
// display_info_init hands back its argument.
TEST(MainPages, RingLinksEveryPageBothWays) {
    EXPECT_EQ(display_info_init(42), 42);
    void (*const shows[])(void) = {oled_page_home, oled_page_1, oled_page_2, oled_page_3,
                                   oled_page_4,    oled_page_5, oled_page_6, oled_page_end};
    for (int i = 0; i < DISPLAY_PAGES; i++) {
        EXPECT_EQ(dispaly_list[i].id, i);
        EXPECT_EQ(dispaly_list[i].show, shows[i]);
        EXPECT_EQ(dispaly_list[i].next->prev, &dispaly_list[i]);
    }
    EXPECT_EQ(dispaly_list[0].prev, &dispaly_list[7]);
    EXPECT_EQ(dispaly_list[7].next, &dispaly_list[0]);
}

// Key handling with the panel closed (drawing does nothing).
class MainPagesKeys : public ::testing::Test {
   protected:
    // page_id, the change flags and the key code are globals, so a value left by an earlier test
    // would break the counts below.
    void SetUp() override {
        ASSERT_EQ(file_i2c.load(), 0);
        display_info_init(0);
        key_scan_state_init(&st);
        page_id = 0;
        box_status.change_flags = 0;
        memset(box_status.key_code, 0, sizeof(box_status.key_code));
    }
    // Repeats one code, as a key held for n scans would deliver it.
    void scans(uint8_t code, int n) {
        for (int i = 0; i < n; i++) key_scan_handle(&st, code);
    }
    std::string digits() const {
        return std::to_string(st.digits[0]) + std::to_string(st.digits[1]) + std::to_string(st.digits[2]);
    }
    key_scan_state_t st;
};

// On ordinary pages a held key steps on each scan, without a release in between: five scans of key
// 1 from page 3 go 2, 1, 0, 7, 6.
TEST_F(MainPagesKeys, KeysStepTheRingBothWays) {
    scans(KEY_1, 1);
    EXPECT_EQ(page_id, 7);
    scans(KEY_2, 1);
    EXPECT_EQ(page_id, 0);
    scans(KEY_2, 3);
    EXPECT_EQ(page_id, 3);
    scans(KEY_1, 5);
    EXPECT_EQ(page_id, 6);
    scans(KEY_NONE, 99);
    EXPECT_EQ(st.idle, 99);
    scans(KEY_NONE, 1);  // the 100th idle scan redraws and starts over
    EXPECT_EQ(st.idle, 0);
    EXPECT_EQ(page_id, 6);
}

// The hold has to be unbroken. Scans of 30 and 40 with one idle scan between them do not add up to
// 70.
TEST_F(MainPagesKeys, BothKeysFor41ScansOpenTheCodePage) {
    scans(KEY_BOTH, 40);
    EXPECT_FALSE(st.code_mode);
    scans(KEY_BOTH, 1);
    EXPECT_TRUE(st.code_mode);
    EXPECT_EQ(page_id, 0);

    // An interrupted hold starts counting again.
    key_scan_state_init(&st);
    scans(KEY_BOTH, 30);
    scans(KEY_NONE, 1);
    scans(KEY_BOTH, 40);
    EXPECT_FALSE(st.code_mode);
}

// Entry starts at 111, and key 1 cycles a digit through 1, 2 and 3 on each scan. Key 2 moves the
// caret once per press, so the idle scans between presses are needed as releases.
TEST_F(MainPagesKeys, CodeEntryComposesAndSubmitsWithKeyTwoHeld) {
    scans(KEY_BOTH, 41);
    ASSERT_TRUE(st.code_mode);
    scans(KEY_NONE, 1);
    scans(KEY_1, 1);  // digit 0: 1 -> 2
    EXPECT_EQ(digits(), "211");
    scans(KEY_NONE, 1);
    scans(KEY_2, 1);  // caret to digit 1
    scans(KEY_NONE, 1);
    scans(KEY_1, 3);  // 1 -> 2 -> 3 -> 1
    scans(KEY_1, 2);  // -> 3
    EXPECT_EQ(digits(), "231");
    EXPECT_EQ(st.cursor, 1);

    // Holding key 2 moves the caret once, then submits on the 40th scan.
    scans(KEY_NONE, 1);
    // The first of these scans moves the caret from 1 to 2; the other 38 just lengthen the hold.
    scans(KEY_2, 39);
    EXPECT_TRUE(st.code_mode);
    EXPECT_EQ(st.cursor, 2);
    EXPECT_EQ(box_status.change_flags.load() & CHG_KEY_CODE, 0u);
    scans(KEY_2, 1);
    EXPECT_FALSE(st.code_mode);
    // The code arrives as the numbers 2, 3, 1, not as characters, and the flag is raised with the
    // same scan.
    EXPECT_EQ(box_status.key_code[0], 2);
    EXPECT_EQ(box_status.key_code[1], 3);
    EXPECT_EQ(box_status.key_code[2], 1);
    EXPECT_EQ(box_status.change_flags.load() & CHG_KEY_CODE, CHG_KEY_CODE);
    EXPECT_EQ(digits(), "111");
    EXPECT_EQ(st.cursor, 2);  // kept for the next entry

    // Next entry: the caret wraps from the third digit to the first.
    scans(KEY_BOTH, 41);
    scans(KEY_NONE, 1);
    scans(KEY_2, 1);
    EXPECT_EQ(st.cursor, 0);
}

// Leaving by timeout returns to the page shown before and sends nothing. The idle scan before key
// 1 does not count: with it, the limit of 400 would be reached one scan earlier.
TEST_F(MainPagesKeys, IdleCodePageTimesOutAfter400Scans) {
    scans(KEY_2, 2);  // page 2
    scans(KEY_BOTH, 41);
    ASSERT_TRUE(st.code_mode);
    scans(KEY_NONE, 1);
    scans(KEY_1, 1);
    scans(KEY_NONE, 399);
    EXPECT_TRUE(st.code_mode);
    scans(KEY_NONE, 1);
    EXPECT_FALSE(st.code_mode);
    EXPECT_EQ(page_id, 2);
    EXPECT_EQ(box_status.change_flags.load() & CHG_KEY_CODE, 0u);
    // Unlike a submitted code, which puts the digits back to 111.
    EXPECT_EQ(digits(), "211");  // kept for the next entry
}

TEST_F(MainPagesKeys, ClosingTheDoorAbandonsTheCode) {
    box_status.door = 1;
    st.screen_on = 1;  // as if the panel had been switched on
    scans(KEY_BOTH, 41);
    scans(KEY_NONE, 1);
    scans(KEY_1, 1);
    box_status.door = 0;
    // The door is looked at in key_scan_once, so this test cannot go through scans(), which calls
    // key_scan_handle directly.
    key_scan_once(&st);
    EXPECT_FALSE(st.screen_on);
    EXPECT_FALSE(st.code_mode);
    EXPECT_EQ(digits(), "211");
    EXPECT_EQ(box_status.change_flags.load() & CHG_KEY_CODE, 0u);
}

}  // namespace

#include "conf_opt.h"
#include "test_oled96_model.h"

namespace {

TEST(MainPagesDrawing, PagesAsDrawnOnThePanel) {
    // conf_setting is a global shared with other tests; the copy is written back at the end.
    conf_setting_t saved = conf_setting;
    snprintf(conf_setting.ip_addr, sizeof(conf_setting.ip_addr), "%s", "192.168.1.234");
    box_status.temperature = -5;
    box_status.humidity = 63;
    box_status.light = 56.0f;
    box_status.breaker_current = 105;
    box_status.breaker_voltage = 229;
    box_status.breaker_leakage = 7;
    box_status.breaker_status = 0x9;  // OCP and OVP
    // The home page, with the address cut to 15 characters when longer.
    for (const char *ip : {"192.168.1.234", "1234567890abcdefghij"}) {
        // The second address has 20 characters, so the page must show "1234567890abcde".
        snprintf(conf_setting.ip_addr, sizeof(conf_setting.ip_addr), "%s", ip);
        fake_panel panel;
        panel.ram.fill(0xFF);  // each page clears the panel first
        oled_page_home();
        panel.drain();
        expected_panel want;
        want.large(2, 1, "QAR");
        want.normal(0, 6, std::string(ip).substr(0, 15));
        // The whole panel memory is compared, so a stray pixel or a leftover 0xFF fails as much as
        // a wrong letter.
        EXPECT_EQ(panel.ram, want.ram) << ip;
    }
    struct {
        void (*show)(void);
        std::vector<std::pair<int, std::string>> lines;
    } pages[] = {
        {oled_page_3, {{3, "temp : -0.5"}, {4, "humi :   63%"}, {5, "light: 56.0000"}}},
        {oled_page_4, {{2, "OCP : ALM"}, {3, "OVP : ALM"}, {4, "OLP : NOR"}, {5, "LVP : NOR"}}},
        {oled_page_end, {{3, "cur : 1.05A"}, {4, "vol : 229V"}, {5, "l_c :  7mA"}}},
    };
    // A fresh panel for each page, with the rows listed as its only content: anything drawn in
    // another row is an error.
    for (const auto &p : pages) {
        fake_panel panel;
        p.show();
        panel.drain();
        expected_panel want;
        for (const auto &[row, text] : p.lines) want.normal(0, row, text);
        EXPECT_EQ(panel.ram, want.ram) << p.lines[0].second;
    }
    {
        fake_panel panel;
        const uint8_t digits[3] = {3, 1, 2};
        // Caret position 1 is the middle digit, so the "^" is expected below the 1 of "3 1 2".
        oled_display_page_scan_pw(digits, 1);
        panel.drain();
        expected_panel want;
        want.normal(3, 1, "PASS WORD");
        want.large(1, 3, "3 1 2");
        want.normal(6, 6, "^");
        EXPECT_EQ(panel.ram, want.ram);
    }
    conf_setting = saved;
}

}  // namespace
