/*
 * Tests the two handlers behind the web pages: a query copies settings and live state into a
 * shared area, and a settings request is read from that area, applied, noted in the history and
 * saved if asked. The fixture points intelligent_conf at web_area, so the tests fill and inspect
 * the area directly and reach the handlers through query and apply. A bit mask selects the groups
 * to serve. Markers such as 7, 9 or 0xEE, placed beforehand, show whether a handler wrote a field.
 * Settings, box status and output lines are process-wide, so SetUp puts them in a known state
 * before each test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_breaker.h"
#include "dev_opt_ext.h"
#include "dev_opt_gpio.h"
#include "dev_opt_uart.h"
#include "gps_opt.h"
#include "main_web.h"
#include "shm_opt.h"
#include "socket_opt_ipc.h"
#include "test_dev_opt_tree.h"
#include "test_socket_opt_cmd.h"

namespace {

// The handlers reach this only through intelligent_conf, which points here from SetUp until
// TearDown.
intelligent_conf_t web_area;

class main_web_test : public cmd_test {
   protected:
    // Runs the base set-up first, then brings the globals the handlers read to a known state,
    // because values left by an earlier test would otherwise show up in the area.
    void SetUp() override {
        cmd_test::SetUp();
        // A skip in the base SetUp only returns from that function, so this one has to stop by
        // itself before it touches the board's files.
        if (IsSkipped()) return;
        // Capturing and dropping the output keeps the messages of loading the settings out of the
        // test log.
        testing::internal::CaptureStdout();
        conf_seting_g_init();
        testing::internal::GetCapturedStdout();
        box_status_clear();
        gps_opt = {};
        ipc_info_init();
        for (int i = 0; i < UART_MSG_SLOTS; i++) uart_msg_slot_release(i);
        page_at_uart_service = 0;
        // Zeroing matters for requests too: a field that a test does not fill reads as 0 or as
        // empty text, as in "templ : 0" after only the high threshold was set.
        memset(&web_area, 0, sizeof web_area);
        intelligent_conf = &web_area;
        // The seven outputs start at 1, so a test that later reads '0' knows the handler really
        // wrote the line.
        for (int pin :
             {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1, GPIO_LAMP, GPIO_FAN})
            sys.line(pin, 1);
        // Comes last, so the history starts empty whatever the steps above may have recorded.
        history_clear();
    }
    // Takes the pointer away before the base class cleans up, so nothing that runs after the test
    // still finds the area through it.
    void TearDown() override {
        intelligent_conf = nullptr;
        page_at_uart_service = 0;
        cmd_test::TearDown();
    }
    // Reads a fixed-width field that may have no terminator: the length stops at the first NUL or
    // at the width, so a full field is returned whole and nothing behind it is read.
    static std::string text(const char *field, size_t width) {
        return std::string(field, strnlen(field, width));
    }
    // Takes the width from the array type; a field passed as a plain pointer needs the form above.
    template <size_t N>
    static std::string text(const char (&field)[N]) {
        return text(field, N);
    }
    // Fills a field the way a fixed-width record holds text: zeros behind the value, and no
    // terminator when the value takes all N bytes. A longer value is cut at N.
    template <size_t N>
    static void put(char (&field)[N], const char *value) {
        memset(field, 0, N);
        memcpy(field, value, strnlen(value, N));
    }
    // Calls the query handler with its console output swallowed. The tests here judge it by what
    // the area holds, not by the returned code.
    static int query(uint32_t flags) {
        testing::internal::CaptureStdout();
        int rc = web_get_query_handler(static_cast<int>(flags));
        testing::internal::GetCapturedStdout();
        return rc;
    }
    // The counterpart for settings. The flags go in as an argument, so a test sets
    // web_area.set_flags itself only where it wants to see the handler clear it.
    static int apply(uint32_t flags) {
        testing::internal::CaptureStdout();
        int rc = web_set_query_handler(static_cast<int>(flags));
        testing::internal::GetCapturedStdout();
        return rc;
    }
    sysfs_tree sys;
};

// The bytes a query group may write: its fields of the status half and get_flags.
bool written_by(uint32_t bit, size_t offset) {
    // These four bytes count as allowed for each group, since the handler sets get_flags back to 0
    // whatever was asked.
    if (offset >= offsetof(intelligent_conf_t, get_flags) &&
        offset < offsetof(intelligent_conf_t, get_flags) + 4)
        return true;
    // A group can own several rows of the table, so the search goes on until one row has both the
    // bit and the offset.
    for (const shm_field_t &f : shm_status_fields)
        if (f.bit == bit && offset >= f.offset && offset < f.offset + f.width) return true;
    return false;
}

TEST_F(main_web_test, EachQueryGroupWritesOnlyItsOwnFields) {
    // With the switch and the camera login on, the fields that are copied only under those
    // conditions are written as well, so their offsets are tested too.
    conf_setting.switch_en = 1;
    conf_setting.video_login = 1;
    // Puts one byte, 0x41, with a count of 1 into the first slot, so that the receive group has a
    // message to find.
    uart_msg[0][UART_MSG_DATA] = 0x41;
    uart_msg[0][UART_MSG_COUNT] = 1;
    uart_msg[0][0] = 1;
    std::vector<uint32_t> bits;
    // Rows of one group that stand next to each other give one entry. A bit that came back further
    // down the table would merely be queried twice.
    for (const shm_field_t &f : shm_status_fields)
        if (bits.empty() || bits.back() != f.bit) bits.push_back(f.bit);
    bits.push_back(0x200000);  // no group: nothing but get_flags
    for (uint32_t bit : bits) {
        // A fresh pattern for each group makes a stray write visible at any offset, unless the
        // byte written happens to be 0xEE itself.
        memset(&web_area, 0xEE, sizeof web_area);
        query(bit);
        const auto *bytes = reinterpret_cast<const uint8_t *>(&web_area);
        for (size_t i = 0; i < sizeof web_area; i++)
            if (!written_by(bit, i)) {
                // ASSERT ends the test at the first stray byte, where EXPECT could report
                // thousands. The offset is switched back to decimal so it can be compared with the
                // field table.
                ASSERT_EQ(bytes[i], 0xEE) << "group 0x" << std::hex << bit << " byte " << std::dec << i;
            }
        EXPECT_EQ(web_area.get_flags, 0);
        EXPECT_EQ(web_area.request, static_cast<int32_t>(0xEEEEEEEE));  // the loop's word
        // Only the receive group may leave the page flag at 1. The other queries, the unknown bit
        // at the end included, must leave it at 0.
        EXPECT_EQ(page_at_uart_service.load(), bit == WEB_GET_UART_RX ? 1 : 0) << bit;
    }
}

TEST_F(main_web_test, QueryGroupsCopyTheSettingsAndLiveState) {
    conf_setting_t &c = conf_setting;
    put(c.device_num, "00-11-22-33-44-55");
    put(c.mac_addr, "00:11:22:33:44:55");
    c.temperature_h = 45;
    c.temperature_l = -10;
    c.dc_12v_1 = 1, c.dc_12v_3 = 1, c.ac_24v_1 = 1;
    c.sys_log_en = 1;
    put(c.sys_log_server_ip, "10.20.0.9");
    c.close_alarm_en = 1;
    c.server_en = 1;
    put(c.server_ip, "10.20.0.5");
    c.net_choice = 1;
    box_status.temperature = -15;
    box_status.humidity = 200;
    box_status.light = 12.5f;
    box_status.door = 1, box_status.water = 1, box_status.lamp = 1, box_status.fan = 0;
    box_status.alarm_bits = 0x6;
    // The position is shown as the value divided by 100 with two decimals and the letter: 11354.32
    // gives "113.54E" and 2232.1 gives "22.32N".
    gps_opt.longitude = 11354.32f, gps_opt.lon_dir = 'E';
    gps_opt.latitude = 2232.1f, gps_opt.lat_dir = 'N';
    server_set_ipc_info_t cam{};
    // Both numbers need more than eight bits, which shows that the area gets the low byte: 0x0101
    // arrives as 1 and 0x0203 as 3.
    cam.startDetection = 0x0101;
    cam.port = 0x0203;
    put(cam.pdip, "192.168.1.64");
    ipc_info_replace(2, &cam);
    web_area.ipc[5].port = 9;  // every entry is written, also empty ones

    // One call with eleven bits has to serve all eleven groups; the checks below draw on the
    // fields of each.
    query(0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x1000 | 0x2000);
    const intelligent_conf_t &a = web_area;
    EXPECT_EQ(text(a.device_num), "00-11-22-33-44-55");
    EXPECT_EQ(text(a.mac_addr), "00:11:22:33:44:55");
    // The test never sets this address, nor the mask, gateway, version and cloud user checked
    // below: they are what SetUp left in place.
    EXPECT_EQ(text(a.ip_addr), "192.168.1.10");
    EXPECT_EQ(text(a.gps_longitude), "113.54E");
    EXPECT_EQ(text(a.gps_latitude), "22.32N");
    EXPECT_EQ(a.temperature_h, 45);
    EXPECT_EQ(a.temperature_l, -10);
    EXPECT_EQ(std::vector<uint8_t>(a.dc_12v, a.dc_12v + 4), (std::vector<uint8_t>{1, 0, 1, 0}));
    EXPECT_EQ(a.ac_24v_1, 1);
    EXPECT_EQ(a.temperature, -15);
    EXPECT_EQ(a.humidity, 200);
    EXPECT_EQ(a.light, 12.5f);
    EXPECT_EQ(std::vector<int>({a.door, a.water, a.lamp, a.fan}), (std::vector<int>{1, 1, 1, 0}));
    EXPECT_EQ(text(a.net_ip_addr), "192.168.1.10");
    EXPECT_EQ(text(a.net_mask), "255.255.255.0");
    EXPECT_EQ(text(a.net_gateway), "192.168.1.1");
    EXPECT_EQ(text(a.sys_version), "1.1.1.1");
    EXPECT_EQ(a.sys_log_en, 1);
    EXPECT_EQ(text(a.sys_log_server_ip), "10.20.0.9");
    EXPECT_EQ(a.close_alarm_en, 1);
    EXPECT_EQ(a.alarm_bits, 0x6u);
    EXPECT_EQ(a.server_en, 1);
    EXPECT_EQ(text(a.server_ip), "10.20.0.5");
    EXPECT_EQ(text(a.server_user), "rivozedo");
    EXPECT_EQ(a.ipc[2].start_detection, 1);
    EXPECT_EQ(a.ipc[2].port, 3);
    EXPECT_EQ(text(a.ipc[2].pdip), "192.168.1.64");
    EXPECT_EQ(a.ipc[5].port, 0);
    EXPECT_EQ(a.net_choice, 1);

    gps_opt = {};  // no fix: the letters are NUL
    query(WEB_GET_IDENTITY);
    // The longer text of the first query must be gone: with a NUL for the letter, the string ends
    // right after the number.
    EXPECT_EQ(text(a.gps_longitude), "0.00");
    EXPECT_EQ(text(a.gps_latitude), "0.00");
}

// Each link state travels with its own group. Asking for one group alone must not refresh the
// other's field, even when both links are up.
TEST_F(main_web_test, CloudAndSwitchGroupsCarryTheirLinkStates) {
    struct {
        uint32_t groups;
        uint8_t cloud, sw;
        int want_cloud, want_switch;  // what the area holds after the query (9: left as it was)
    } cases[] = {
        {WEB_GET_CLOUD | WEB_GET_SWITCH, 1, 0, 1, 0},
        {WEB_GET_CLOUD | WEB_GET_SWITCH, 0, 1, 0, 1},
        {WEB_GET_CLOUD, 1, 1, 1, 9},
        {WEB_GET_SWITCH, 1, 1, 9, 1},
    };
    for (auto cs : cases) {
        server_link_status = cs.cloud;
        switch_link_status = cs.sw;
        // 9 is no link state, so finding it after the query proves that the field was not written.
        web_area.server_link = web_area.switch_link = 9;
        query(cs.groups);
        EXPECT_EQ(web_area.server_link, cs.want_cloud) << cs.groups;
        EXPECT_EQ(web_area.switch_link, cs.want_switch) << cs.groups;
    }
    // The link states are globals that this test changed itself; they go back to 0 so that a later
    // test does not start with a link up.
    server_link_status = 0;
    switch_link_status = 0;
}

// The shown current is a tenth of the stored one, cut toward zero as C++ integer division does:
// 1234 gives 123, -15 gives -1 rather than -2, and 9 gives 0.
TEST_F(main_web_test, BreakerGroupScalesTheCurrentAndWidensTheCounts) {
    struct {
        int16_t current;
        int16_t shown;
    } cases[] = {{1234, 123}, {-15, -1}, {9, 0}, {-32768, -3276}};
    for (auto cs : cases) {
        box_status.breaker_valid = 1;
        box_status.breaker_status = 0x9;
        box_status.breaker_current = cs.current;
        box_status.breaker_leakage = 17;
        box_status.breaker_voltage = 231;
        // The error counts all differ, so two of them swapped on the way into the area would fail
        // the comparison. The -2 also checks that widening to 32 bits keeps the sign.
        box_status.breaker_curerr = -2;
        box_status.breaker_leakerr = 6;
        box_status.breaker_vinlerr = 7;
        box_status.breaker_vinherr = 8;
        box_status.breaker_vinoff = 32767;
        box_status.breaker_thunder = -3;
        query(WEB_GET_BREAKER);
        const intelligent_conf_t &a = web_area;
        EXPECT_EQ(a.breaker_current, cs.shown) << cs.current;
        EXPECT_EQ(a.breaker_valid, 1);
        EXPECT_EQ(a.breaker_status, 0x9);
        EXPECT_EQ(a.breaker_leakage, 17);
        EXPECT_EQ(a.breaker_voltage, 231);
        // The area holds five counts in a fixed order: current, leakage, low voltage, high
        // voltage, off. The thunder count has a field of its own.
        EXPECT_EQ(std::vector<int32_t>(a.breaker_counts, a.breaker_counts + 5),
                  (std::vector<int32_t>{-2, 6, 7, 8, 32767}));
        EXPECT_EQ(a.breaker_thunder, -3);
    }
}

TEST_F(main_web_test, ConditionalFieldsKeepWhatTheyHeld) {
    intelligent_conf_t &a = web_area;
    put(a.switch_ip, "old switch");
    put(a.video_ipc_user, "old user");
    put(a.video_ipc_pass, "old pass");
    a.uart_baud = 4711;
    // Switch off, login off and a port number that is neither 0 nor 1: the three cases in which a
    // group reports its selector but leaves the dependent fields alone.
    conf_setting.switch_en = 0;
    conf_setting.video_login = 0;
    conf_setting.uart_select = 2;
    query(WEB_GET_SWITCH | WEB_GET_VIDEO | WEB_GET_UART);
    EXPECT_EQ(a.switch_en, 0);
    EXPECT_EQ(text(a.switch_ip), "old switch");
    EXPECT_EQ(a.video_login, 0);
    // The camera address does not depend on the login switch; only the user and password do.
    EXPECT_EQ(text(a.video_ipc_ip), "192.168.0.64");
    EXPECT_EQ(text(a.video_ipc_user), "old user");
    EXPECT_EQ(text(a.video_ipc_pass), "old pass");
    EXPECT_EQ(a.uart_select, 2);
    EXPECT_EQ(a.uart_baud, 4711);

    conf_setting.switch_en = 1;
    conf_setting.video_login = 1;
    // Selector 0 stands for the RS485 settings and 1 for RS232. The two ports get different speeds
    // and parities, so a mix-up shows.
    struct {
        int32_t select;
        int32_t baud;
        char parity;
    } ports[] = {{0, 9600, 'E'}, {1, 19200, 'O'}};
    conf_setting.rs485_baud = 9600, conf_setting.rs485_parity = 'E', conf_setting.rs485_databit = 7;
    conf_setting.rs232_baud = 19200, conf_setting.rs232_parity = 'O', conf_setting.rs232_stopbit = 2;
    for (auto p : ports) {
        conf_setting.uart_select = p.select;
        query(WEB_GET_SWITCH | WEB_GET_VIDEO | WEB_GET_UART);
        EXPECT_EQ(text(a.switch_ip), "192.168.1.100");
        EXPECT_EQ(text(a.video_ipc_user), "admin");
        EXPECT_EQ(a.uart_select, p.select);
        EXPECT_EQ(a.uart_baud, p.baud);
        EXPECT_EQ(a.uart_parity, p.parity);
    }
    // The last pass was RS232, so its 8 data bits must have replaced the 7 of RS485.
    EXPECT_EQ(a.uart_databit, 8);
    EXPECT_EQ(a.uart_stopbit, 2);
}

// Two of the three queries carry the login bit and leave one history line each, also when combined
// with another group. The query without it adds none.
TEST_F(main_web_test, EveryLoginQueryIsRecorded) {
    put(conf_setting.password, "0123456789abcdef0123456789abcdef");
    query(WEB_GET_LOGIN);
    query(WEB_GET_LOGIN | WEB_GET_THRESHOLDS);
    query(WEB_GET_THRESHOLDS);
    EXPECT_EQ(text(web_area.username), "admin");
    EXPECT_EQ(text(web_area.password), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(history_texts(), (std::vector<std::string>{"user login success", "user login success"}));
}

// ---- settings handler

struct set_case {
    // Goes into the trace, so a failure names its row.
    const char *name;
    uint32_t flags;
    // Fills the request before the handler runs. The area is not cleared between rows, so a field
    // that a row leaves out still holds what an earlier row put there.
    std::function<void(intelligent_conf_t &)> fill;
    const char *history;  // nullptr: none
    // May be empty for rows where the history line says enough.
    std::function<void(void)> check;
};

// The rows share one set of settings and run from top to bottom, and some depend on it: "cloud
// off" expects the user of "cloud on", and "switch off" expects the address of "switch on". Keep
// that order when adding or moving rows.
TEST_F(main_web_test, SettingsGroupsApplyRecordAndReport) {
    const set_case cases[] = {
        {"thresholds", 0x4, [](intelligent_conf_t &a) { a.set_temperature_h = 50, a.set_temperature_l = 0; },
         "set temph : 50 templ : 0",
         [] {
             EXPECT_EQ(conf_setting.temperature_h, 50);
             EXPECT_EQ(saved("temperature_h"), "60");  // not saved without 0x1000
         }},
        {"thresholds saved", 0x4 | 0x1000,
         [](intelligent_conf_t &a) { a.set_temperature_h = 51, a.set_temperature_l = -5; },
         "set temph : 51 templ : -5", [] { EXPECT_EQ(saved("temperature_l"), "-5"); }},
        {"outputs", 0x2,
         [](intelligent_conf_t &a) {
             a.set_dc_12v[0] = 1, a.set_dc_12v[1] = 0, a.set_dc_12v[2] = 1, a.set_dc_12v[3] = 0,
             a.set_ac_24v_1 = 1;
         },
         "set dc1:1 dc2:0 dc3:1 dc4:0 ac1:1",
         [this] {
             EXPECT_EQ(conf_setting.dc_12v_3, 1);
             // The file reads "1\n", so only the first character is compared. For a line that is
             // not exported the text is empty and [0] yields NUL, which fails the check without
             // reading out of bounds.
             EXPECT_EQ(sys.value(GPIO_DC12V_3)[0], '1');
             EXPECT_EQ(sys.value(GPIO_DC12V_2)[0], '0');
             EXPECT_EQ(sys.value(GPIO_AC24V_1)[0], '1');
         }},
        {"alarm close on", 0x8, [](intelligent_conf_t &a) { a.set_close_alarm_en = 3; },
         "set close_alarm_en enable", [] { EXPECT_EQ(conf_setting.close_alarm_en, 3); }},
        {"alarm close off", 0x8, [](intelligent_conf_t &a) { a.set_close_alarm_en = 0; },
         "set close_alarm_en disable", nullptr},
        {"log on", 0x10,
         [](intelligent_conf_t &a) { a.set_sys_log_en = 1, put(a.set_sys_log_server_ip, "10.20.0.9"); },
         "set logserver ip 10.20.0.9", [] { EXPECT_EQ(text(conf_setting.sys_log_server_ip), "10.20.0.9"); }},
        {"log off", 0x10,
         [](intelligent_conf_t &a) { a.set_sys_log_en = 0, put(a.set_sys_log_server_ip, "1.2.3.4"); },
         "close log server",
         [] {
             EXPECT_EQ(conf_setting.sys_log_en, 0);
             // Switching the log off still stores the address sent with it, unlike the cloud and
             // switch groups, which keep the old one.
             EXPECT_EQ(text(conf_setting.sys_log_server_ip), "1.2.3.4");
         }},
        {"password", 0x20,
         [](intelligent_conf_t &a) { put(a.set_password, "fedcba9876543210fedcba9876543210"); },
         "change password",
         [] { EXPECT_EQ(text(conf_setting.password), "fedcba9876543210fedcba9876543210"); }},
        {"cloud on", 0x40,
         [](intelligent_conf_t &a) {
             a.set_server_en = 1, put(a.set_server_ip, "10.20.0.5"), put(a.set_server_user, "u1"),
             put(a.set_server_pass, "p1");
         },
         "set cloud server ip 10.20.0.5",
         [] {
             EXPECT_EQ(text(conf_setting.server_pass), "p1");
             EXPECT_EQ(text(socket_server.ip), "10.20.0.5");  // handed to the link record
         }},
        {"cloud off", 0x40,
         [](intelligent_conf_t &a) {
             // Address and user are sent along with the off switch to show that neither is taken
             // over.
             a.set_server_en = 0, put(a.set_server_ip, "9.9.9.9"), put(a.set_server_user, "x");
         },
         "close cloud server",
         [] {
             EXPECT_EQ(conf_setting.server_en, 0);
             EXPECT_EQ(text(conf_setting.server_user), "u1");  // from the row before
             EXPECT_NE(text(socket_server.ip), "9.9.9.9");
         }},
        {"switch on", 0x80,
         [](intelligent_conf_t &a) { a.set_switch_en = 1, put(a.set_switch_ip, "192.168.1.101"); },
         "set connect switch ip 192.168.1.101", [] { EXPECT_EQ(text(socket_switch.ip), "192.168.1.101"); }},
        {"switch off", 0x80,
         [](intelligent_conf_t &a) { a.set_switch_en = 0, put(a.set_switch_ip, "1.1.1.1"); },
         "close connect switch", [] { EXPECT_EQ(text(conf_setting.switch_ip), "192.168.1.101"); }},
        {"camera with login", 0x800,
         [](intelligent_conf_t &a) {
             a.set_video_login = 1, put(a.set_video_ipc_ip, "192.168.0.65"), put(a.set_video_ipc_user, "cam"),
             put(a.set_video_ipc_pass, "secret");
         },
         "set video camera IP : 192.168.0.65",
         [] { EXPECT_EQ(text(conf_setting.video_ipc_pass), "secret"); }},
        {"camera without login", 0x800,
         [](intelligent_conf_t &a) {
             // The user name is sent although the login is off; the stored user and password must
             // both end up empty, including the ones saved by the row before.
             a.set_video_login = 0, put(a.set_video_ipc_ip, "192.168.0.66"), put(a.set_video_ipc_user, "cam");
         },
         "set video camera IP : 192.168.0.66",
         [] {
             EXPECT_EQ(text(conf_setting.video_ipc_user), "");
             EXPECT_EQ(text(conf_setting.video_ipc_pass), "");
         }},
        {"uplink 4G", 0x400, [](intelligent_conf_t &a) { a.set_net_choice = 1; }, "choose net way : 4G",
         nullptr},
        {"uplink line", 0x400, [](intelligent_conf_t &a) { a.set_net_choice = 0; }, "choose net way : line",
         nullptr},
        {"save", 0x1000, [](intelligent_conf_t &) { conf_setting.temperature_h = 33; }, nullptr,
         [] { EXPECT_EQ(saved("temperature_h"), "33"); }},
    };
    for (const set_case &c : cases) {
        SCOPED_TRACE(c.name);
        history_clear();
        // 7 is neither 0 nor 1, so the check for 1 proves that this row's request wrote the
        // result.
        web_area.set_result = 7;
        c.fill(web_area);
        web_area.set_flags = static_cast<int32_t>(c.flags);
        apply(c.flags);
        EXPECT_EQ(web_area.set_result, 1);
        EXPECT_EQ(web_area.set_flags, 0);
        if (c.history)
            EXPECT_EQ(history_texts(), std::vector<std::string>{c.history});
        else
            EXPECT_TRUE(history_texts().empty());
        // A std::function made from nullptr tests false; calling it would throw.
        if (c.check) c.check();
    }
}

// The dashes become colons in the MAC address. No save bit is given, yet both the settings file
// and the separate MAC file must already hold the new number.
TEST_F(main_web_test, DeviceNumberDerivesTheMacAndSavesBothFiles) {
    put(web_area.set_device_num, "00-11-22-33-44-55");
    apply(WEB_SET_DEVICE_NUM);
    EXPECT_EQ(text(conf_setting.device_num), "00-11-22-33-44-55");
    EXPECT_EQ(text(conf_setting.mac_addr), "00:11:22:33:44:55");
    EXPECT_EQ(saved("device_num"), "00-11-22-33-44-55");
    EXPECT_EQ(read_file(MAC_ADDR_INFO_PATH), "device_num=00-11-22-33-44-55\n");
    EXPECT_EQ(history_texts(), std::vector<std::string>{"set device_num : 00-11-22-33-44-55"});
    EXPECT_EQ(web_area.set_result, 1);
}

// An OR of flags carries no order, so the history shows the handler's own: thresholds, outputs,
// alarm, uplink. The saved values prove that saving came after the changes; done earlier, it would
// have written the old threshold.
TEST_F(main_web_test, RowsRunInTheirOwnOrderAndSaveLast) {
    web_area.set_temperature_h = 70;
    web_area.set_dc_12v[0] = 1;
    web_area.set_net_choice = 1;
    web_area.set_close_alarm_en = 1;
    apply(WEB_SET_UPLINK | WEB_SET_OUTPUTS | WEB_SET_THRESHOLDS | WEB_SET_ALARM_CLOSE | WEB_SET_SAVE);
    EXPECT_EQ(history_texts(),
              (std::vector<std::string>{"set temph : 70 templ : 0", "set dc1:1 dc2:0 dc3:0 dc4:0 ac1:0",
                                        "set close_alarm_en enable", "choose net way : 4G"}));
    EXPECT_EQ(saved("temperature_h"), "70");
    EXPECT_EQ(saved("net_choice"), "1");
}

// The fields are filled to the last byte with no NUL. Reading back 31 characters from a setting
// means that the copy stopped in time and left room for the terminator; the password has room for
// 63.
TEST_F(main_web_test, UnterminatedTextsFromTheAreaAreCutToFit) {
    memset(web_area.set_server_ip, 'A', sizeof web_area.set_server_ip);
    memset(web_area.set_server_user, 'B', sizeof web_area.set_server_user);
    memset(web_area.set_device_num, 'C', sizeof web_area.set_device_num);
    memset(web_area.set_password, 'd', sizeof web_area.set_password);
    memset(web_area.set_ip_addr, '1', sizeof web_area.set_ip_addr);
    // The cloud group has to be switched on here, because with 0 it ignores the address and user
    // under test.
    web_area.set_server_en = 1;
    apply(WEB_SET_CLOUD | WEB_SET_DEVICE_NUM | WEB_SET_PASSWORD | WEB_SET_ADDRESS);
    EXPECT_EQ(text(conf_setting.server_ip), std::string(31, 'A'));
    EXPECT_EQ(text(conf_setting.server_user), std::string(31, 'B'));
    EXPECT_EQ(text(conf_setting.device_num), std::string(31, 'C'));
    EXPECT_EQ(text(conf_setting.password), std::string(63, 'd'));
    EXPECT_EQ(text(conf_setting.ip_addr), std::string(31, '1'));
    // No password was put into the area, so any text here would have come from another field.
    EXPECT_EQ(text(conf_setting.server_pass, sizeof conf_setting.server_pass).size(), 0u);
}

TEST_F(main_web_test, SerialSettingsAreRefusedWithAnExtensionBoard) {
    struct {
        uint8_t ext_dc12;
        uint32_t flags;
        int32_t result;
        uint8_t page;
        int32_t rs232_baud;
    } cases[] = {
        {1, 0x4000, 0, 1, 115200},           // refused, no history line
        {1, 0x4000 | 0x8000, 1, 1, 115200},  // the send sets 1 again
        {0, 0x4000, 1, 1, 9600},             // applied
        {0, 0x10, 1, 0, 115200},             // any other request ends the page
        {0, 0x200, 7, 0, 115200},            // no row: set_result untouched
    };
    for (auto c : cases) {
        // The trace prints the flags in decimal: 0x4000 appears as 16384, and the first and third
        // rows share it.
        SCOPED_TRACE(c.flags);
        conf_setting.ext_dc12_en = c.ext_dc12;
        conf_setting.uart_select = 0;
        conf_setting.rs232_baud = 115200;
        dev_uart[UART_RS232] = {-1, 115200, 8, 1, 'N'};
        dev_uart[UART_RS485] = {-1, 115200, 8, 1, 'N'};
        // Starts the page flag at the opposite of the expected value, so a handler that left it
        // alone would fail.
        page_at_uart_service = c.page ? 0 : 1;
        web_area.set_result = 7;
        // Selects RS232, the port whose baud rate each row checks: 9600 when the request is
        // applied, 115200 when it is refused or absent.
        web_area.set_uart_select = 1;
        web_area.set_uart_baud = 9600;
        web_area.set_uart_databit = 8;
        web_area.set_uart_parity = 'E';
        web_area.set_uart_stopbit = 1;
        web_area.set_flags = static_cast<int32_t>(c.flags);
        history_clear();
        apply(c.flags);
        EXPECT_EQ(web_area.set_result, c.result);
        EXPECT_EQ(page_at_uart_service.load(), c.page);
        EXPECT_EQ(conf_setting.rs232_baud, c.rs232_baud);
        EXPECT_EQ(web_area.set_flags, 0);
        // The combined request is left out, since only the plain refusal is expected to leave no
        // history line.
        if (c.flags == 0x4000 && c.ext_dc12) {
            EXPECT_TRUE(history_texts().empty());
        }
    }
}

// All seven outputs were at 1 after SetUp and must read 0 afterwards. The handler has to return
// for the checks to run at all, so it only prepares the restart. Of the outputs, only the lamp and
// the fan get history lines of their own, ahead of the reboot line.
TEST_F(main_web_test, RestartPreparationSwitchesEverythingOffAndKeepsRunning) {
    conf_setting.dc_12v_1 = 1;
    web_area.set_result = 0;
    apply(WEB_SET_REBOOT);
    for (int pin :
         {GPIO_DC12V_1, GPIO_DC12V_2, GPIO_DC12V_3, GPIO_DC12V_4, GPIO_AC24V_1, GPIO_LAMP, GPIO_FAN})
        EXPECT_EQ(sys.value(pin)[0], '0') << pin;
    EXPECT_EQ(web_area.set_result, 1);
    EXPECT_EQ(history_texts(), (std::vector<std::string>{"close led", "close fan", "system reboot"}));
    EXPECT_EQ(conf_setting.dc_12v_1, 1);  // the setting stays for the next start
}

}  // namespace
