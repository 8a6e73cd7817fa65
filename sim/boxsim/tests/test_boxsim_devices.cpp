// The character devices: watchdog, key input events, I2C panel.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/input.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "boxsim_fixture.h"

namespace {

struct Event16 {
    uint32_t sec, usec;
    uint16_t type, code;
    int32_t value;
};
static_assert(sizeof(Event16) == 16);

TEST_F(BoxsimTest, WatchdogIoctlsAndKeepAlives) {
    start();
    if (IsSkipped()) return;
    int fd = open(path("dev/watchdog0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(open(path("dev/watchdog0").c_str(), O_RDWR), -1);  // one user at a time
    EXPECT_EQ(errno, EBUSY);

    watchdog_info info{};
    ASSERT_EQ(ioctl(fd, WDIOC_GETSUPPORT, &info), 0);
    EXPECT_TRUE(info.options & WDIOF_SETTIMEOUT);
    EXPECT_TRUE(info.options & WDIOF_KEEPALIVEPING);
    EXPECT_GT(strlen(reinterpret_cast<char *>(info.identity)), 0u);
    int t = 60;
    ASSERT_EQ(ioctl(fd, WDIOC_SETTIMEOUT, &t), 0);
    EXPECT_EQ(t, 60);
    t = 0;
    ASSERT_EQ(ioctl(fd, WDIOC_GETTIMEOUT, &t), 0);
    EXPECT_EQ(t, 60);
    int bad = 100000;
    EXPECT_EQ(ioctl(fd, WDIOC_SETTIMEOUT, &bad), -1);
    EXPECT_EQ(errno, EINVAL);
    int dummy = 0;
    for (int i = 0; i < 3; i++) ASSERT_EQ(ioctl(fd, WDIOC_KEEPALIVE, &dummy), 0);
    EXPECT_EQ(write(fd, "k", 1), 1);  // a write is a keep-alive too
    EXPECT_EQ(ioctl(fd, 0x5401 /* TCGETS */, &dummy), -1);
    EXPECT_EQ(errno, ENOTTY);

    auto res = ctl(R"({"op":"watchdog"})");
    EXPECT_EQ(num(res.get(), "count"), 4);
    EXPECT_EQ(num(res.get(), "keepalives"), 3);
    EXPECT_EQ(num(res.get(), "timeout"), 60);
    EXPECT_LT(num(res.get(), "last_feed_age"), 5.0);  // generous: the machine may be loaded
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "expired")));
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(res.get(), "feeds")), 4);

    // Feeding stops: expiry shows once the time-out has passed, and stays counted after a late feed.
    t = 1;
    ASSERT_EQ(ioctl(fd, WDIOC_SETTIMEOUT, &t), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    res = ctl(R"({"op":"watchdog"})");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "expired")));
    ASSERT_EQ(ioctl(fd, WDIOC_KEEPALIVE, &dummy), 0);
    res = ctl(R"({"op":"watchdog"})");
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "expired")));
    EXPECT_EQ(num(res.get(), "expiries"), 1);
    EXPECT_GT(num(res.get(), "max_gap"), 1.2);

    // Closing without the magic character leaves it armed; with it, it stops.
    close(fd);
    res = ctl(R"({"op":"watchdog"})");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "armed")));
    fd = open(path("dev/watchdog0").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "V", 1), 1);
    close(fd);
    res = ctl(R"({"op":"watchdog"})");
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "armed")));
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "expired")));
}

// Only the last close of the open file counts, as in the kernel: a close of a duplicate or of a
// child's inherited copy leaves it open, and the magic close waits for the last one.
TEST_F(BoxsimTest, WatchdogClosesWithTheLastDescriptorOfItsOpenFile) {
    start();
    if (IsSkipped()) return;
    auto state = [&] {
        auto wd = ctl(R"({"op":"watchdog"})");
        auto st = ctl(R"({"op":"stats","file":"/dev/watchdog0"})");
        return std::make_tuple(cJSON_IsTrue(cJSON_GetObjectItem(wd.get(), "open")),
                               cJSON_IsTrue(cJSON_GetObjectItem(wd.get(), "armed")),
                               num(st.get(), "open_now"));
    };
    int fd = open(path("dev/watchdog0").c_str(), O_WRONLY);  // without O_CLOEXEC: children inherit it
    ASSERT_GE(fd, 0);
    const auto open_armed = std::make_tuple(true, true, 1.0);
    close(dup(fd));
    EXPECT_EQ(state(), open_armed) << "a duplicate closed";
    for (bool child_closes : {true, false}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (child_closes) close(fd);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(state(), open_armed) << (child_closes ? "a child closed its copy" : "a child exited");
        EXPECT_EQ(open(path("dev/watchdog0").c_str(), O_WRONLY), -1);
        EXPECT_EQ(errno, EBUSY);
    }

    // 'V', then the parent closes while a child still holds the file: it keeps running.
    EXPECT_EQ(write(fd, "V", 1), 1);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(go[1]);
        char c;
        (void)!read(go[0], &c, 1);  // until the parent closes its end
        _exit(0);
    }
    close(go[0]);
    close(fd);
    EXPECT_EQ(state(), open_armed) << "the parent closed, the child holds it";
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child's exit was the last close: stopped, and free again at once.
    EXPECT_EQ(state(), std::make_tuple(false, false, 0.0));
    fd = open(path("dev/watchdog0").c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    close(fd);
}

std::vector<Event16> read_events(int fd, size_t max) {
    std::vector<Event16> evs(max);
    ssize_t n = read(fd, evs.data(), max * sizeof(Event16));
    evs.resize(n > 0 ? static_cast<size_t>(n) / sizeof(Event16) : 0);
    return evs;
}

TEST_F(BoxsimTest, KeyEventsArriveAs16ByteRecordsWithPoll) {
    start(true);
    if (IsSkipped()) return;
    int fd = open(path("dev/input/event1").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    char small[15];
    EXPECT_EQ(read(fd, small, sizeof(small)), -1);
    EXPECT_EQ(errno, EINVAL);

    double before = static_cast<double>(time(nullptr));
    auto res = ctl(R"({"op":"key","keys":[1],"hold_ms":100})");
    EXPECT_EQ(str(res.get(), "variant"), "event");
    EXPECT_EQ(num(res.get(), "readers"), 1);
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLIN);
    auto evs = read_events(fd, 8);
    ASSERT_EQ(evs.size(), 2u);  // press and its report
    EXPECT_EQ(evs[0].type, 1);
    EXPECT_EQ(evs[0].code, 108);
    EXPECT_EQ(evs[0].value, 1);
    EXPECT_EQ(evs[1].type, 0);
    EXPECT_GE(evs[0].sec + 1.0, before);
    EXPECT_LT(evs[0].usec, 1000000u);

    // select() waits for the release; then a read of one record takes just one.
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    timeval tv{1, 0};
    ASSERT_EQ(select(fd + 1, &rd, nullptr, nullptr, &tv), 1);
    evs = read_events(fd, 1);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0].code, 108);
    EXPECT_EQ(evs[0].value, 0);
    EXPECT_EQ(read_events(fd, 4).size(), 1u);

    // A blocking read waits until events come.
    std::atomic<int> got{0};
    std::thread reader([&] {
        auto e = read_events(fd, 4);
        got = e.empty() ? -1 : e[0].code;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(got.load(), 0);
    ctl(R"({"op":"key","keys":"both","hold_ms":50,"wait":true})");
    reader.join();
    EXPECT_EQ(got.load(), 108);
    evs = read_events(fd, 16);
    EXPECT_EQ(evs.size(), 4u);  // the releases of both

    // Non-blocking reads report EAGAIN; a blocked read is ended by a signal.
    int nb = open(path("dev/input/event1").c_str(), O_RDONLY | O_NONBLOCK);
    Event16 ev;
    EXPECT_EQ(read(nb, &ev, sizeof(ev)), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(nb);
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGUSR1, &sa, nullptr);  // no SA_RESTART
    std::atomic<int> err{0};
    std::thread blocked([&] {
        Event16 e;
        err = read(fd, &e, sizeof(e)) < 0 ? errno : -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(blocked.native_handle(), SIGUSR1);
    blocked.join();
    EXPECT_EQ(err.load(), EINTR);
    close(fd);
}

// The identity requests a program uses to tell the keys from another input device at event1.
TEST_F(BoxsimTest, KeyDeviceNamesItselfThroughEvdevRequests) {
    start(true);
    if (IsSkipped()) return;
    int fd = open(path("dev/input/event1").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto identity = [fd](std::string &name, std::vector<int> &keys) {
        char buf[64];
        memset(buf, 'x', sizeof(buf));
        int n = ioctl(fd, EVIOCGNAME(sizeof(buf)), buf);
        name = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        uint8_t bits[KEY_MAX / 8 + 1] = {};
        EXPECT_EQ(ioctl(fd, EVIOCGBIT(EV_KEY, sizeof(bits)), bits), static_cast<int>(sizeof(bits)));
        keys.clear();
        for (int k = 0; k <= KEY_MAX; k++)
            if (bits[k / 8] & (1 << (k % 8))) keys.push_back(k);
    };
    std::string name;
    std::vector<int> keys;
    identity(name, keys);
    EXPECT_EQ(name, std::string("gpio-keys", 10));  // with its NUL
    EXPECT_EQ(keys, (std::vector<int>{103, 108}));
    uint8_t types[4] = {};
    EXPECT_EQ(ioctl(fd, EVIOCGBIT(0, sizeof(types)), types), 4);
    EXPECT_EQ(types[0], (1 << EV_SYN) | (1 << EV_KEY));
    int version = 0;
    EXPECT_EQ(ioctl(fd, EVIOCGVERSION, &version), 0);
    EXPECT_EQ(version, EV_VERSION);
    char small[4];
    EXPECT_EQ(ioctl(fd, EVIOCGNAME(sizeof(small)), small), 4);  // cut to the buffer
    EXPECT_EQ(std::string(small, 4), "gpio");
    int grab = 1;
    EXPECT_EQ(ioctl(fd, EVIOCGRAB, &grab), -1);  // not served
    EXPECT_EQ(errno, EINVAL);

    ctl(R"({"op":"input_device","name":"pwrkey","keys":[116]})");  // another device at event1
    identity(name, keys);
    EXPECT_EQ(name, std::string("pwrkey", 7));
    EXPECT_EQ(keys, (std::vector<int>{116}));
    close(fd);
}

TEST_F(BoxsimTest, KeysOnGpioVariant) {
    start(false);
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(read_file("dev/input/event1", out), ENOENT);
    ASSERT_EQ(write_file("class/gpio/export", "3"), 0);
    ASSERT_EQ(write_file("class/gpio/export", "4"), 0);
    auto res = ctl(R"({"op":"key","keys":[2],"hold_ms":200})");
    EXPECT_EQ(str(res.get(), "variant"), "gpio");
    EXPECT_EQ(read_file("class/gpio/gpio3/value"), "1\n");
    EXPECT_EQ(read_file("class/gpio/gpio4/value"), "0\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(read_file("class/gpio/gpio4/value"), "1\n");
    // Held for one scan (two reads of each line), then released by itself.
    ctl(R"({"op":"key","keys":"both","scans":1})");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(read_file("class/gpio/gpio3/value"), "0\n") << i;
        EXPECT_EQ(read_file("class/gpio/gpio4/value"), "0\n") << i;
    }
    EXPECT_EQ(read_file("class/gpio/gpio3/value"), "1\n");
    EXPECT_EQ(read_file("class/gpio/gpio4/value"), "1\n");
    res = ctl(R"({"op":"input_event","events":[{"type":1,"code":108,"value":1}]})", false);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "ok")));
}

std::vector<std::string> frame(BoxsimTest::Json res) {
    std::vector<std::string> rows;
    const cJSON *r;
    cJSON_ArrayForEach(r, cJSON_GetObjectItem(res.get(), "rows")) rows.push_back(r->valuestring);
    return rows;
}

TEST_F(BoxsimTest, I2cPanelTakesTheDriverStreams) {
    start();
    if (IsSkipped()) return;
    int fd = open(path("dev/i2c-0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    const uint8_t off[] = {0x00, 0xAE};
    EXPECT_EQ(write(fd, off, 2), -1);  // no slave address yet: nobody answers
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(ioctl(fd, I2C_SLAVE, 0x80), -1);
    ASSERT_EQ(ioctl(fd, I2C_SLAVE, 0x3C), 0);
    const uint8_t init[] = {0x00, 0xAE, 0xA8, 0x3F, 0xD3, 0x00, 0x40, 0xA1, 0xC8, 0xDA, 0x12,
                            0x81, 0xFF, 0xA4, 0xA6, 0xD5, 0x80, 0x8D, 0x14, 0xAF, 0x20, 0x02};
    ASSERT_EQ(write(fd, init, sizeof(init)), static_cast<ssize_t>(sizeof(init)));
    const uint8_t inverse[] = {0x00, 0xA7};
    ASSERT_EQ(write(fd, inverse, 2), 2);
    // Clear as the driver does: position, then 128 data bytes, per page.
    for (uint8_t page = 0; page < 8; page++) {
        for (uint8_t c : {static_cast<uint8_t>(0xB0 | page), uint8_t{0x00}, uint8_t{0x10}}) {
            const uint8_t cmd[] = {0x00, c};
            ASSERT_EQ(write(fd, cmd, 2), 2);
        }
        uint8_t data[129] = {0x40};
        ASSERT_EQ(write(fd, data, sizeof(data)), 129);
    }
    // Column 20 (0x14), page 2: a column with bits 0 and 7 set, then one with bit 3.
    for (uint8_t c : {uint8_t{0xB2}, uint8_t{0x04}, uint8_t{0x11}}) {
        const uint8_t cmd[] = {0x00, c};
        ASSERT_EQ(write(fd, cmd, 2), 2);
    }
    const uint8_t glyph[] = {0x40, 0x81, 0x08};
    ASSERT_EQ(write(fd, glyph, 3), 3);

    auto state = ctl(R"({"op":"oled"})");
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "on")));
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(state.get(), "inverse")));
    EXPECT_EQ(num(state.get(), "contrast"), 255);
    EXPECT_EQ(str(state.get(), "mode"), "page");
    EXPECT_EQ(num(state.get(), "unknown_commands"), 0);
    auto ram = frame(ctl(R"({"op":"oled_frame","ram":true})"));
    auto pic = frame(ctl(R"({"op":"oled_frame"})"));
    ASSERT_EQ(ram.size(), 64u);
    ASSERT_EQ(ram[0].size(), 128u);
    int lit = 0;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 128; x++) {
            bool set = (x == 20 && (y == 16 || y == 23)) || (x == 21 && y == 19);
            EXPECT_EQ(ram[y][x], set ? '#' : '.') << x << "," << y;
            EXPECT_EQ(pic[y][x], set ? '.' : '#') << x << "," << y;  // inverse display
            lit += pic[y][x] == '#';
        }
    EXPECT_EQ(lit, 128 * 64 - 3);

    // Display off: the picture is all dark, RAM keeps its content.
    ASSERT_EQ(write(fd, off, 2), 2);
    pic = frame(ctl(R"({"op":"oled_frame"})"));
    for (const auto &row : pic) EXPECT_EQ(row, std::string(128, '.'));
    EXPECT_EQ(frame(ctl(R"({"op":"oled_frame","ram":true})"))[16][20], '#');

    auto log = ctl(R"({"op":"oled_log","limit":2})");
    const cJSON *tr = cJSON_GetObjectItem(log.get(), "transfers");
    ASSERT_EQ(cJSON_GetArraySize(tr), 2);
    EXPECT_EQ(str(cJSON_GetArrayItem(tr, 0), "hex"), "408108");
    EXPECT_EQ(str(cJSON_GetArrayItem(tr, 1), "hex"), "00ae");
    close(fd);
}

}  // namespace
