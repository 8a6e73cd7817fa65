// The check of the kernel interfaces boxd needs, against the box's board simulator and its modes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dev_opt_check.h"
#include "history_opt.h"
#include "test_dev_opt_tree.h"

namespace {

// qemu-arm (the board build's tests) fails the I2C ioctls with ENOSYS before they reach the board.
bool i2c_ioctls_reach_the_board() {
    int fd = open("/dev/i2c-0", O_RDWR | O_CLOEXEC);
    bool reach = ioctl(fd, I2C_SLAVE, 0x3C) == 0 || errno != ENOSYS;
    close(fd);
    return reach;
}

class DevOptCheck : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
        history_opt_init();
        history_clear();
    }
    // Runs the named check: its result and detail.
    static std::pair<int, std::string> run(const char *name) {
        for (const dev_check_t &c : dev_checks) {
            if (strcmp(c.name, name) != 0) continue;
            char detail[DEV_CHECK_DETAIL_SIZE];
            int rc = c.check(detail, sizeof(detail));
            return {rc, detail};
        }
        ADD_FAILURE() << "no check " << name;
        return {-1, ""};
    }
    static std::string startup(int failures) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(dev_opt_check_startup(), failures);
        return testing::internal::GetCapturedStdout();
    }
    sysfs_tree sys;
};

TEST_F(DevOptCheck, TheSimulatedBoardHasEverythingAndNothingIsSaid) {
    EXPECT_EQ(run("gpio export"), std::make_pair(0, std::string("/sys/class/gpio/export")));
    // This board has no key input device: the keys are GPIO lines.
    EXPECT_EQ(run("keys event1"),
              std::make_pair(0, std::string("no /dev/input/event1: the keys are GPIO 3 and 4")));
    if (!i2c_ioctls_reach_the_board()) GTEST_SKIP() << "the I2C ioctls do not reach the board here";
    EXPECT_EQ(run("display i2c"), std::make_pair(0, std::string("/dev/i2c-0 address 0x3c")));
    EXPECT_EQ(startup(0), "");
    EXPECT_EQ(history_text(), "");
}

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
        if (!ioctls && strstr(c.mode, "ioctl") != nullptr) continue;
        sys.ctl(c.mode);
        EXPECT_EQ(run(c.check), std::make_pair(1, std::string(c.detail)));
        sys.ctl(R"({"op":"gpio_sysfs","export":true})");
        sys.ctl(R"({"op":"fault_clear"})");
    }
}

TEST_F(DevOptCheck, StartUpNamesTheFailuresInOneBlockAndOneHistoryLine) {
    sys.ctl(R"({"op":"gpio_sysfs","export":false})");
    sys.fault("/dev/i2c-0", "open", "ENOENT");
    EXPECT_EQ(
        startup(2),
        "kernel interfaces missing or refused:\n"
        "  gpio export: no /sys/class/gpio/export (No such file or directory): no line can be exported; "
        "outputs stay undriven, the mains-loss reaction is off\n"
        "  display i2c: no /dev/i2c-0 (No such file or directory): the panel stays dark\n");
    std::string h = history_text();
    EXPECT_EQ(h.substr(h.find(" ---- ")), " ---- missing or refused: gpio export, display i2c\n") << h;
    // The check changed nothing of the board's lines.
    EXPECT_FALSE(sys.exported(GPIO_MAINS));
}

}  // namespace
