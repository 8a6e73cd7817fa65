/*
 * Tests the readings of the temperature and humidity sensor, the light level and the keys. Some
 * tests put a pipe or a temporary file in place of the global descriptors dht11_fd and key_fd,
 * which needs no box; the others drive the board simulator through sysfs_tree and are skipped
 * outside the box. The descriptors are shared by the whole process, so each test that replaces one
 * puts the old value back. The reader also remembers its last error between calls, so the order of
 * the readings matters where its messages are checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dev_opt_gpio.h"
#include "dev_opt_sensor.h"
#include "test_dev_opt_tree.h"

namespace {

// Descriptor stand-in: a pipe whose read end replaces the device descriptor.
class fd_swap {
   public:
    explicit fd_swap(int32_t &slot) : slot_(slot), saved_(slot) {
        EXPECT_EQ(pipe(p_), 0);
        slot_ = p_[0];
    }
    // The old descriptor goes back before the pipe is closed, so the global does not name a closed
    // descriptor. A write end of -1 is already closed and is not closed twice, as its number could
    // belong to another file by then.
    ~fd_swap() {
        slot_ = saved_;
        close(p_[0]);
        if (p_[1] >= 0) close(p_[1]);
    }
    // ASSERT leaves only this function, not the test that called it.
    void put(const void *data, size_t len) { ASSERT_EQ(write(p_[1], data, len), static_cast<ssize_t>(len)); }
    void close_writer() {
        close(p_[1]);
        p_[1] = -1;
    }

   private:
    int32_t &slot_;
    int32_t saved_;
    int p_[2];
};

// Byte 0 is the humidity, byte 2 the whole degrees, and byte 3 the tenths with its top bit as the
// sign. So 25 and 3 give 253, and 1 and 0x85 give -(10 + 5) = -15. The tenths are not limited to
// 9: 255 and 0x7F give 2550 + 127 = 2677. Bytes 1, 4 and 5 do not change the result.
TEST(DevOptSensor, Dht11RecordDecoding) {
    struct {
        uint8_t rec[6];
        int32_t temperature;
        uint8_t humidity;
    } cases[] = {
        {{40, 0, 25, 3, 0, 0}, 253, 40},  {{55, 9, 1, 0x85, 0, 0}, -15, 55},
        {{0, 0, 0, 0x80, 0, 0}, 0, 0},    {{99, 0, 0, 0x85, 0, 0}, -5, 99},
        {{10, 0, 60, 0, 1, 2}, 600, 10},  {{1, 0, 255, 0x7F, 0, 0}, 2677, 1},
        {{2, 0, 3, 0xFF, 0, 0}, -157, 2},
    };
    for (const auto &c : cases) {
        // Start values that no case expects, so an output left unwritten shows.
        int32_t t = 12345;
        uint8_t h = 77;
        dev_dht11_decode(c.rec, &t, &h);
        EXPECT_EQ(t, c.temperature);
        EXPECT_EQ(h, c.humidity);
    }
}

// The sensor record as a regular file of `bytes`, standing in for the device descriptor.
class record_file {
   public:
    // The file is unlinked at once and lives on until its descriptor is closed, so nothing stays
    // in /tmp. After the write the offset stands at the end of the record: a reader that does not
    // go back to offset 0 gets nothing.
    explicit record_file(const std::vector<uint8_t> &bytes) : saved_(dht11_fd) {
        char tmpl[] = "/tmp/dht11-XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        unlink(tmpl);
        dht11_fd = fd;
    }
    ~record_file() {
        close(dht11_fd);
        dht11_fd = saved_;
    }

   private:
    int32_t saved_;
};

TEST(DevOptSensor, Dht11ReadLeavesValuesOnErrorAndShortRecord) {
    int32_t t = 111;
    uint8_t h = 22;
    {
        record_file dev({48, 0, 21, 4, 0, 0});
        for (int i = 0; i < 2; i++) {  // the record from its start every time
            // Set back before each pass, so the second one has to write the value again.
            t = 111;
            EXPECT_EQ(dev_dht11_read(&t, &h), 0);
            EXPECT_EQ(t, 214);
            EXPECT_EQ(h, 48);
        }
    }
    {
        // Three bytes are too few for a record. The call returns 1, and the 214 and 48 of the last
        // good reading stay, the humidity being checked at the end.
        record_file dev({55, 0, 3});
        EXPECT_EQ(dev_dht11_read(&t, &h), 1);
        EXPECT_EQ(t, 214);
    }
    int32_t saved = dht11_fd;
    dht11_fd = -1;
    EXPECT_EQ(dev_dht11_read(&t, &h), 1);
    dht11_fd = saved;
    EXPECT_EQ(t, 214);
    EXPECT_EQ(h, 48);
}

TEST(DevOptSensor, FailingSensorIsSaidOncePerChangeAndItsRecoveryWithTheCount) {
    int32_t t = 0;
    uint8_t h = 0;
    // Makes n readings and returns what they printed. The results are ignored, as only the
    // messages count here.
    auto passes = [&](int n) {
        testing::internal::CaptureStdout();
        for (int i = 0; i < n; i++) dev_dht11_read(&t, &h);
        return testing::internal::GetCapturedStdout();
    };
    const std::string line = "line:[0-9]+ func:dev_dht11_read read error!";
    const int32_t saved = dht11_fd;
    dht11_fd = -1;  // never opened
    // Fifty failures with one error print one message. The other 49 are only counted, and the next
    // message reports them.
    std::string out = passes(50);
    EXPECT_TRUE(std::regex_match(out, std::regex(line + "\n\n"))) << out;
    {
        record_file dev({55, 0, 3});  // a short record: another error
        // The first short read is a new error, so it closes the old one with its count and prints
        // its own message. The two after it are silent and become the "2 more failures" of the
        // recovery message.
        out = passes(3);
        EXPECT_TRUE(std::regex_match(
            out, std::regex(line + " \\(Bad file descriptor; 49 more since\\)\n" + line + "\n\n")))
            << out;
    }
    {
        record_file dev({48, 0, 21, 4, 0, 0});
        EXPECT_EQ(passes(2), "dht11 read works again (2 more failures since)\n");
    }
    dht11_fd = saved;
}

// The board's driver honours the file offset (end of file past the record): every reading must
// start at offset 0.
TEST(DevOptSensor, Dht11ReadsTheBoardsRecordOnEveryPass) {
    if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
    sysfs_tree sys;
    int32_t saved = dht11_fd;
    ASSERT_GE(dev_dht11_open(), 0);
    int32_t t = 0;
    uint8_t h = 0;
    // The first two steps are equal, so a repeated reading of an unchanged record must succeed as
    // well.
    const struct { int humidity, tenths; } steps[] = {{48, 214}, {48, 214}, {55, -15}, {60, 253}};
    for (const auto &s : steps) {
        sys.ctl(R"({"op":"dht11_set","humidity":)" + std::to_string(s.humidity) + R"(,"temp_tenths":)" +
                std::to_string(s.tenths) + "}");
        EXPECT_EQ(dev_dht11_read(&t, &h), 0);
        EXPECT_EQ(t, s.tenths);
        EXPECT_EQ(h, s.humidity);
    }
    // One failing reading returns 1 and keeps the last temperature, and the next one works without
    // opening the device again.
    sys.ctl(R"({"op":"dht11_fail","once":true})");
    EXPECT_EQ(dev_dht11_read(&t, &h), 1);
    EXPECT_EQ(t, 253);
    EXPECT_EQ(dev_dht11_read(&t, &h), 0);
    close(dht11_fd);
    dht11_fd = saved;
}

// The level is raw * scale / 10 * 0.7, so 1000 and 0.8 give 800, then 80, then 56. When the raw
// value or the scale cannot be had, the result is 0 and not an error.
TEST(DevOptSensor, LightLevelFromAdcChannel) {
    if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
    sysfs_tree sys;
    sys.fault(sysfs_tree::ADC_RAW, "open", "ENOENT");
    sys.fault(sysfs_tree::ADC_SCALE, "open", "ENOENT");
    EXPECT_EQ(dev_light_read(), 0.0f);  // both missing
    sys.fault_clear(sysfs_tree::ADC_RAW);
    sys.light(1000, "0.8");
    EXPECT_EQ(dev_light_read(), 0.0f);  // scale missing
    sys.fault_clear(sysfs_tree::ADC_SCALE);
    EXPECT_FLOAT_EQ(dev_light_read(), 56.0f);
    sys.fault(sysfs_tree::ADC_SCALE, "read", "EIO");
    EXPECT_EQ(dev_light_read(), 0.0f);  // scale unreadable
    sys.fault_clear(sysfs_tree::ADC_SCALE);
    sys.light(4095, "0.805664062");
    EXPECT_FLOAT_EQ(dev_light_read(), static_cast<float>(4095 * 0.805664062 / 10 * 0.7));
    // Twenty rounds each of a good reading, a failed read and a failed open of the scale must
    // leave the number of open descriptors as it was.
    int before = open_fd_count();
    for (int i = 0; i < 20; i++) dev_light_read();
    sys.fault(sysfs_tree::ADC_SCALE, "read", "EIO");
    for (int i = 0; i < 20; i++) dev_light_read();
    sys.fault(sysfs_tree::ADC_SCALE, "open", "ENOENT");
    for (int i = 0; i < 20; i++) dev_light_read();
    EXPECT_EQ(open_fd_count(), before);
}

// A 16-byte input event of the 32-bit board.
std::vector<uint8_t> key_event(uint16_t type, uint16_t code, int32_t value) {
    // Built by hand because struct input_event is 24 bytes on a 64-bit host, where its time takes
    // 16 bytes. Here the time is the first 8 bytes and stays zero, followed by type, code and
    // value in the host's byte order.
    std::vector<uint8_t> ev(16, 0);
    memcpy(ev.data() + 8, &type, 2);
    memcpy(ev.data() + 10, &code, 2);
    memcpy(ev.data() + 12, &value, 4);
    return ev;
}

// Type 1 is a key event, and its value is 1 for a press, 0 for a release and 2 for a repeat.
// Presses add up: key 1 counts 1, so two of them in one call give 2, which is the code of key 2.
TEST(DevOptSensor, KeyEventsGiveOneCodePerCall) {
    const auto down1 = key_event(1, 108, 1), up1 = key_event(1, 108, 0), rep1 = key_event(1, 108, 2);
    const auto down2 = key_event(1, 103, 1), sync = key_event(0, 0, 0), other = key_event(1, 30, 1);
    struct {
        const char *name;
        std::vector<std::vector<uint8_t>> events;
        uint8_t code;
    } cases[] = {
        {"nothing", {}, KEY_NONE},
        {"key 1", {down1}, KEY_1},
        {"key 2", {down2}, KEY_2},
        {"both", {down1, down2}, KEY_BOTH},
        {"key 1 twice reads as key 2", {down1, down1}, KEY_2},
        {"release and repeat ignored", {up1, rep1}, KEY_NONE},
        {"sync then press", {sync, down2}, KEY_2},
        {"other key ignored", {other}, KEY_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A new pipe for each case, so events left unread do not reach the next one. Its write end
        // stays open, so in the case without events a plain blocking read would never return.
        fd_swap dev(key_fd);
        for (const auto &ev : c.events) dev.put(ev.data(), ev.size());
        EXPECT_EQ(dev_key_read(), c.code);
    }
    // Only two events are taken per call; the rest waits for the next one.
    fd_swap dev(key_fd);
    // The first call takes two presses, 1 + 1 = 2, and the second finds the one that is left.
    for (int i = 0; i < 3; i++) dev.put(down1.data(), down1.size());
    EXPECT_EQ(dev_key_read(), 2);
    EXPECT_EQ(dev_key_read(), 1);
}

// Without a device the call must still take its time, or a loop around it would spin. The upper
// limit is wide to allow for a loaded machine.
TEST(DevOptSensor, KeyReadWithoutDeviceWaitsAndGivesNothing) {
    int32_t saved = key_fd;
    key_fd = -1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(dev_key_read(), KEY_NONE);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    key_fd = saved;
    EXPECT_GE(ms.count(), 18);
    EXPECT_LT(ms.count(), 200);
}

// A level of 0 means pressed. A scan that sees a press waits at least 10 ms before it gives the
// code.
TEST(DevOptSensor, GpioKeysActiveLow) {
    if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
    sysfs_tree sys;
    struct {
        int k1, k2;
        uint8_t code;
    } cases[] = {{1, 1, KEY_NONE}, {0, 1, KEY_1}, {1, 0, KEY_2}, {0, 0, KEY_BOTH}};
    for (const auto &c : cases) {
        sys.line(GPIO_KEY1, c.k1);
        sys.line(GPIO_KEY2, c.k2);
        // The fastest of a few scans, so a loaded machine cannot stretch a scan without the pause
        // past the pause itself.
        int64_t fastest = INT64_MAX;
        // Taking the fastest is strict for pressed keys too: if the minimum reaches 10000
        // microseconds, each of the five scans made the pause.
        for (int i = 0; i < 5; i++) {
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(key_scan(), c.code) << c.k1 << c.k2;
            auto us =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
            fastest = std::min<int64_t>(fastest, us.count());
        }
        if (c.code == KEY_NONE)
            EXPECT_LT(fastest, 9000);  // released: no second look
        else
            EXPECT_GE(fastest, 10000);
    }
}

}  // namespace
