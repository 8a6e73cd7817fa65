// The check of the kernel interfaces boxd needs, against the box's board simulator and its modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dev_opt_check.h"
#include "dev_opt_gpio.h"
#include "dev_opt_uart.h"
#include "history_opt.h"
#include "serial_pty.h"
#include "test_dev_opt_tree.h"

namespace {

// qemu-arm (the board build's tests) fails the I2C ioctls with ENOSYS before they reach the board.
bool i2c_ioctls_reach_the_board() {
    // A failed open leaves fd at -1, and the ioctl then fails with EBADF. That still counts as
    // reaching the board, as does a refusal such as EBUSY: ENOSYS alone gives false. errno is
    // looked at only after the ioctl has failed.
    int fd = open("/dev/i2c-0", O_RDWR | O_CLOEXEC);
    bool reach = ioctl(fd, I2C_SLAVE, 0x3C) == 0 || errno != ENOSYS;
    close(fd);
    return reach;
}

// Fixture that runs single checks by name through run(), or the start-up set through startup(),
// while sys puts the simulated board into the state a test needs.
class DevOptCheck : public ::testing::Test {
   protected:
    // The history is emptied here so that history_text() later holds only what the test itself
    // caused. Outside the box the skip comes first and the history is left alone.
    void SetUp() override {
        if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
        history_opt_init();
        history_clear();
    }
    // Runs the named check: its result and detail.
    static std::pair<int, std::string> run(const char *name) {
        // A linear search by exact name. The check fills a buffer on this stack frame, and the
        // returned pair copies it into a std::string before the frame is gone.
        for (const dev_check_t &c : dev_checks) {
            if (strcmp(c.name, name) != 0) continue;
            char detail[DEV_CHECK_DETAIL_SIZE];
            int rc = c.check(detail, sizeof(detail));
            return {rc, detail};
        }
        // A misspelt name fails the test without ending it. The -1 returned with it matches
        // neither result the tests expect, 0 for success or 1 for failure.
        ADD_FAILURE() << "no check " << name;
        return {-1, ""};
    }
    // Returns what the start-up check prints. The count is compared with EXPECT, since ASSERT
    // cannot be used in a function that returns a value and would also leave the capture of stdout
    // running.
    static std::string startup(int failures) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dev_opt_check_startup(), failures);
        return testing::internal::GetCapturedStdout();
    }
    // Built anew for each test, before SetUp runs, so it is constructed even when the test is then
    // skipped.
    sysfs_tree sys;
};

TEST_F(DevOptCheck, TheSimulatedBoardHasEverythingAndNothingIsSaid) {
    EXPECT_EQ(run("gpio export"), std::make_pair(0, std::string("/sys/class/gpio/export")));
    // This board has no key input device: the keys are GPIO lines.
    EXPECT_EQ(run("keys event1"),
              std::make_pair(0, std::string("no /dev/input/event1: the keys are GPIO 3 and 4")));
    // The expectations that need the I2C ioctls come last, so that a skip here still leaves the
    // GPIO and key checks above tested.
    if (!i2c_ioctls_reach_the_board()) GTEST_SKIP() << "the I2C ioctls do not reach the board here";
    EXPECT_EQ(run("display i2c"), std::make_pair(0, std::string("/dev/i2c-0 address 0x3c")));
    EXPECT_EQ(startup(0), "");
    EXPECT_EQ(history_text(), "");
}

// Each case breaks one interface and expects result 1 with the exact text, including the error's
// own words and what the user loses by it. EBUSY and EIO come from the same ioctl, but only EBUSY
// adds that a kernel driver holds the address.
TEST_F(DevOptCheck, EachMissingOrRefusedInterfaceSaysWhatAndWhy) {
    const struct {
        const char *mode;  // a request to the board simulator
        const char *check;
        const char *detail;
    } cases[] = {
        {R"({"op":"gpio_sysfs","export":false})", "gpio export",
         "no /sys/class/gpio/export (No such file or directory): no line can be exported; outputs stay "
         "undriven, "
         "the mains-loss reaction is off"},
        {R"({"op":"fault","file":"/dev/i2c-0","on":"ioctl","errno":"EBUSY"})", "display i2c",
         "/dev/i2c-0 address 0x3c refused (Device or resource busy), a kernel driver holds it: the panel "
         "stays dark"},
        {R"({"op":"fault","file":"/dev/i2c-0","on":"ioctl","errno":"EIO"})", "display i2c",
         "/dev/i2c-0 address 0x3c refused (Input/output error): the panel stays dark"},
        {R"({"op":"fault","file":"/dev/i2c-0","on":"open","errno":"ENOENT"})", "display i2c",
         "no /dev/i2c-0 (No such file or directory): the panel stays dark"},
    };
    const bool ioctls = i2c_ioctls_reach_the_board();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Leaves out the two cases whose request has "on":"ioctl". The failed open of the same
        // device and the GPIO case still run.
        if (!ioctls && strstr(c.mode, "ioctl") != nullptr) continue;
        sys.ctl(c.mode);
        EXPECT_EQ(run(c.check), std::make_pair(1, std::string(c.detail)));
        // Both undo requests are sent whichever mode the case set, so the next case starts from a
        // whole board.
        sys.ctl(R"({"op":"gpio_sysfs","export":true})");
        sys.ctl(R"({"op":"fault_clear"})");
    }
}

TEST_F(DevOptCheck, StartUpNamesTheFailuresInOneBlockAndOneHistoryLine) {
    sys.ctl(R"({"op":"gpio_sysfs","export":false})");
    // The display is broken at open, not at the ioctl, so the expected text is the same where the
    // I2C ioctls do not reach the board.
    sys.fault("/dev/i2c-0", "open", "ENOENT");
    EXPECT_EQ(
        startup(2),
        "kernel interfaces missing or refused:\n"
        "  gpio export: no /sys/class/gpio/export (No such file or directory): no line can be exported; "
        "outputs stay undriven, the mains-loss reaction is off\n"
        "  display i2c: no /dev/i2c-0 (No such file or directory): the panel stays dark\n");
    std::string h = history_text();
    // The comparison starts at the separator, which leaves out what the history puts before it. It
    // runs to the end of the text, so a second history line would fail it too. With no separator,
    // substr throws and the test fails.
    EXPECT_EQ(h.substr(h.find(" ---- ")), " ---- missing or refused: gpio export, display i2c\n") << h;
    // The check changed nothing of the board's lines.
    EXPECT_FALSE(sys.exported(GPIO_MAINS));
}

// The checks only boxd-check runs: each says what it found, fails where the board lacks the
// interface, and leaves the board as it was.
TEST_F(DevOptCheck, BringUpChecksSayWhatTheyFound) {
    // These settings give the texts below: 1000 * 0.8 / 10 * 0.7 = 56.0 for the light, and -15
    // tenths are -1.5 degrees.
    sys.light(1000, "0.8");
    sys.ctl(R"({"op":"dht11_set","humidity":41,"temp_tenths":-15})");
    const struct {
        const char *check;
        int result;
        const char *detail;
    } cases[] = {
        {"gpio lines", 0, "all 14 lines of the pin table exportable"},
        {"led", 0, "/sys/class/leds/system_status/brightness reads 0"},
        {"adc", 0, "raw 1000, scale 0.8: light 56.0"},
        {"sensor", 0, "/dev/dht11: 41 % humidity, -1.5 degrees"},
        {"raw sockets", 0, "a raw ICMP socket opens"},
        // The unit tests' box has no network.
        {"eth0", 1, "no eth0 (No such device): no wired uplink"},
        {"wwan0", 1, "no wwan0 (No such device): no 4G uplink"},
    };
    // Counted around all the cases, so that a descriptor left open shows, also on the failing
    // paths of eth0 and wwan0.
    const int fds = open_fd_count();
    for (const auto &c : cases) EXPECT_EQ(run(c.check), std::make_pair(c.result, std::string(c.detail)));
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(DevOptCheck, GpioLinesAreExportedAndUnexportedOnlyWhereTheyWereNot) {
    // The door is exported before the check and so stands for a line already in use: the check
    // must neither export it again nor unexport it.
    sys.line(GPIO_DOOR, 1);
    const long writes = sys.export_writes();
    EXPECT_EQ(run("gpio lines").first, 0);
    // 13 lines exported and unexported again, the door left as it was.
    EXPECT_EQ(sys.export_writes(), writes + 13);
    for (int pin : {GPIO_DC12V_1, GPIO_MAINS, GPIO_KEY1, GPIO_SPARE}) EXPECT_FALSE(sys.exported(pin)) << pin;
    EXPECT_TRUE(sys.exported(GPIO_DOOR));
    EXPECT_EQ(sys.value(GPIO_DOOR), "1\n");

    // With exporting off, the door still counts as good because it is already exported. That gives
    // 13 of 14, and the list of failed lines leaves out 119.
    sys.ctl(R"({"op":"gpio_sysfs","export":false})");
    EXPECT_EQ(run("gpio lines"),
              std::make_pair(1, std::string("13 of 14 lines not exportable (No such file or "
                                            "directory): 117 115 116 129 123 121 120 136 122 "
                                            "124 118 3 4")));
}

// qemu-arm (the board build's tests) fails the watchdog ioctls with ENOSYS before they reach the
// board.
TEST_F(DevOptCheck, WatchdogIsTriedAndStoppedAgainOrNamedWhenHeld) {
    // Asks the simulator for the watchdog's state and returns one field of it. The reply is a
    // temporary that lives to the end of the full expression, so it is still valid while the field
    // is read.
    auto watchdog = [this](const char *field) {
        return cJSON_IsTrue(cJSON_GetObjectItem(sys.ctl(R"({"op":"watchdog"})").get(), field));
    };
    auto [rc, detail] = run("watchdog");
    if (detail.find("Function not implemented") != std::string::npos) GTEST_SKIP() << detail;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(detail, "/dev/watchdog0 \"imx2+ watchdog\" takes boxd's 60 s time-out; stopped again");
    // Both fields matter: a watchdog can be closed and still armed, and it would then reset the
    // board when nobody feeds it.
    EXPECT_FALSE(watchdog("armed"));
    EXPECT_FALSE(watchdog("open"));

    // Holding the device open here makes the check's own open fail with EBUSY. ASSERT is used
    // because the write and close below need a valid descriptor.
    int held = open("/dev/watchdog0", O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    EXPECT_EQ(
        run("watchdog"),
        std::make_pair(1, std::string("/dev/watchdog0 is open in another process (Device or resource busy): "
                                      "boxd cannot arm it")));
    // The refused check must leave the holder's watchdog running.
    EXPECT_TRUE(watchdog("armed"));
    // Writing "V" before the close is the Linux watchdog's magic close, which lets the close stop
    // the timer.
    EXPECT_EQ(write(held, "V", 1), 1);
    close(held);
}

TEST_F(DevOptCheck, MissingSensorAndAdcAreNamed) {
    const struct {
        const char *mode;
        const char *check;
        const char *detail;
    } cases[] = {
        {R"({"op":"dht11_fail","count":1})", "sensor",
         "no record from /dev/dht11 (Input/output error): climate readings freeze"},
        {R"({"op":"fault","file":"/dev/dht11","on":"open","errno":"ENOENT"})", "sensor",
         "no /dev/dht11 (No such file or directory): climate readings freeze"},
        {R"({"op":"fault","file":"/sys/bus/iio/devices/iio:device0/in_voltage_scale","on":"open","errno":"ENOENT"})",
         "adc",
         "no /sys/bus/iio/devices/iio:device0/in_voltage_scale (No such file or directory): the light level "
         "reads 0"},
        {R"({"op":"fault","file":"/sys/class/leds/system_status/brightness","on":"open","errno":"ENOENT"})",
         "led",
         "no /sys/class/leds/system_status/brightness (No such file or directory): the status LED stays "
         "dark"},
    };
    // The cases fail at open and at read, and neither may leave a descriptor behind.
    const int fds = open_fd_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        sys.ctl(c.mode);
        EXPECT_EQ(run(c.check), std::make_pair(1, std::string(c.detail)));
        sys.ctl(R"({"op":"fault_clear"})");
        sys.ctl(R"({"op":"dht11_ok"})");
    }
    EXPECT_EQ(open_fd_count(), fds);
}

TEST_F(DevOptCheck, SerialPortsAreReadNotSet) {
    termios before{};
    int fd = open("/dev/ttymxc3", O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    termios t = dev_uart_termios(9600, 8, 'N', 2);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    // The settings are read back instead of comparing with t, since a driver may adjust what it
    // was asked for.
    ASSERT_EQ(tcgetattr(fd, &before), 0);
    // The RS485 part of the expected text is made from the same open port and is not a fixed
    // string.
    EXPECT_EQ(run("serial ttymxc3"),
              std::make_pair(0, "/dev/ttymxc3 (RS485 bus) now 9600 8N2, " + serial_pty::rs485_text(fd)));
    termios after{};
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    // Both structures start zeroed, so a member that tcgetattr does not fill cannot make them
    // differ.
    EXPECT_EQ(memcmp(&before, &after, sizeof before), 0);
    close(fd);

    ASSERT_EQ(unlink("/dev/ttymxc5"), 0);  // this test's box only
    EXPECT_EQ(run("serial ttymxc5"),
              std::make_pair(
                  1, std::string("no /dev/ttymxc5 (No such file or directory): the RS232 port is dead")));
}

}  // namespace
