#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "dev_opt_gpio.h"
#include "dev_opt_sensor.h"
#include "test_dev_opt_tree.h"

namespace {

class DevOptGpio : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
        box_status.change_flags = 0;
        box_status.alarm_bits = 0;
        g_dev_restart = 0;
        history_clear();
    }
    // The unreadable mains line test leaves this flag at 1, so it is cleared here for whatever
    // runs next in the process.
    void TearDown() override { g_dev_restart = 0; }
    sysfs_tree sys;
};

TEST_F(DevOptGpio, PrimitivesWriteExactWordsAndReadLevels) {
    // The simulator takes only the kernel's words ("in", "out", "high", "low").
    sys.line(119, 0);
    // The second argument is 1 for output and 0 for input.
    EXPECT_EQ(gpio_direction(119, 1), 0);
    EXPECT_EQ(sys.direction(119), "out");
    EXPECT_EQ(gpio_direction(119, 0), 0);
    EXPECT_EQ(sys.direction(119), "in");

    sys.line(117, 0);
    // The line is turned into an input first so that the value write below has to be refused with
    // -1; it must become an output again before a write succeeds.
    EXPECT_EQ(gpio_direction(117, 0), 0);
    EXPECT_EQ(sys.direction(117), "in");
    EXPECT_EQ(gpio_write(117, 1), -1);  // an input's value is not written
    EXPECT_EQ(gpio_direction(117, 1), 0);
    EXPECT_EQ(gpio_write(117, 7), 0);  // any non-zero value drives 1
    EXPECT_EQ(sys.value(117)[0], '1');
    EXPECT_EQ(gpio_write(117, 0), 0);
    EXPECT_EQ(sys.value(117)[0], '0');

    sys.line(119, 1);
    EXPECT_EQ(gpio_read(119), 1);
    sys.line(119, 0);
    EXPECT_EQ(gpio_read(119), 0);
}

TEST_F(DevOptGpio, LinesOutsideThePinTableWorkAlike) {
    // The board's lines have their paths in a table; any other line has its path made.
    sys.line(131, 1);
    // Works through read, direction and write with no set-up of the line beyond its export.
    EXPECT_EQ(gpio_read(131), 1);
    EXPECT_EQ(gpio_direction(131, 1), 0);
    EXPECT_EQ(sys.direction(131), "out");
    EXPECT_EQ(gpio_write(131, 0), 0);
    EXPECT_EQ(sys.value(131)[0], '0');
    for (int pin : {3, 4, 118, 119, 120, 121, 122, 123, 124, 115, 116, 117, 129, 136}) {
        // Starting each line at 1 makes the later "0\n" proof that the write reached the file, not
        // a level left from before.
        sys.line(pin, 1);
        EXPECT_EQ(gpio_direction(pin, 1), 0) << pin;
        EXPECT_EQ(gpio_write(pin, 0), 0) << pin;
        EXPECT_EQ(sys.value(pin), "0\n") << pin;
        EXPECT_EQ(gpio_read(pin), 0) << pin;
    }
}

TEST_F(DevOptGpio, MissingLineIsExportedForWritesOnly) {
    // The shell exports the line; it is an input then, so the value write still fails.
    EXPECT_FALSE(sys.exported(129));
    EXPECT_EQ(gpio_write(129, 1), -1);
    EXPECT_TRUE(sys.exported(129));
    EXPECT_EQ(gpio_direction(129, 1), 0);
    EXPECT_EQ(gpio_write(129, 1), 0);
    EXPECT_EQ(sys.value(129), "1\n");

    // A failed read must leave the export count as it was. The raw read reports -1, while
    // dev_gpio_read turns the same failure into 0 and leaves g_dev_restart alone for this line.
    long exports = sys.export_writes();
    EXPECT_EQ(gpio_read(130), -1);
    EXPECT_EQ(dev_gpio_read(130), 0);
    EXPECT_FALSE(sys.exported(130));
    EXPECT_EQ(sys.export_writes(), exports);
    EXPECT_EQ(g_dev_restart, 0);
}

TEST_F(DevOptGpio, UnreadableMainsLineReadsAsLossAndDisablesTheReaction) {
    EXPECT_EQ(dev_gpio_read(GPIO_MAINS), 1);
    EXPECT_EQ(g_dev_restart, 1);
}

TEST_F(DevOptGpio, EveryAccessClosesItsDescriptor) {
    sys.line(124, 0);
    sys.line(121, 0);
    // The count includes the directory stream that does the counting, but equally in both calls,
    // so the comparison still holds.
    int before = open_fd_count();
    for (int i = 0; i < 50; i++) {
        dev_gpio_read(124);
        dev_gpio_write(121, i & 1);
        gpio_direction(121, 1);
        dev_gpio_read(130);  // missing: failure path
        gpio_write(131, 1);  // missing: failure path
    }
    EXPECT_EQ(open_fd_count(), before);
}

TEST_F(DevOptGpio, LampAndFanSwitchWithHistoryAndChangeBits) {
    sys.line(121, 0);
    sys.line(120, 0);
    struct {
        int (*op)(uint8_t);
        int pin;
        uint32_t bit;
        const char *on_text;
        const char *off_text;
    } cases[] = {{dev_opt_led, 121, CHG_LAMP, "open led", "close led"},
                 {dev_opt_fan, 120, CHG_FAN, "open fan", "close fan"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.on_text);
        history_clear();
        box_status.change_flags = 0;
        c.op(1);
        EXPECT_EQ(sys.value(c.pin)[0], '1');
        // Equality, not a mask test: switching the lamp must not mark the fan, nor the other way
        // round.
        EXPECT_EQ(box_status.change_flags.load(), c.bit);
        c.op(0);
        EXPECT_EQ(sys.value(c.pin)[0], '0');
        // The flag was not cleared between on and off, and neither was the history, so both
        // messages are looked for in one text.
        std::string h = history_text();
        EXPECT_NE(h.find(std::string(" ---- ") + c.on_text + "\n"), std::string::npos) << h;
        EXPECT_NE(h.find(std::string(" ---- ") + c.off_text + "\n"), std::string::npos) << h;

        // Another value only marks the change.
        history_clear();
        box_status.change_flags = 0;
        // The output was left at 0 by the previous call, so a 0 here shows that 2 is not taken as
        // "on".
        c.op(2);
        EXPECT_EQ(box_status.change_flags.load(), c.bit);
        EXPECT_EQ(sys.value(c.pin)[0], '0');
        EXPECT_EQ(history_text(), "");
    }
}

TEST_F(DevOptGpio, RelayDrivesTheFiveOutputsFromSettings) {
    // The order matches dc_12v_1 to dc_12v_4 and then ac_24v_1, so the settings 1, 0, 5, 0, 1 read
    // back as "10101"; the 5 shows that a non-zero setting counts as on. All lines start at 1, so
    // the zeros must have been written.
    const int pins[] = {117, 115, 116, 129, 123};
    for (int pin : pins) sys.line(pin, 1);
    conf_setting_t saved = conf_setting;
    conf_setting.dc_12v_1 = 1;
    conf_setting.dc_12v_2 = 0;
    conf_setting.dc_12v_3 = 5;
    conf_setting.dc_12v_4 = 0;
    conf_setting.ac_24v_1 = 1;
    history_clear();
    dev_opt_relay();
    // The settings are global, so they go back as soon as the call is over.
    conf_setting = saved;
    std::string levels;
    for (int pin : pins) levels += sys.value(pin)[0];
    EXPECT_EQ(levels, "10101");
    EXPECT_EQ(box_status.change_flags.load(), CHG_RELAY_A | CHG_RELAY_B);
    EXPECT_EQ(history_text(), "");
}

TEST_F(DevOptGpio, InitSetsDirectionsAndKeyLinesOnlyOnTheGpioKeyBoard) {
    const int outs[] = {117, 115, 116, 129, 123, 121, 120, 136, 122};
    const int ins[] = {124, 119, 118, 3, 4};
    for (int board : {0, 1}) {
        SCOPED_TRACE(board);
        // Every line starts the other way round, so each direction seen was written.
        for (int pin : ins) sys.line(pin, 0);
        sys.line(124, 1);
        for (int pin : outs) sys.line(pin, 0);
        // These writes must come after sys.line, which sets a direction itself and would undo the
        // reversal.
        for (int pin : outs) sysfs_tree::write(sys.gpio_file(pin, "direction"), "in");
        for (int pin : ins) sysfs_tree::write(sys.gpio_file(pin, "direction"), "out");
        // Taken after the preparation above, because those direction writes are counted too. Board
        // 0 then adds one write for each key line, 2 in all; board 1 adds none and the key lines
        // stay "out".
        long key_writes = sys.direction_writes(3) + sys.direction_writes(4);
        int saved = board_type;
        board_type = board;
        EXPECT_EQ(dev_gpio_init(), 1);
        board_type = saved;
        for (int pin : outs) EXPECT_EQ(sys.direction(pin), "out") << pin;
        for (int pin : {124, 119, 118}) EXPECT_EQ(sys.direction(pin), "in") << pin;
        for (int pin : {3, 4}) EXPECT_EQ(sys.direction(pin), board == 0 ? "in" : "out") << pin;
        EXPECT_EQ(sys.direction_writes(3) + sys.direction_writes(4), key_writes + (board == 0 ? 2 : 0));
    }
}

TEST_F(DevOptGpio, ReadFailureNamesTheOpenError) {
    // A console line that cannot be written (stdout closed) must not change the error text
    // that follows it.
    testing::internal::CaptureStderr();
    // Buffered text has to go out while the real stdout is still open. With buffering then turned
    // off, a print inside gpio_read fails at once on the closed descriptor and overwrites errno,
    // which is the situation under test.
    fflush(stdout);
    int saved = dup(1);
    close(1);
    setvbuf(stdout, nullptr, _IONBF, 0);
    EXPECT_EQ(gpio_read(133), -1);
    // Drops the error state that failed prints leave on the stream before descriptor 1 is given
    // back.
    clearerr(stdout);
    dup2(saved, 1);
    close(saved);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(sys.gpio_file(133, "value") + ": No such file or directory"), std::string::npos)
        << err;

    // A line of the pin table names its own file too.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpio_read(118), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(sys.gpio_file(118, "value") + ": No such file or directory"), std::string::npos)
        << err;
}

TEST_F(DevOptGpio, MissingLineIsSaidOnceThenCountedAndItsRecoverySaid) {
    // Read as the supervision loop reads the mains line: a missing line gives its three lines
    // once, not once per read.
    const std::string path = sys.gpio_file(118, "value");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; i++) EXPECT_EQ(dev_gpio_read(118), 0);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    const std::string first = "failed to open gpio118 value for reading! fd : -1\n";
    ASSERT_EQ(out.rfind(first, 0), 0u) << out;
    EXPECT_EQ(out.find("func:dev_gpio_read dev_gpio_read err\n"),
              out.rfind("func:dev_gpio_read dev_gpio_read err\n"));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(err, path + ": No such file or directory\n");

    // Another errno on the same line is said again, with the count of the first one.
    sys.line(118, 1);
    sys.fault(path, "read", "EIO");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; i++) EXPECT_EQ(dev_gpio_read(118), 0);
    out = testing::internal::GetCapturedStdout();
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(
        out, std::regex("failed to open gpio118 value for reading! fd : -1 \\(No such file or directory; 199 "
                        "more since\\)\n"
                        "failed to read gpio118 value ! fd : [0-9]+\n"
                        "line:[0-9]+ func:dev_gpio_read dev_gpio_read err\n")))
        << out;
    EXPECT_EQ(err, "read gpio :: Input/output error\n");

    // Working again: said once, with the failures since the last line, then silence.
    sys.fault_clear(path);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) EXPECT_EQ(dev_gpio_read(118), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "gpio118 value read works again (4 more failures since)\n");

    // Each line and each access is a source of its own: a failing write leaves the reads alone.
    sys.line(117, 0);
    gpio_direction(117, 0);
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(gpio_write(117, 1), -1);
        EXPECT_EQ(gpio_read(117), 0);
        EXPECT_EQ(gpio_read(118), 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "failed to write gpio117 value!\n");

    // A line outside the board's table has no limit: each failure is said.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; i++) EXPECT_EQ(gpio_read(130), -1);
    testing::internal::GetCapturedStderr();
    const std::string open_130 = "failed to open gpio130 value for reading! fd : -1\n";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), open_130 + open_130);
}

}  // namespace
