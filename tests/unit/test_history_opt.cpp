/*
 * Checks the event history: the text history_opt_update writes for each event type, its rate
 * limit, the line count and the access rights of the files. The fixture swaps history_clock for a
 * clock the tests set by hand, so stamps and intervals are exact without waiting. An update takes
 * its readings from box_status and its stamp from that clock, and lines() reads the result back
 * from the file. The base SetUp has to come first, as the fixture goes on only if it did not skip
 * the test.
 */
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "conf_opt.h"
#include "dev_opt_box_status.h"
#include "file_opt.h"
#include "history_opt.h"
#include "test_core_box.h"

namespace {

time_t fake_now;
time_t fake_clock(void) {
    return fake_now;
}

// 2026-06-01 10:00:00 UTC+8.
constexpr time_t T0 = 1780279200;

class history_test : public core_box_test {
   protected:
    void SetUp() override {
        core_box_test::SetUp();
        // Returning from the base SetUp does not end this one, so a skip has to be checked before
        // the globals and the history are touched.
        if (IsSkipped()) return;
        history_clock = fake_clock;
        fake_now = T0;
        box_status_clear();
        history_opt_init();
    }
    void TearDown() override { history_clock = saved; }

    // Returns finished lines only: text after the last newline is dropped, so an entry written
    // without its newline shows up as missing.
    static std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string text = read_file(HISTORY_PATH), line;
        for (char ch : text) {
            if (ch == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += ch;
            }
        }
        return out;
    }
    // Initialised when the fixture is constructed, before SetUp replaces the clock, so TearDown
    // has the right value even after a skip.
    time_t (*saved)(void) = history_clock;
};

TEST(history_stamp, UtcPlusEightWithDateCarry) {
    char out[32];
    struct case_t {
        time_t t;
        const char *stamp;
    } cases[] = {
        {1798759800, "2027-01-01 07:30:00"},  // 2026-12-31 23:30:00 UTC
        {0, "1970-01-01 08:00:00"},
        {1709225999, "2024-03-01 00:59:59"},  // leap year: 2024-02-29 16:59:59 UTC
    };
    for (const auto &c : cases) {
        ASSERT_EQ(history_time_stamp(c.t, out, sizeof out), 0);
        EXPECT_STREQ(out, c.stamp);
    }
}

// Temperatures are in tenths of a degree, so -5 must give -0.5 although -5 / 10 is 0 in integers
// and loses the sign. Type 9 stores the caller's text unchanged, quotes and $( ) included, and
// 0x109 acts as type 9.
TEST_F(history_test, EventTexts) {
    struct case_t {
        int type;
        int32_t temperature;
        uint8_t humidity, door, water;
        const char *text;
        const char *line;
    } cases[] = {
        {1, 253, 0, 0, 0, nullptr, "Temperature is too high:25.3C :WARNING"},
        {2, -15, 0, 0, 0, nullptr, "Temperature is too low:-1.5C :WARNING"},
        {1, -5, 0, 0, 0, nullptr, "Temperature is too high:-0.5C :WARNING"},
        {2, 0, 0, 0, 0, nullptr, "Temperature is too low:0.0C :WARNING"},
        {3, 0, 95, 0, 0, nullptr, "Humirity is too high:95 :WARNING"},
        {4, 0, 5, 0, 0, nullptr, "Humirity is too low:5 :WARNING"},
        {5, 0, 0, 1, 0, nullptr, "Door is open :WARNING"},
        {5, 0, 0, 0, 0, nullptr, "Door is close :WARNING"},
        {6, 0, 0, 0, 1, nullptr, "Have water :WARNING"},
        {6, 0, 0, 0, 0, nullptr, "no water :WARNING"},
        {8, 0, 0, 0, 0, nullptr, "lost power :WARNING"},
        {9, 0, 0, 0, 0, "a;b `c` \"d\" $(e) 'f'", "a;b `c` \"d\" $(e) 'f'"},
        {0x109, 0, 0, 0, 0, "low byte counts", "low byte counts"},
    };
    std::vector<std::string> expected;
    for (const auto &c : cases) {
        // The clock stands still here, so without this reset the second row of type 1 would fall
        // inside the 300 seconds and be suppressed.
        history_time = {};  // no rate limit between the rows
        box_status.temperature = c.temperature;
        box_status.humidity = c.humidity;
        box_status.door = c.door;
        box_status.water = c.water;
        history_opt_update(c.type, 300, c.text);
        expected.push_back(std::string("2026-06-01 10:00:00 ---- ") + c.line);
    }
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(history_file_len, static_cast<int>(expected.size()));
}

TEST_F(history_test, NothingWrittenForNullTextAndUnknownTypes) {
    history_opt_update(9, 0, nullptr);
    history_opt_update(7, 300, nullptr);
    history_opt_update(0, 300, "x");
    history_opt_update(10, 300, "x");
    // The file must not even be created, so the type and the text have to be checked before it is
    // opened.
    EXPECT_FALSE(exists(HISTORY_PATH));
    EXPECT_EQ(history_file_len, 0);
}

TEST_F(history_test, LineCutTo127Characters) {
    history_opt_update(9, 0, std::string(200, 'x').c_str());
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    // The stamp and dashes take 25 characters, so 102 of the 200 x remain; the newline makes 128
    // bytes.
    EXPECT_EQ(l[0].size(), 127u);
    EXPECT_EQ(read_file(HISTORY_PATH).size(), 128u);
}

// A line is written when more than the interval has passed since the last one written. The
// suppressed tries at 299 and 300 seconds must not restart the timer, or the one at 301 would be
// lost too.
TEST_F(history_test, RateLimitPerType) {
    box_status.temperature = 700;
    history_opt_update(1, 300, nullptr);  // 10:00:00
    fake_now = T0 + 120;
    history_opt_update(2, 300, nullptr);  // other type, own timer
    fake_now = T0 + 299;
    history_opt_update(1, 300, nullptr);  // 10:04:59: suppressed
    fake_now = T0 + 300;
    history_opt_update(1, 300, nullptr);  // exactly 300 s: suppressed
    fake_now = T0 + 301;
    history_opt_update(1, 300, nullptr);  // 10:05:01: written
    fake_now = T0 + 302;
    history_opt_update(5, 300, nullptr);  // door events are never limited
    history_opt_update(5, 300, nullptr);
    auto l = lines();
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0], "2026-06-01 10:00:00 ---- Temperature is too high:70.0C :WARNING");
    EXPECT_EQ(l[1], "2026-06-01 10:02:00 ---- Temperature is too low:70.0C :WARNING");
    EXPECT_EQ(l[2], "2026-06-01 10:05:01 ---- Temperature is too high:70.0C :WARNING");
}

// The elapsed time is -3600 here. Treated as "not yet 300", it would silence the type until the
// clock had caught up.
TEST_F(history_test, ClockStepBackWritesAtOnce) {
    history_opt_update(3, 300, nullptr);
    fake_now = T0 - 3600;
    history_opt_update(3, 300, nullptr);
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(history_test, InitCountsExistingLines) {
    write_file(HISTORY_PATH, std::string(300, 'a') + "\n\nb\nc");
    history_opt_init();
    // Counts newlines: the 300-character line is one, the empty line is one, and the final c
    // without a newline is none.
    EXPECT_EQ(history_file_len, 3);
    EXPECT_EQ(file_lc(HISTORY_PATH), 3);
    EXPECT_EQ(file_lc("/usr/history/missing"), 0);
}

// At start the provisioned web UI user's group gets read access to both files, and without
// one they are private; a name the system does not know shares nothing.
TEST_F(history_test, AccessFollowsTheWebUiUser) {
    constexpr gid_t NOGROUP = 65534;  // nobody's primary group
    const struct {
        const char *user;
        unsigned mode;
    } cases[] = {{"nobody", 0640}, {"", 0600}, {"no-such-user", 0600}};
    for (const auto &c : cases) {
        for (const char *path : {HISTORY_PATH, HISTORY_OLD_PATH}) {
            write_file(path, "line\n");
            // A mode that differs from each expected result, so an access call that did nothing
            // would fail.
            chmod(path, 0644);
        }
        snprintf(conf_webui_user, sizeof conf_webui_user, "%s", c.user);
        history_opt_access();
        for (const char *path : {HISTORY_PATH, HISTORY_OLD_PATH}) {
            struct stat st;
            ASSERT_EQ(stat(path, &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.mode) << path << " for " << c.user;
            if (c.mode == 0640) {
                EXPECT_EQ(st.st_gid, NOGROUP) << path;
            }
        }
        // The chosen group is kept in the global as well, with -1 for none.
        EXPECT_EQ(history_file_gid, c.mode == 0640 ? static_cast<int>(NOGROUP) : -1);
    }
    // A directory boxd made itself (0700) lets the group through to the files.
    chmod(HISTORY_DIR, 0700);
    snprintf(conf_webui_user, sizeof conf_webui_user, "nobody");
    history_opt_access();
    struct stat st;
    ASSERT_EQ(stat(HISTORY_DIR, &st), 0);
    // 0710 gives the group search permission but no listing: it can open a file by name without
    // reading the directory.
    EXPECT_EQ(st.st_mode & 07777, 0710u);
    EXPECT_EQ(st.st_gid, NOGROUP);
    // Undoes the directory mode and the user, so that neither the global nor the directory keeps
    // the group's setting.
    chmod(HISTORY_DIR, 0755);
    conf_webui_user[0] = 0;
    history_opt_access();
}

}  // namespace
