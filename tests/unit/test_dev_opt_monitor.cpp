/*
 * Steps the monitor one pass at a time and checks how line levels and temperatures turn into
 * box_status fields, change and alarm bits, lamp and fan outputs, and history lines. Set-up gives
 * a quiet box: door closed, water sensor dry, lamp and fan off, no temperature sensor. Most
 * reactions depend on the state the previous pass left, so the order of steps within a test
 * matters. The history clock is replaced by one the tests move by hand, which lets the warning
 * limit be checked without waiting.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_gpio.h"
#include "dev_opt_monitor.h"
#include "dev_opt_sensor.h"
#include "dev_opt_uart.h"
#include "history_opt.h"
#include "socket_opt_link.h"
#include "test_dev_opt_tree.h"

namespace {

// Moves forward only when a test adds to it, so events within one test share the same time unless
// it says otherwise.
time_t fake_now = 1'800'000'000;
time_t fake_clock(void) {
    return fake_now;
}

// Monitor passes against the box's board, no serial ports, no sensor device, cloud down.
class DevOptMonitor : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
        for (auto &port : dev_uart) port.fd = -1;
        saved_dht11_ = dht11_fd;
        dht11_fd = -1;
        memset(reinterpret_cast<void *>(&box_status), 0, sizeof(box_status));
        // These two fields are read through load(), so they get a proper store after the raw
        // zeroing.
        box_status.change_flags = 0;
        box_status.alarm_bits = 0;
        saved_conf_ = conf_setting;
        server_link_status = 0;
        for (int pin : {121, 120}) sys.line(pin, 0);
        // The two inputs have opposite senses: 0 is a closed door, but 1 is a dry water sensor.
        sys.line(GPIO_DOOR, 0);
        sys.line(GPIO_WATER, 1);
        history_opt_init();
        history_clear();
        saved_clock_ = history_clock;
        history_clock = fake_clock;
    }
    void TearDown() override {
        history_clock = saved_clock_;
        conf_setting = saved_conf_;
        dht11_fd = saved_dht11_;
    }
    // Counts matches in the whole history file. A needle with the " ---- " prefix and the newline
    // pins a complete message; a shorter one also catches variants of it.
    int history_count(const std::string &needle) {
        std::string h = history_text();
        int n = 0;
        for (size_t at = h.find(needle); at != std::string::npos; at = h.find(needle, at + 1)) n++;
        return n;
    }

    sysfs_tree sys;
    int32_t saved_dht11_ = -1;
    conf_setting_t saved_conf_{};
    time_t (*saved_clock_)(void) = nullptr;
};

TEST_F(DevOptMonitor, TemperatureAcceptanceWindow) {
    // In tenths of a degree. A reading up to 50 away from the accepted one replaces it: 200 to 250
    // passes, 200 to 260 and -20 to 31 (51 away) do not. An accepted value of 0 takes a jump of
    // any size shown here, such as 400. The change bit is set whenever the reading differs, even
    // if it is then refused.
    struct {
        int32_t accepted, reading, after;
        bool flagged;
    } cases[] = {
        {200, 260, 200, true}, {200, 250, 250, true}, {200, 150, 150, true},  {200, 149, 200, true},
        {0, 400, 400, true},   {0, -300, -300, true}, {200, 200, 200, false}, {-20, 31, -20, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.accepted) + " <- " + std::to_string(c.reading));
        box_status.temperature = c.accepted;
        box_status.temperature_raw = c.reading;  // the sensor fails: the last reading stays
        box_status.change_flags = 0;
        box_status_update();
        EXPECT_EQ(box_status.temperature, c.after);
        EXPECT_EQ((box_status.change_flags.load() & CHG_TEMPERATURE) != 0, c.flagged);
    }
}

TEST_F(DevOptMonitor, LightIsReadOnEveryFifthPass) {
    // Find the pass that reads the light: the counter is private, so step until it moves.
    sys.light(100, "1.0");
    int reads = 0;
    float last = box_status.light;
    // Five passes cover one full cycle wherever the counter stands, so exactly one of them must
    // move the value from 0 to 7 (100 * 1.0 / 10 * 0.7).
    for (int i = 0; i < 5; i++) {
        box_status_update();
        if (box_status.light != last) reads++;
        last = box_status.light;
    }
    EXPECT_EQ(reads, 1);
    EXPECT_FLOAT_EQ(box_status.light, 7.0f);
    sys.light(200, "1.0");
    int changed_at = -1;
    for (int i = 0; i < 5; i++) {
        // Cleared before each pass so that a set bit belongs to that pass.
        box_status.change_flags = 0;
        box_status_update();
        if (box_status.change_flags.load() & CHG_LIGHT) changed_at = i;
    }
    EXPECT_GE(changed_at, 0);
    EXPECT_FLOAT_EQ(box_status.light, 14.0f);
    // One of these passes reads the light again and finds the same 14, which must not count as a
    // change.
    for (int i = 0; i < 5; i++) {
        box_status.change_flags = 0;
        box_status_update();
        EXPECT_EQ(box_status.change_flags.load() & CHG_LIGHT, 0u);
    }
}

TEST_F(DevOptMonitor, DoorOpensAndClosesWithLampAlarmAndHistory) {
    sys.line(GPIO_DOOR, 1);
    auto t0 = std::chrono::steady_clock::now();
    box_status_update();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // The pass itself blocks for the debounce time before it accepts the open door, so a caller
    // has to expect a pass of at least 300 ms.
    EXPECT_GE(ms.count(), 300);
    EXPECT_EQ(box_status.door, 1);
    EXPECT_EQ(box_status.lamp, 1);
    EXPECT_EQ(sys.value(121)[0], '1');
    EXPECT_TRUE(box_status.change_flags.load() & CHG_DOOR);
    EXPECT_TRUE(box_status.change_flags.load() & CHG_LAMP);
    EXPECT_EQ(box_status.alarm_bits.load() & ALARM_DOOR, ALARM_DOOR);
    EXPECT_EQ(history_count(" ---- open led\n"), 1);
    EXPECT_EQ(history_count(" ---- Door is open :WARNING\n"), 1);

    // Still open: nothing more.
    box_status.change_flags = 0;
    box_status_update();
    EXPECT_EQ(box_status.change_flags.load() & CHG_DOOR, 0u);
    EXPECT_EQ(history_count("Door is open"), 1);

    sys.line(GPIO_DOOR, 0);
    // Closing undoes the opening: lamp off and alarm bit cleared, with its own history lines,
    // neither of them a warning.
    box_status_update();
    EXPECT_EQ(box_status.door, 0);
    EXPECT_EQ(box_status.lamp, 0);
    EXPECT_EQ(sys.value(121)[0], '0');
    EXPECT_EQ(box_status.alarm_bits.load() & ALARM_DOOR, 0u);
    EXPECT_EQ(history_count(" ---- close led\n"), 1);
    EXPECT_EQ(history_count(" ---- door closed\n"), 1);
}

TEST_F(DevOptMonitor, DoorPulseShorterThanDebounceChangesNothing) {
    sys.line(GPIO_DOOR, 1);
    // The line drops after 100 ms, inside the debounce wait of at least 300 ms, so the door is
    // closed again by the time the level is confirmed.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sys.line(GPIO_DOOR, 0);
    });
    box_status_update();
    // Joined before the checks, since the thread works on the fixture's sys and must not change
    // the line later.
    release.join();
    EXPECT_EQ(box_status.door, 0);
    EXPECT_EQ(box_status.lamp, 0);
    EXPECT_EQ(box_status.change_flags.load() & CHG_DOOR, 0u);
    EXPECT_EQ(box_status.alarm_bits.load(), 0u);
    EXPECT_EQ(sys.value(121)[0], '0');
    EXPECT_EQ(history_text(), "");
}

TEST_F(DevOptMonitor, WaterAlarmOnTheDryToWaterEdgeOnly) {
    box_status_update();  // dry
    EXPECT_EQ(box_status.water, 0);
    EXPECT_EQ(box_status.change_flags.load() & CHG_WATER, 0u);

    sys.line(GPIO_WATER, 0);
    box_status_update();
    EXPECT_EQ(box_status.water, 1);
    EXPECT_TRUE(box_status.change_flags.load() & CHG_WATER);
    EXPECT_EQ(box_status.alarm_bits.load() & ALARM_WATER, ALARM_WATER);
    EXPECT_EQ(history_count(" ---- Have water :WARNING\n"), 1);

    box_status.change_flags = 0;
    box_status_update();  // still wet
    EXPECT_EQ(box_status.change_flags.load() & CHG_WATER, 0u);
    EXPECT_EQ(history_count("water :WARNING"), 1);

    // Drying out is silent, unlike closing the door: the status and the alarm bit clear, but no
    // change bit and no history line follow.
    sys.line(GPIO_WATER, 1);
    box_status_update();
    EXPECT_EQ(box_status.water, 0);
    EXPECT_EQ(box_status.alarm_bits.load() & ALARM_WATER, 0u);
    EXPECT_EQ(box_status.change_flags.load() & CHG_WATER, 0u);
    EXPECT_EQ(history_count("water :WARNING"), 1);
}

TEST_F(DevOptMonitor, TemperatureControlFanAndOneEventPerExcursion) {
    conf_setting.temperature_h = 60;
    conf_setting.temperature_l = 0;
    // The limits are whole degrees and the temperature is in tenths, so 60 means 600 and only 601
    // is too hot. An event is logged when the temperature leaves the normal range; going from 700
    // straight to -1 returns 2 and stops the fan but logs nothing until a normal value has come
    // between. The line counts are running totals.
    struct {
        int32_t t;
        int event;
        uint8_t fan;
        bool alarm;
        int hot_lines, cold_lines;
    } steps[] = {
        {600, 0, 0, false, 0, 0},  // at the high limit: normal
        {601, 1, 1, true, 1, 0},   // above: fan on, event 1
        {700, 1, 1, true, 1, 0},   // still hot: no second event
        {-1, 2, 0, true, 1, 0},    // hot to cold directly: fan off, no second event
        {0, 0, 0, false, 1, 0},    // back in range
        {-1, 2, 0, true, 1, 1},    // cold: event 2
        {250, 0, 0, false, 1, 1},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.t);
        box_status.temperature = s.t;
        EXPECT_EQ(dev_opt_temperature_control(), s.event);
        EXPECT_EQ(box_status.fan, s.fan);
        EXPECT_EQ(sys.value(120)[0], s.fan ? '1' : '0');
        EXPECT_EQ((box_status.alarm_bits.load() & ALARM_TEMPERATURE) != 0, s.alarm);
        EXPECT_EQ(history_count("Temperature is too high"), s.hot_lines);
        EXPECT_EQ(history_count("Temperature is too low"), s.cold_lines);
    }
    // The sign must survive for values between -1 and 0 degrees: -1 prints as -0.1C, although -1 /
    // 10 is 0 in integers. The clock does not move in this test, so the hot line also does not
    // hold back the cold one.
    EXPECT_EQ(history_count(" ---- Temperature is too high:60.1C :WARNING\n"), 1);
    EXPECT_EQ(history_count(" ---- Temperature is too low:-0.1C :WARNING\n"), 1);
    EXPECT_EQ(history_count("open fan"), 1);
    EXPECT_EQ(history_count("close fan"), 1);
}

TEST_F(DevOptMonitor, TemperatureWarningsRateLimitedTo300Seconds) {
    conf_setting.temperature_h = 40;
    conf_setting.temperature_l = 5;
    // One trip above 400 and back to 200. The return to normal is needed, as a temperature that
    // stays high is not a new event.
    auto excursion = [&](int seconds_later) {
        fake_now += seconds_later;
        box_status.temperature = 450;
        dev_opt_temperature_control();
        box_status.temperature = 200;
        dev_opt_temperature_control();
    };
    excursion(0);
    EXPECT_EQ(history_count("too high"), 1);
    excursion(100);
    excursion(200);  // 300 s after the first line: still limited
    EXPECT_EQ(history_count("too high"), 1);
    // Now 301 s after the logged line, so a new one appears. The suppressed trips at 100 and 300 s
    // did not restart the period, or this one would be held back as well.
    excursion(1);
    EXPECT_EQ(history_count("too high"), 2);
}

TEST_F(DevOptMonitor, HugeLimitsDoNotOverflow) {
    // Ten times this limit does not fit in 32 bits. Wrapped, it would become -10, and 900 would
    // count as too hot and start the fan.
    conf_setting.temperature_h = INT32_MAX;
    conf_setting.temperature_l = INT32_MIN;
    box_status.temperature = 900;
    EXPECT_EQ(dev_opt_temperature_control(), 0);
    EXPECT_EQ(box_status.fan, 0);
}

}  // namespace
