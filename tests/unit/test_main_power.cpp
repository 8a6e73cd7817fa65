// Mains-loss reaction: loads off once, "SF:1" sent directly on three turns, nothing while the
// restart flag is set.
#include <gtest/gtest.h>

#include <string>

#include "dev_opt_box_status.h"
#include "dev_opt_gpio.h"
#include "main_power.h"
#include "socket_opt_fixture.h"
#include "test_dev_opt_tree.h"

namespace {

// The fixture starts in the mains-lost state: GPIO_MAINS at 1 means lost, 0 means present. The
// loads, lamp and fan start at 1, so switching one off shows as a 0.
class MainPower : public CloudLinkTest {
   protected:
    void SetUp() override {
        if (!sysfs_tree::in_box()) GTEST_SKIP() << sysfs_tree::NOT_IN_BOX;
        CloudLinkTest::SetUp();
        // The restart flag, the history and the turn count of lost_power_check outlive a test, so
        // each is reset here, or one test's spent turns would leave the next without frames.
        g_dev_restart = 0;
        history_clear();
        lost_power_reset();
        for (int pin : MAINS_LOAD_PINS) sys.line(pin, 1);
        sys.line(GPIO_LAMP, 1);
        sys.line(GPIO_FAN, 1);
        sys.line(GPIO_MAINS, 1);
        socket_link_set_sock(&socket_server, sp.box);
    }
    void TearDown() override {
        // The link record outlives the fixture, so it must let go of sp.box before the pair is
        // destroyed.
        socket_link_set_sock(&socket_server, -1);
        g_dev_restart = 0;
        CloudLinkTest::TearDown();
    }
    // Gives one character per pin in MAINS_LOAD_PINS order, dropping whatever follows the digit in
    // the value file.
    std::string loads() const {
        std::string s;
        for (int pin : MAINS_LOAD_PINS) s += sys.value(pin).substr(0, 1);
        return s;
    }
    sysfs_tree sys;
    sock_pair sp;
};

const std::string SF1 = cloud_frame(110, "{[00-11-22-33-44-55][SF:1]}");

TEST_F(MainPower, LoadsOffOnceAndThreeFramesSentDirectly) {
    for (int turn = 0; turn < 6; turn++) lost_power_check();
    EXPECT_EQ(sp.read_available(), SF1 + SF1 + SF1);
    EXPECT_TRUE(drain_queue().empty()) << "sent, not queued";
    EXPECT_EQ(loads(), "00000");
    EXPECT_EQ(sys.value(GPIO_LAMP)[0], '0');
    EXPECT_EQ(sys.value(GPIO_FAN)[0], '0');
    std::string h = history_text();
    EXPECT_NE(h.find("lost power :WARNING"), std::string::npos);
    // Equal first and last positions mean the text occurs exactly once, although six turns ran.
    EXPECT_EQ(h.find("lost power"), h.rfind("lost power")) << "one line";
}

TEST_F(MainPower, MainsPresentDoesNothing) {
    sys.line(GPIO_MAINS, 0);
    for (int turn = 0; turn < 3; turn++) lost_power_check();
    EXPECT_EQ(sp.read_available(), "");
    EXPECT_EQ(loads(), "11111");
    // The loss seen later still gets the whole reaction.
    sys.line(GPIO_MAINS, 1);
    for (int turn = 0; turn < 4; turn++) lost_power_check();
    EXPECT_EQ(sp.read_available(), SF1 + SF1 + SF1);
}

TEST_F(MainPower, LinkDownUsesUpTheTurns) {
    server_link_status = 0;
    // Turns one and two are spent with the link down, turn three sends, and turn four is past the
    // limit, so one frame arrives.
    lost_power_check();
    lost_power_check();
    server_link_status = 1;
    lost_power_check();
    lost_power_check();
    EXPECT_EQ(sp.read_available(), SF1) << "only the third turn found the link up";
    EXPECT_EQ(loads(), "00000");
}

TEST_F(MainPower, FailedSendMarksTheLinkDown) {
    sp.close_peer();
    lost_power_check();
    EXPECT_EQ(server_link_status, 0);
}

TEST_F(MainPower, NothingWhileTheRestartFlagIsSet) {
    g_dev_restart = 1;
    for (int turn = 0; turn < 4; turn++) lost_power_check();
    EXPECT_EQ(sp.read_available(), "");
    EXPECT_EQ(loads(), "11111");
    EXPECT_EQ(history_text().find("lost power"), std::string::npos);
}

TEST_F(MainPower, UnreadableMainsLineSetsTheFlagAndActsNot) {
    sys.unexport(GPIO_MAINS);
    // The failed read on the first turn raises the restart flag, which then holds back the later
    // turns too.
    for (int turn = 0; turn < 4; turn++) lost_power_check();
    EXPECT_NE(g_dev_restart, 0);
    EXPECT_EQ(sp.read_available(), "");
    EXPECT_EQ(loads(), "11111");
}

}  // namespace
