#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "console_once.h"

namespace {

// One call on a source: a failure (err, head) at a time, or a success (err 0).
struct step_t {
    console_once_t *source;
    int err;
    const char *head;
    int64_t at;
    bool say;            // what failed_at answers
    const char *output;  // what the limit itself prints
};

// Runs the steps in order, each checked on its own.
void run(const std::vector<step_t> &steps) {
    for (size_t i = 0; i < steps.size(); i++) {
        const step_t &s = steps[i];
        testing::internal::CaptureStdout();
        if (s.err == 0) {
            s.source->works();
        } else {
            EXPECT_EQ(s.source->failed_at(s.err, s.head, s.at), s.say) << "step " << i;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.output) << "step " << i;
    }
}

constexpr const char *OPEN = "failed to open gpio124 value for reading! fd : -1";
constexpr const char *READ = "failed to read gpio124 value ! fd : 5";

TEST(ConsoleOnce, SaysOnceCountsAndSaysEveryChange) {
    console_once_t g124{"gpio124"}, g119{"gpio119"}, dht{"dht11"};
    run({
        {&g124, ENOENT, OPEN, 100, true, ""},
        {&g124, ENOENT, OPEN, 100, false, ""},
        {&g124, ENOENT, OPEN, 130, false, ""},
        // A minute after the last line: the count, once.
        {&g124, ENOENT, OPEN, 160, false,
         "failed to open gpio124 value for reading! fd : -1 (No such file or directory; 3 more since)\n"},
        {&g124, ENOENT, OPEN, 161, false, ""},
        {&g124, ENOENT, OPEN, 219, false, ""},
        // Another errno: the count so far, then the caller says its text.
        {&g124, EIO, OPEN, 220, true,
         "failed to open gpio124 value for reading! fd : -1 (No such file or directory; 2 more since)\n"},
        // Another text with the same errno (the read fails now, not the open).
        {&g124, EIO, READ, 221, true, ""},
        {&g124, EIO, READ, 222, false, ""},
        // Another source is a source of its own.
        {&g119, EIO, READ, 222, true, ""},
        {&g124, 0, nullptr, 223, false, "gpio124 works again (1 more failures since)\n"},
        // Working again is said once; a source that never failed says nothing.
        {&g124, 0, nullptr, 224, false, ""},
        {&dht, 0, nullptr, 224, false, ""},
        // After the recovery the next failure is a first one again.
        {&g124, EIO, READ, 225, true, ""},
        {&g119, 0, nullptr, 226, false, "gpio119 works again (0 more failures since)\n"},
    });
}

TEST(ConsoleOnce, ThousandsOfFailuresGiveOneCountLineAMinute) {
    console_once_t mains{"mains"};
    EXPECT_TRUE(mains.failed_at(ENOENT, OPEN, 0));
    testing::internal::CaptureStdout();
    int said = 0;
    // A read every millisecond for three minutes; the read that ends a minute is in its count.
    for (int ms = 1; ms < 180000; ms++) said += mains.failed_at(ENOENT, OPEN, ms / 1000);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(OPEN) + " (No such file or directory; 60000 more since)\n" + OPEN +
                  " (No such file or directory; 60000 more since)\n");
    EXPECT_EQ(said, 0);
    testing::internal::CaptureStdout();
    mains.works();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mains works again (59999 more failures since)\n");
}

TEST(ConsoleOnce, SourcesSharingALongPrefixAreApartAndLongHeadsAreCut) {
    // Two sources whose names agree in their first 60 characters count apart.
    const std::string stem(60, 's');
    const std::string a_name = stem + " a", b_name = stem + " b";
    console_once_t a{a_name.c_str()}, b{b_name.c_str()};
    const std::string head(300, 'h');
    EXPECT_TRUE(a.failed_at(EIO, head.c_str(), 0));
    EXPECT_TRUE(b.failed_at(EIO, head.c_str(), 0));
    // The cut head still matches itself: counted, not said again.
    EXPECT_FALSE(a.failed_at(EIO, head.c_str(), 1));
    testing::internal::CaptureStdout();
    a.works();
    b.works();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), a_name + " works again (1 more failures since)\n" +
                                                          b_name + " works again (0 more failures since)\n");
}

TEST(ConsoleOnce, SayRunsWithTheFailuresErrno) {
    console_once_t led{"status LED"};
    int seen = 0, runs = 0;
    for (int i = 0; i < 3; i++) {
        errno = 0;
        led.failed(ENOENT, "cannot open", [&] {
            seen = errno;
            runs++;
        });
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, ENOENT);
}

}  // namespace
