// Many threads at once, as the box's threads use the board: the mains line read in a
// tight open-read-close loop while others write outputs and the test flips inputs.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "boxsim_fixture.h"

namespace {

// Runs readers, output writers and an input flipper against one board for two seconds, then
// compares the threads' own tallies with what the board recorded. The lines are exported and given
// a direction before a thread starts, and the totals are compared after all threads are joined.
// The level reader opens the file afresh on each call and returns 0 or 1, -1 when the open fails,
// and -2 for anything but one digit and a newline, so a negative result counts as an error.
int read_level(const std::string &file) {
    int fd = open(file.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    char buf[4] = {};
    // Asking for one byte more than a valid value holds makes longer text show up as n == 3
    // instead of passing.
    ssize_t n = read(fd, buf, 3);
    close(fd);
    if (n == 2 && buf[1] == '\n' && (buf[0] == '0' || buf[0] == '1')) return buf[0] - '0';
    return -2;
}

TEST_F(BoxsimTest, ConcurrentAccessStaysConsistent) {
    start();
    if (IsSkipped()) return;
    const int outputs[] = {117, 115, 116, 129};
    for (int pin : {124, 117, 115, 116, 129})
        ASSERT_EQ(write_file("class/gpio/export", std::to_string(pin)), 0);
    for (int pin : outputs)
        ASSERT_EQ(write_file("class/gpio/gpio" + std::to_string(pin) + "/direction", "out"), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad{0}, writes{0}, mismatched{0};
    std::vector<std::thread> threads;
    const std::string mains = path("class/gpio/gpio124/value");
    for (int i = 0; i < 3; i++)
        threads.emplace_back([&] {
            while (!stop) {
                int v = read_level(mains);
                if (v < 0) bad++;
                reads++;
            }
        });
    for (int pin : outputs)
        threads.emplace_back([&, pin] {
            std::string value = path("class/gpio/gpio" + std::to_string(pin) + "/value");
            for (int i = 0; !stop; i++) {
                int fd = open(value.c_str(), O_WRONLY);
                // A failed write still adds to writes below, so it upsets the recorded total as
                // well as bad.
                if (fd < 0 || write(fd, i % 2 ? "1" : "0", 1) != 1) bad++;
                if (fd >= 0) close(fd);
                writes++;
                if (read_level(value) != i % 2) mismatched++;  // each line has one writer
            }
        });
    threads.emplace_back([&] {
        for (int i = 0; !stop; i++) {
            ctl(std::string(R"({"op":"gpio_set","pin":124,"value":)") + (i % 2 ? "1" : "0") + "}");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    double t0 = mono_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    stop = true;
    // Joining first makes the counters final, and secs then covers the last loop passes too.
    for (auto &t : threads) t.join();
    double secs = mono_seconds() - t0;

    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(mismatched.load(), 0);
    long recorded = 0;
    for (int pin : outputs) {
        auto res = ctl(R"({"op":"gpio_get","pin":)" + std::to_string(pin) + "}");
        // A line with 500 value writes reports 501, of which 500 are added.
        recorded += static_cast<long>(num(res.get(), "writes")) - 1;  // less the direction write
        EXPECT_EQ(num(cJSON_GetObjectItem(res.get(), "value_file"), "open_now"), 0);
    }
    EXPECT_EQ(recorded, writes.load());
    printf("[ figures  ] %.0f mains reads/s (3 readers) with %.0f output writes/s alongside\n", reads / secs,
           writes / secs);
    // Gross regressions only: the figure depends on the machine and its load.
    EXPECT_GT(reads / secs, 200.0);
}

}  // namespace
