// Status reports: item lists, alarm transitions, power records and keep-alives.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "dev_opt_box_status.h"
#include "dev_opt_ext.h"
#include "gps_opt.h"
#include "socket_opt_fixture.h"
#include "socket_opt_status.h"

namespace {

// The box state and the position are globals, so they are cleared before each test. The tests set
// fields and then either call the list builders directly, through items() and alarms(), or run
// update_status_pass() and look at what it queued. The report state that a pass carries over to
// the next belongs to the test, which creates it zeroed.
class SocketOptStatus : public CloudLinkTest {
   protected:
    void SetUp() override {
        CloudLinkTest::SetUp();
        box_status_clear();
        // The cast limits the wipe to the gps_fix_t part of gps_opt.
        memset(static_cast<gps_fix_t *>(&gps_opt), 0, sizeof(gps_fix_t));
    }
    void TearDown() override {
        box_status_clear();
        CloudLinkTest::TearDown();
    }
    // Item list without the ST item's uptime value, which is checked separately.
    static std::string items(uint32_t flags) {
        char list[512];
        status_report_items(flags, list, sizeof(list));
        std::string s(list);
        std::smatch m;
        // ST has to be the last item, either alone or after a comma. Its number changes with time,
        // so it is cut off to allow exact comparisons.
        EXPECT_TRUE(std::regex_search(s, m, std::regex("(^|,)ST:[0-9]+$"))) << s;
        return std::regex_replace(s, std::regex("ST:[0-9]+$"), "ST");
    }
    // With raised set to 1 the list names bits that are in cur but not in last, with 0 those in
    // last but not in cur.
    static std::string alarms(uint32_t cur, uint32_t last, int raised) {
        char list[512];
        status_alarm_items(cur, last, raised, list, sizeof(list));
        return list;
    }
};

TEST_F(SocketOptStatus, FullReportAfterLogin) {
    box_status.temperature = 253;
    box_status.humidity = 45;
    box_status.light = 12.345f;
    box_status.door = 1;
    box_status.lamp = 1;
    box_status.fan = 1;
    conf_setting.dc_12v_1 = 1;
    conf_setting.dc_12v_3 = 1;
    conf_setting.ac_24v_1 = 1;
    box_status.breaker_valid = 1;
    // The two status bits and breaker_valid show up as the three leading ones of Z1.
    box_status.breaker_status = 0x9;  // over-current and over-voltage
    box_status.breaker_current = 1205;
    box_status.breaker_voltage = 229;
    box_status.breaker_leakage = 3;
    box_status.breaker_curerr = 4;
    box_status.breaker_thunder = 9;
    // Temperature is kept in tenths, so 253 reads 25.3, and current in hundredths, so 1205 reads
    // 12.05. The output settings are written from the highest number down: outputs 1 and 3 give
    // 00000101. The voltage of 229 appears as 230 because Z1 is not the first item here. S8 and SP
    // are not part of this list.
    EXPECT_EQ(items(CHG_FULL_REPORT),
              "S1:25.3,S2:45,S3:12.35,S4:1,S5:0,S6:1,S9:00000101,SA:00000001,SC:1,"
              "Z1:1#1#1#0#0#12.05#230#3#4#0#0#0#0#9,ST");
}

TEST_F(SocketOptStatus, NumberFormats) {
    struct {
        // The value -5 is the critical one: dividing it by 10 as an integer gives 0, which loses
        // the sign, so the minus has to be written separately to get -0.5.
        int32_t temperature;
        const char *text;
    } temps[] = {{-5, "S1:-0.5,ST"},
                 {0, "S1:0.0,ST"},
                 {253, "S1:25.3,ST"},
                 {-15, "S1:-1.5,ST"},
                 {-250, "S1:-25.0,ST"}};
    for (auto &t : temps) {
        box_status.temperature = t.temperature;
        EXPECT_EQ(items(CHG_TEMPERATURE), t.text);
    }
    struct {
        // The hundredths need their leading zero, or 7 would read as 0.7 instead of 0.07.
        int16_t current;
        const char *field;
    } currents[] = {{7, "0.07"}, {1205, "12.05"}, {1250, "12.50"}, {0, "0.00"}};
    for (auto &c : currents) {
        box_status.breaker_current = c.current;
        std::string s = items(CHG_BREAKER);
        EXPECT_EQ(s, std::string("Z1:0#0#0#0#0#") + c.field + "#0#0#0#0#0#0#0#0,ST");
    }
    // Output settings above 9 widen the item.
    conf_setting.dc_12v_2 = 12;
    // The eight settings are joined without separators, from output 8 to output 1: six zeros, then
    // 12, then 0, which makes nine characters.
    EXPECT_EQ(items(CHG_RELAY_A), "S9:000000120,ST");
}

// The same stored 220 is sent as 220 when Z1 opens the list and as 221 when another item comes
// before it. Both forms are fixed here, so a change to the order or choice of items also changes
// this number.
TEST_F(SocketOptStatus, BreakerVoltageRawOnlyWhenFirst) {
    box_status.breaker_voltage = 220;
    EXPECT_EQ(items(CHG_BREAKER), "Z1:0#0#0#0#0#0.00#220#0#0#0#0#0#0#0,ST");
    EXPECT_EQ(items(CHG_BREAKER | CHG_TEMPERATURE), "S1:0.0,Z1:0#0#0#0#0#0.00#221#0#0#0#0#0#0#0,ST");
}

TEST_F(SocketOptStatus, GpsAndKeyCode) {
    gps_opt.longitude = 11412.3456f;
    gps_opt.lon_dir = 'E';
    gps_opt.latitude = 2234.5678f;
    gps_opt.lat_dir = 'N';
    // The stored numbers are divided by 100 and rounded to three decimals: 11412.3456 becomes
    // 114.123 and 2234.5678 becomes 22.346. Longitude comes first, and the direction letter
    // follows its number directly.
    EXPECT_EQ(items(CHG_GPS), "S8:114.123E,22.346N,ST");
    box_status.key_code[0] = 1;
    box_status.key_code[1] = 3;
    box_status.key_code[2] = 2;
    // The key numbers are joined in array order without separators.
    EXPECT_EQ(items(CHG_KEY_CODE), "SP:132,ST");
}

TEST_F(SocketOptStatus, AlarmTransitions) {
    EXPECT_EQ(alarms(ALARM_DOOR, 0, 1), "S4:1");
    EXPECT_EQ(alarms(ALARM_DOOR, 0, 0), "");
    EXPECT_EQ(alarms(0, ALARM_DOOR, 0), "S4:0");
    // Order S1, S4, S5 (S5 is the water bit 0x2).
    EXPECT_EQ(alarms(ALARM_TEMPERATURE | ALARM_WATER | ALARM_DOOR, 0, 1), "S1:1,S4:1,S5:1");
    // The door came and the water went between the two states. One call reports one direction, so
    // a complete picture takes both calls.
    EXPECT_EQ(alarms(ALARM_DOOR, ALARM_WATER, 1), "S4:1");
    EXPECT_EQ(alarms(ALARM_DOOR, ALARM_WATER, 0), "S5:0");
}

TEST_F(SocketOptStatus, PassQueuesReportAndClearsOnlyReportedBits) {
    status_report_state_t st{};
    box_status.humidity = 50;
    box_status_set_change(CHG_HUMIDITY);
    update_status_pass(&st);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].direction, 1);
    EXPECT_EQ(q[0].msg_id, 106);
    EXPECT_EQ(be32(q[0].data, 8), 106u);
    EXPECT_TRUE(
        std::regex_match(frame_payload(q[0]), std::regex(R"(\{\[00-11-22-33-44-55\]\[S2:50,ST:\d+\]\})")))
        << frame_payload(q[0]);
    // The length field counts the payload alone, so it is 16 less than the size of the queued
    // frame.
    EXPECT_EQ(be32(q[0].data, 12), q[0].data.size() - 16);
    EXPECT_EQ(box_status.change_flags.load(), 0u);
}

TEST_F(SocketOptStatus, LinkDownKeepsTheChangesAndQueuesNothing) {
    status_report_state_t st{};
    server_link_status = 0;
    box_status_set_change(CHG_DOOR);
    box_status_set_alarm(ALARM_DOOR);
    // These passes must not record the door alarm in st either. If they did, the pass after the
    // reconnect would find it gone and report the end of an alarm that the server was not told
    // about.
    for (int i = 0; i < 3; i++) update_status_pass(&st);
    EXPECT_TRUE(drain_queue().empty());
    EXPECT_EQ(box_status.change_flags.load(), CHG_DOOR);
    // Door opened and closed again while down: nothing to report once the link is back.
    box_status_clear_alarm(ALARM_DOOR);
    box_status_clear_change(CHG_DOOR);
    server_link_status = 1;
    update_status_pass(&st);
    EXPECT_TRUE(drain_queue().empty());
}

// A pass that waits for the lock while a login runs queues nothing from before the login, and no
// report goes out before the full one that the connection manager asks for after the fetch.
TEST_F(SocketOptStatus, FirstReportOnANewConnectionIsTheFullOne) {
    status_report_state_t st{};
    server_link_status = 0;
    box_status_set_change(CHG_TEMPERATURE);
    pthread_mutex_lock(&server_socket_mutex_lock);  // the login holds it
    // The pass starts while the link is down and blocks on the lock. By the time it gets the lock
    // the link is up, so the wait flag is what keeps it from sending the old temperature change.
    std::thread pass([&st] { update_status_pass(&st); });
    usleep(200 * 1000);  // the pass is now blocked on the lock
    server_link_status = 1;
    server_full_report_wait = true;
    pthread_mutex_unlock(&server_socket_mutex_lock);
    pass.join();
    // This pass meets no lock at all, which shows that the flag holds reports back by itself. The
    // temperature change stays pending meanwhile.
    update_status_pass(&st);
    EXPECT_TRUE(drain_queue().empty()) << "no report before the full one";
    EXPECT_EQ(box_status.change_flags.load(), CHG_TEMPERATURE);

    pthread_mutex_lock(&server_socket_mutex_lock);  // after the fetch
    // The full report is requested before the wait flag is dropped, both under the lock, so no
    // pass can slip in between and send a partial report first.
    box_status_set_change(CHG_FULL_REPORT);
    server_full_report_wait = false;
    pthread_mutex_unlock(&server_socket_mutex_lock);
    update_status_pass(&st);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 1u);
    // The full report also covers the pending temperature change, so both flags are gone
    // afterwards. The voltage of 0 reads 1 because Z1 is not the first item.
    EXPECT_TRUE(std::regex_match(
        frame_payload(q[0]),
        std::regex(R"(\{\[00-11-22-33-44-55\]\[S1:0\.0,S2:0,S3:0\.00,S4:0,S5:0,S6:0,)"
                   R"(S9:00000000,SA:00000000,SC:0,Z1:0#0#0#0#0#0\.00#1(#0){7},ST:\d+\]\})")))
        << frame_payload(q[0]);
    EXPECT_EQ(box_status.change_flags.load(), 0u);
}

TEST_F(SocketOptStatus, DoorOpensAndWaterClearsInOnePass) {
    status_report_state_t st{};
    // The water alarm counts as already reported while the current bits hold only the door. One
    // pass thus sees a raised and a cleared alarm and queues a frame for each, 110 for the raised
    // one first, then 116. It then remembers the current bits, which keeps the next pass quiet.
    st.report_alarm_status = ALARM_WATER;
    box_status.alarm_bits = ALARM_DOOR;
    update_status_pass(&st);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].msg_id, 110);
    EXPECT_EQ(frame_payload(q[0]), "{[00-11-22-33-44-55][S4:1]}");
    EXPECT_EQ(q[1].msg_id, 116);
    EXPECT_EQ(frame_payload(q[1]), "{[00-11-22-33-44-55][S5:0]}");
    EXPECT_EQ(st.report_alarm_status, ALARM_DOOR);
    update_status_pass(&st);
    EXPECT_TRUE(drain_queue().empty());
}

// With a zeroed state 200 passes stay silent and the 201st queues four frames: the three power
// records, then the keep-alive 666 with an empty second field.
TEST_F(SocketOptStatus, KeepAliveAndPowerRecordsEvery201Passes) {
    status_report_state_t st{};
    dc_info.present[0] = 1;
    dc_info.reading_a[0] = 0x1234;
    ac220_info.reading_b[5] = -2;
    for (int i = 0; i < 200; i++) update_status_pass(&st);
    EXPECT_TRUE(drain_queue().empty());
    update_status_pass(&st);
    auto q = drain_queue();
    ASSERT_EQ(q.size(), 4u);
    const uint32_t ids[] = {145, 146, 147};
    const power_info_t *recs[] = {&dc_info, &ac24_info, &ac220_info};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(q[i].msg_id, 145) << "queued under 145 for all three";
        ASSERT_EQ(q[i].data.size(), 76u);
        // The queue entries share one id, so the record kind can be told only from the id inside
        // the frame header.
        EXPECT_EQ(be32(q[i].data, 8), ids[i]);
        EXPECT_EQ(be32(q[i].data, 12), 60u);
        // A record is sent as the 60 raw bytes of power_info_t, which gives 76 with the header.
        // The memory layout of that struct is therefore the wire format, and moving or resizing a
        // field changes what the server receives.
        EXPECT_EQ(memcmp(q[i].data.data() + 16, recs[i], 60), 0);
    }
    // Little-endian 16-bit values as they lie in memory.
    EXPECT_EQ(static_cast<uint8_t>(q[0].data[16 + 12]), 0x34);
    EXPECT_EQ(static_cast<uint8_t>(q[0].data[16 + 13]), 0x12);
    EXPECT_EQ(q[3].msg_id, 666);
    EXPECT_EQ(frame_payload(q[3]), "{[00-11-22-33-44-55][]}");
    // The power records are globals, so the values set above are removed before other tests run.
    memset(&dc_info, 0, sizeof(dc_info));
    memset(&ac220_info, 0, sizeof(ac220_info));
}

TEST_F(SocketOptStatus, ReportOrClearedAlarmPostponesTheKeepAlive) {
    status_report_state_t st{};
    // If the report did not restart the count, the keep-alive would come 51 passes after these
    // 150, well inside the loop of 199 below.
    for (int i = 0; i < 150; i++) update_status_pass(&st);
    box_status_set_change(CHG_FAN);
    update_status_pass(&st);
    drain_queue();
    // The report's pass and 199 more: no keep-alive; the next pass, the 201st, brings it.
    for (int i = 0; i < 199; i++) update_status_pass(&st);
    for (auto &e : drain_queue()) EXPECT_NE(e.msg_id, 666);
    update_status_pass(&st);
    bool keepalive = false;
    // Other frames may be queued in the same pass, so the whole list is searched for 666.
    for (auto &e : drain_queue()) keepalive |= e.msg_id == 666;
    EXPECT_TRUE(keepalive);
}

}  // namespace
