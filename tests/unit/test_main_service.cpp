/*
 * Checks that the status LED call writes its level as text, and that a run of failures is printed
 * once with later repeats only counted.
 */
#include <gtest/gtest.h>

#include <string>

#include "main_service.h"
#include "test_dev_opt_tree.h"

namespace {

TEST(MainService, StatusLedWritesTheLevelAndSaysAFailureOnce) {
    if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
    sysfs_tree sys;
    EXPECT_EQ(sys_led_set(1), 0);
    EXPECT_EQ(sysfs_tree::read(SYS_LED_PATH), "1\n");
    EXPECT_EQ(sys_led_set(0), 0);
    EXPECT_EQ(sysfs_tree::read(SYS_LED_PATH), "0\n");

    sys.fault(SYS_LED_PATH, "open", "ENOENT");
    testing::internal::CaptureStdout();
    // The first failure prints at once, and the next two are only counted. The write error is a
    // different failure, so it first brings out "2 more since" and then its own line.
    for (int i = 0; i < 3; i++) EXPECT_EQ(sys_led_set(i % 2), -1);
    sys.fault(SYS_LED_PATH, "write", "EIO");
    EXPECT_EQ(sys_led_set(1), -1);
    sys.fault_clear(SYS_LED_PATH);
    EXPECT_EQ(sys_led_set(1), 0);
    EXPECT_EQ(sys_led_set(0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("cannot open ") + SYS_LED_PATH + ": No such file or directory\n" + "cannot open " +
                  SYS_LED_PATH + " (No such file or directory; 2 more since)\n" + "cannot write " +
                  SYS_LED_PATH + ": Input/output error\n" +
                  "status LED works again (0 more failures since)\n");
}

}  // namespace
