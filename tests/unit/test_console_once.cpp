#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "console_once.h"

namespace {

// One call: a failure of source (err, head) at a time, or a success (err 0).
struct step_t {
    const char *source;
    int err;
    const char *head;
    int64_t at;
    bool say;            // what console_failed answers
    const char *output;  // what the helper itself prints
};

class ConsoleOnce : public ::testing::Test {
   protected:
    void SetUp() override { console_once_reset(); }
    void TearDown() override { console_once_reset(); }

    // Runs the steps in order, each checked on its own.
    static void run(const std::vector<step_t> &steps) {
        for (size_t i = 0; i < steps.size(); i++) {
            const step_t &s = steps[i];
            testing::internal::CaptureStdout();
            if (s.err == 0) {
                console_works(s.source);
            } else {
                EXPECT_EQ(console_failed_at(s.source, s.err, s.head, s.at), s.say) << "step " << i;
            }
            EXPECT_EQ(testing::internal::GetCapturedStdout(), s.output) << "step " << i;
        }
    }
};

constexpr const char *OPEN = "failed to open gpio124 value for reading! fd : -1";
constexpr const char *READ = "failed to read gpio124 value ! fd : 5";

TEST_F(ConsoleOnce, SaysOnceCountsAndSaysEveryChange) {
    run({
        {"gpio124", ENOENT, OPEN, 100, true, ""},
        {"gpio124", ENOENT, OPEN, 100, false, ""},
        {"gpio124", ENOENT, OPEN, 130, false, ""},
        // A minute after the last line: the count, once.
        {"gpio124", ENOENT, OPEN, 160, false,
         "failed to open gpio124 value for reading! fd : -1 (No such file or directory; 3 more since)\n"},
        {"gpio124", ENOENT, OPEN, 161, false, ""},
        {"gpio124", ENOENT, OPEN, 219, false, ""},
        // Another errno: the count so far, then the caller says its text.
        {"gpio124", EIO, OPEN, 220, true,
         "failed to open gpio124 value for reading! fd : -1 (No such file or directory; 2 more since)\n"},
        // Another text with the same errno (the read fails now, not the open).
        {"gpio124", EIO, READ, 221, true, ""},
        {"gpio124", EIO, READ, 222, false, ""},
        // Another source is a source of its own.
        {"gpio119", EIO, READ, 222, true, ""},
        {"gpio124", 0, nullptr, 223, false, "gpio124 works again (1 more failures since)\n"},
        // Working again is said once; a source that never failed says nothing.
        {"gpio124", 0, nullptr, 224, false, ""},
        {"dht11", 0, nullptr, 224, false, ""},
        // After the recovery the next failure is a first one again.
        {"gpio124", EIO, READ, 225, true, ""},
        {"gpio119", 0, nullptr, 226, false, "gpio119 works again (0 more failures since)\n"},
    });
}

TEST_F(ConsoleOnce, ThousandsOfFailuresGiveOneCountLineAMinute) {
    EXPECT_TRUE(console_failed_at("mains", ENOENT, OPEN, 0));
    testing::internal::CaptureStdout();
    int said = 0;
    // A read every millisecond for three minutes; the read that ends a minute is in its count.
    for (int ms = 1; ms < 180000; ms++) said += console_failed_at("mains", ENOENT, OPEN, ms / 1000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(OPEN) + " (No such file or directory; 60000 more since)\n" + OPEN +
                  " (No such file or directory; 60000 more since)\n");
    EXPECT_EQ(said, 0);
    testing::internal::CaptureStdout();
    console_works("mains");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mains works again (59999 more failures since)\n");
}

TEST_F(ConsoleOnce, FullTableSaysEverythingAndLongTextsAreCut) {
    for (int i = 0; i < CONSOLE_ONCE_SOURCES; i++)
        EXPECT_TRUE(console_failed_at(("source " + std::to_string(i)).c_str(), EIO, "x", 0));
    // No room: said every time, as without the table; the sources in it still count.
    EXPECT_TRUE(console_failed_at("one more", EIO, "x", 0));
    EXPECT_TRUE(console_failed_at("one more", EIO, "x", 0));
    EXPECT_FALSE(console_failed_at("source 0", EIO, "x", 0));

    console_once_reset();
    const std::string source(200, 's'), head(300, 'h');
    EXPECT_TRUE(console_failed_at(source.c_str(), EIO, head.c_str(), 0));
    // The cut texts still match themselves: counted, not said again.
    EXPECT_FALSE(console_failed_at(source.c_str(), EIO, head.c_str(), 1));
    testing::internal::CaptureStdout();
    console_works(source.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              source.substr(0, CONSOLE_ONCE_SOURCE_SIZE - 1) + " works again (1 more failures since)\n");
}

}  // namespace
