// The sysfs side of the board: GPIO export/direction/value, LED, ADC, sensor record, faults.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include "boxsim_fixture.h"

namespace {

// Drives the simulated board from both sides: attribute and device files are read and written as a
// program on the box would, while JSON requests through ctl() play the outside world and fetch the
// board's records. Each test starts its own board and then checks file contents, errno values and
// the replies' counters against each other. Order matters within a test, because exports, levels,
// faults and counts carry over from one step to the next.
const char *GPIO = "class/gpio/";

TEST_F(BoxsimTest, GpioLinesBehaveLikeKernelSysfs) {
    start();
    // A skip raised inside start() only leaves that function, so the body has to return by itself.
    if (IsSkipped()) return;
    std::string out;
    EXPECT_EQ(read_file("class/gpio/gpio124/value", out), ENOENT);  // never exported
    EXPECT_EQ(write_file("class/gpio/gpio121/value", "1"), ENOENT);
    EXPECT_EQ(read_file("class/gpio/export", out), EACCES);  // write-only attribute

    // The highest line is 159, so 160 is the first number out of range. "12x" and "0x" show that
    // the whole text must parse, not just its leading digits.
    for (const char *bad : {"abc", "160", "-1", "12x", "0x"})
        EXPECT_EQ(write_file("class/gpio/export", bad), EINVAL) << bad;
    EXPECT_EQ(write_file("class/gpio/export", "124\n"), 0);
    // Exporting is not idempotent: a second export of the same line is refused as busy.
    EXPECT_EQ(write_file("class/gpio/export", "124"), EBUSY);
    EXPECT_EQ(read_file("class/gpio/gpio124/direction"), "in\n");
    EXPECT_EQ(read_file("class/gpio/gpio124/value"), "0\n");
    EXPECT_EQ(write_file("class/gpio/gpio124/value", "1"), EPERM);  // an input
    EXPECT_EQ(write_file("class/gpio/gpio124/direction", "sideways"), EINVAL);

    EXPECT_EQ(write_file("class/gpio/export", "121"), 0);
    EXPECT_EQ(write_file("class/gpio/gpio121/direction", "out"), 0);  // "out" drives low
    EXPECT_EQ(read_file("class/gpio/gpio121/value"), "0\n");
    EXPECT_EQ(write_file("class/gpio/gpio121/value", "1"), 0);
    EXPECT_EQ(read_file("class/gpio/gpio121/value"), "1\n");
    EXPECT_EQ(write_file("class/gpio/gpio121/value", "x"), EINVAL);
    // "high" makes the line an output at level 1 in one write, yet direction reads back as plain
    // "out".
    EXPECT_EQ(write_file("class/gpio/gpio121/direction", "high"), 0);
    EXPECT_EQ(read_file("class/gpio/gpio121/direction"), "out\n");
    // The refused request must leave the level at 1; the value read after the re-export at the end
    // of this test relies on that.
    auto res = ctl(R"({"op":"gpio_set","pin":121,"value":0})", false);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "ok"))) << "outputs are not set from outside";

    struct stat st;
    ASSERT_EQ(stat(path("class/gpio/gpio121").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(write_file("class/gpio/unexport", "121"), 0);
    EXPECT_EQ(write_file("class/gpio/unexport", "121"), EINVAL);
    // The entry is dropped from the kernel's cache shortly after the unexport.
    bool gone = false;
    // Polls for about a second at most: 100 tries, 10 ms apart. errno is examined in the same
    // expression as the stat, before the sleep can change it.
    for (int i = 0; i < 100 && !gone; i++) {
        gone = stat(path("class/gpio/gpio121").c_str(), &st) != 0 && errno == ENOENT;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
    EXPECT_EQ(read_file("class/gpio/gpio121/value", out), ENOENT);
    EXPECT_EQ(write_file("class/gpio/export", "121"), 0);  // a line keeps its direction and level
    EXPECT_EQ(read_file("class/gpio/gpio121/value"), "1\n");
}

// A kernel without sysfs GPIO's export interface: the class directory has no export file.
TEST_F(BoxsimTest, GpioExportCanBeMissing) {
    start();
    if (IsSkipped()) return;
    ASSERT_EQ(write_file("class/gpio/export", "124"), 0);  // looked up (and cached) before
    auto res = ctl(R"({"op":"gpio_sysfs","export":false})");
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "export")));
    struct stat st;
    EXPECT_NE(stat(path("class/gpio/export").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
    // With the files gone the error is ENOENT, not the EBUSY or EINVAL that a present file gives
    // for a bad request.
    EXPECT_EQ(write_file("class/gpio/export", "121"), ENOENT);
    EXPECT_EQ(write_file("class/gpio/unexport", "124"), ENOENT);
    EXPECT_EQ(read_file("class/gpio/gpio124/value"), "0\n");  // what was exported stays
    ctl(R"({"op":"gpio_sysfs","export":true})");
    EXPECT_EQ(write_file("class/gpio/export", "121"), 0);
}

TEST_F(BoxsimTest, InputsReadTheirDefaultsAndWhatTheTestSets) {
    start();
    if (IsSkipped()) return;
    // 0 and 159 are the two ends of the line range; the others mix lines that idle low and high.
    const struct {
        int pin, level;
    } defaults[] = {{119, 0}, {118, 1}, {124, 0}, {3, 1}, {4, 1}, {117, 0}, {0, 0}, {159, 0}};
    for (auto d : defaults) {
        std::string n = std::to_string(d.pin);
        ASSERT_EQ(write_file("class/gpio/export", n), 0) << n;
        EXPECT_EQ(read_file(std::string(GPIO) + "gpio" + n + "/value"), std::to_string(d.level) + "\n") << n;
    }
    ctl(R"({"op":"gpio_set","pin":119,"value":1})");
    EXPECT_EQ(read_file("class/gpio/gpio119/value"), "1\n");
    // A pulse returns to the level before it.
    ctl(R"({"op":"gpio_set","pin":118,"value":0,"for_ms":150})");
    EXPECT_EQ(read_file("class/gpio/gpio118/value"), "0\n");
    // Twice the pulse length, leaving slack for a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_file("class/gpio/gpio118/value"), "1\n");
    // A later set cancels the pending restore.
    ctl(R"({"op":"gpio_set","pin":124,"value":1,"for_ms":100})");
    ctl(R"({"op":"gpio_set","pin":124,"value":1})");
    // The pulse began from level 0, so a restore still pending after 100 ms would have put the
    // line back to 0 by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_EQ(read_file("class/gpio/gpio124/value"), "1\n");
    // Lines are settable before they are exported (the outside drives them regardless).
    ctl(R"({"op":"gpio_set","pin":5,"value":1})");
    ASSERT_EQ(write_file("class/gpio/export", "5"), 0);
    EXPECT_EQ(read_file("class/gpio/gpio5/value"), "1\n");
}

TEST_F(BoxsimTest, OutputWritesAreRecordedWithTimes) {
    start();
    if (IsSkipped()) return;
    ASSERT_EQ(write_file("class/gpio/export", "120"), 0);
    // Taken before the direction write, because that write makes the first history record and its
    // time must not precede t0.
    double t0 = mono_seconds();
    ASSERT_EQ(write_file("class/gpio/gpio120/direction", "out"), 0);
    // The repeated "1" is kept as its own record, and "2" is accepted as a level of 1.
    for (const char *v : {"1", "1", "0", "2"}) ASSERT_EQ(write_file("class/gpio/gpio120/value", v), 0);
    double t1 = mono_seconds();
    auto res = ctl(R"({"op":"gpio_history","pin":120})");
    const cJSON *hist = cJSON_GetObjectItem(res.get(), "history");
    ASSERT_EQ(cJSON_GetArraySize(hist), 5);
    // Setting direction to "out" gives the leading 0; the writes 1, 1, 0 and 2 give the remaining
    // 1, 1, 0, 1.
    const int want[] = {0, 1, 1, 0, 1};
    double prev = 0, seq = 0;
    for (int i = 0; i < 5; i++) {
        const cJSON *r = cJSON_GetArrayItem(hist, i);
        EXPECT_EQ(num(r, "value"), want[i]) << i;
        EXPECT_EQ(str(r, "by"), i == 0 ? "direction" : "") << i;
        double mono = num(r, "mono");
        // These bounds hold only if the board stamps records from the same clock that
        // mono_seconds() reads.
        EXPECT_GE(mono, t0);
        EXPECT_LE(mono, t1);
        EXPECT_GE(mono, prev);
        EXPECT_GT(num(r, "seq"), seq);
        EXPECT_GT(num(r, "t"), 1e9);  // wall clock
        prev = mono;
        seq = num(r, "seq");
    }
    // The bound is exclusive: with a last seq of 5, since is 4 and only record 5 comes back. The
    // cast keeps to_string from printing decimals into the request.
    res =
        ctl(R"({"op":"gpio_history","pin":120,"since":)" + std::to_string(static_cast<long>(seq) - 1) + "}");
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(res.get(), "history")), 1);
}

TEST_F(BoxsimTest, LedWritesThroughTheShellAreRecorded) {
    start();
    if (IsSkipped()) return;
    // The shell's redirection opens with truncation and echo adds a newline, so the file has to
    // accept both. The && chain turns any failed write into a non-zero status.
    std::string cmd = "echo 1 > " + path("class/leds/system_status/brightness") + " && echo 0 > " +
                      path("class/leds/system_status/brightness") + " && echo 255 > " +
                      path("class/leds/system_status/brightness");
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(read_file("class/leds/system_status/brightness"), "1\n");  // capped at max_brightness
    EXPECT_EQ(read_file("class/leds/system_status/max_brightness"), "1\n");
    EXPECT_EQ(write_file("class/leds/system_status/brightness", "on"), EINVAL);
    EXPECT_EQ(write_file("class/leds/system_status/max_brightness", "3"), EACCES);
    auto res = ctl(R"({"op":"led"})");
    const cJSON *hist = cJSON_GetObjectItem(res.get(), "history");
    // Just the three echoes are on record; the refused "on" and the refused max_brightness write
    // left no entry.
    ASSERT_EQ(cJSON_GetArraySize(hist), 3);
    EXPECT_EQ(num(cJSON_GetArrayItem(hist, 0), "value"), 1);
    EXPECT_EQ(num(cJSON_GetArrayItem(hist, 1), "value"), 0);
    EXPECT_EQ(num(res.get(), "brightness"), 1);
}

TEST_F(BoxsimTest, AdcFilesServeRawAndScale) {
    start();
    if (IsSkipped()) return;
    const std::string dev = "bus/iio/devices/iio:device0/";
    EXPECT_EQ(read_file(dev + "in_voltage9_raw"), "1000\n");
    EXPECT_EQ(read_file(dev + "in_voltage_scale"), "0.800000000\n");
    // Scale given as a number is served with nine decimals, as with the default 0.800000000.
    ctl(R"({"op":"light_set","raw":4095,"scale":0.805664062})");
    EXPECT_EQ(read_file(dev + "in_voltage9_raw"), "4095\n");
    EXPECT_EQ(read_file(dev + "in_voltage_scale"), "0.805664062\n");
    // Only the scale is named, so raw stays at 4095, which the short read below depends on.
    ctl(R"({"op":"light_set","scale":"1.5"})");  // text served as given
    EXPECT_EQ(read_file(dev + "in_voltage_scale"), "1.5\n");
    EXPECT_EQ(read_file(dev + "in_voltage0_raw"), "0\n");
    // A short read gets the start of the text, like the kernel's attribute files.
    int fd = open(path(dev + "in_voltage9_raw").c_str(), O_RDONLY);
    char buf[3] = {};
    // Two bytes are read into a zeroed buffer of three, so the last zero ends the string for the
    // comparison.
    EXPECT_EQ(read(fd, buf, 2), 2);
    EXPECT_EQ(std::string(buf), "40");
    close(fd);
}

TEST_F(BoxsimTest, Dht11RecordAndReadErrors) {
    start();
    if (IsSkipped()) return;
    // One descriptor serves the whole test, so each later request must show through a file that is
    // already open.
    int fd = open(path("dev/dht11").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t rec[8];
    // The bytes are humidity, 0, whole degrees, then tenths with 0x80 as the sign. -15 tenths
    // becomes 1 and 0x85; -5 becomes 0 and 0x85, where the sign survives only in the tenths byte.
    const struct {
        const char *req;
        uint8_t bytes[4];
    } cases[] = {
        {R"({"op":"dht11_set","humidity":45,"temp_tenths":-15})", {45, 0, 1, 0x85}},
        {R"({"op":"dht11_set","humidity":60,"temp_tenths":253})", {60, 0, 25, 3}},
        {R"({"op":"dht11_set","humidity":0,"temp_tenths":-5})", {0, 0, 0, 0x85}},
        {R"({"op":"dht11_set","bytes":[7,9,0,128,0,0]})", {7, 9, 0, 0x80}},  // minus zero
    };
    for (const auto &c : cases) {
        ctl(c.req);
        // The current record from offset 0 (the descriptor stays open), its tail from inside it,
        // end of file past it: the driver honours the offset.
        ASSERT_EQ(pread(fd, rec, sizeof(rec), 0), 6) << c.req;
        EXPECT_EQ(0, memcmp(rec, c.bytes, 4)) << c.req;
        ASSERT_EQ(pread(fd, rec, sizeof(rec), 2), 4) << c.req;
        EXPECT_EQ(0, memcmp(rec, c.bytes + 2, 2)) << c.req;
        // Offset 6 is exactly the end of the six-byte record and 1000 lies far beyond it; both
        // give 0 rather than an error.
        for (off_t off : {6, 1000}) EXPECT_EQ(pread(fd, rec, sizeof(rec), off), 0) << c.req << " at " << off;
    }
    // A plain read moves the offset: the second one finds the end of the file.
    EXPECT_EQ(read(fd, rec, 6), 6);
    // The preads above never moved the descriptor's offset, so the first plain read began at 0 and
    // this one begins at 6.
    EXPECT_EQ(read(fd, rec, 6), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    // With once, a single read fails and the next succeeds without dht11_ok.
    ctl(R"({"op":"dht11_fail","once":true})");
    EXPECT_EQ(pread(fd, rec, 6, 0), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(pread(fd, rec, 6, 0), 6);
    // Without once the failure lasts until dht11_ok, however many reads are tried.
    ctl(R"({"op":"dht11_fail"})");
    for (int i = 0; i < 3; i++) EXPECT_EQ(pread(fd, rec, 6, 0), -1);
    ctl(R"({"op":"dht11_ok"})");
    EXPECT_EQ(pread(fd, rec, 6, 0), 6);
    auto res = ctl(R"({"op":"dht11_get"})");
    // One failure from the once request plus three from the loop.
    EXPECT_EQ(num(res.get(), "failures"), 4);
    // Four cases with four preads each make 16, the two plain reads 18, and the successes after
    // each kind of failure 20. Reads that return end of file count too.
    EXPECT_EQ(num(res.get(), "reads"), 20);  // failed reads are not counted
    close(fd);
}

TEST_F(BoxsimTest, FaultsAndAccessCounts) {
    start();
    if (IsSkipped()) return;
    ASSERT_EQ(write_file("class/gpio/export", "124"), 0);
    // No "on" is given and the fault strikes the read, not the open, as the opens count below
    // shows. It wears off after two hits.
    ctl(R"({"op":"fault","file":"/sys/class/gpio/gpio124/value","errno":"EIO","count":2})");
    std::string out;
    EXPECT_EQ(read_file("class/gpio/gpio124/value", out), EIO);
    EXPECT_EQ(read_file("class/gpio/gpio124/value", out), EIO);
    EXPECT_EQ(read_file("class/gpio/gpio124/value", out), 0);
    // The path works without the /sys/ prefix as well. With no count, the fault stays until
    // fault_clear.
    ctl(R"({"op":"fault","file":"class/gpio/gpio124/value","on":"open","errno":"ENODEV"})");
    for (int i = 0; i < 3; i++) EXPECT_EQ(read_file("class/gpio/gpio124/value", out), ENODEV);
    ctl(R"({"op":"fault_clear"})");
    EXPECT_EQ(read_file("class/gpio/gpio124/value"), "0\n");
    auto res = ctl(R"({"op":"stats","file":"/sys/class/gpio/gpio124/value"})");
    EXPECT_EQ(num(res.get(), "open_now"), 0);
    // Two opens whose read then failed, one good read before the open fault and one after it was
    // cleared.
    EXPECT_EQ(num(res.get(), "opens"), 4);  // the three failed opens are not counted
    // Two failed reads plus three failed opens.
    EXPECT_EQ(num(res.get(), "errors"), 5);
    int fd = open(path("class/gpio/gpio124/value").c_str(), O_RDONLY);
    res = ctl(R"({"op":"stats","file":"/sys/class/gpio/gpio124/value"})");
    EXPECT_EQ(num(res.get(), "open_now"), 1);  // a descriptor kept open is visible
    close(fd);
    res = ctl(R"({"op":"fault","file":"/dev/nothing"})", false);
    EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "ok")));
}

TEST_F(BoxsimTest, ControlProtocolErrors) {
    start();
    if (IsSkipped()) return;
    // Covers text that does not parse, JSON that is no object, an unknown op, a missing field, a
    // line out of range, a wrong type and a humidity too big for its byte. Going through them in a
    // row also shows that the board keeps answering after a bad request.
    for (const char *bad :
         {"not json", "[1,2]", R"({"op":"nope"})", R"({"op":"gpio_get"})", R"({"op":"gpio_get","pin":999})",
          R"({"op":"gpio_set","pin":3,"value":"x"})", R"({"op":"dht11_set","humidity":300,"temp_tenths":0})",
          R"({"op":"key","keys":[7]})"}) {
        auto res = ctl(bad, false);
        // Stops here when there is no reply at all, before the checks below look into it.
        ASSERT_NE(res, nullptr) << bad;
        EXPECT_FALSE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "ok"))) << bad;
        EXPECT_FALSE(str(res.get(), "error").empty()) << bad;
    }
    auto res = ctl(R"({"cmd":"ping"})");  // the peers' spelling works too
    EXPECT_GT(num(res.get(), "pid"), 0);
}

TEST_F(BoxsimTest, HelpNamesEveryOperationItServes) {
    start();
    if (IsSkipped()) return;
    auto res = ctl(R"({"op":"help"})");
    const cJSON *help = cJSON_GetObjectItem(res.get(), "help");
    std::set<std::string> names;
    const cJSON *op;
    cJSON_ArrayForEach(op, cJSON_GetObjectItem(res.get(), "ops")) {
        // valuestring is null for anything but a string, so this must hold before the name is
        // used.
        ASSERT_TRUE(cJSON_IsString(op));
        names.insert(op->valuestring);
        // Each op needs its own non-empty help text, looked up under the op's name.
        EXPECT_FALSE(str(help, op->valuestring).empty()) << op->valuestring;
        // Served: at worst a field is missing.
        auto r = ctl(std::string(R"({"op":")") + op->valuestring + "\"}", false);
        EXPECT_EQ(str(r.get(), "error").find("unknown op"), std::string::npos) << op->valuestring;
    }
    // The loop above checks only what the board lists itself, so an op dropped from that list
    // would go unnoticed without this fixed set of names.
    for (const char *want : {"ping",          "board",       "gpio_get", "gpio_set",   "gpio_history",
                             "gpio_unexport", "gpio_list",   "led",      "light_set",  "light_get",
                             "dht11_set",     "dht11_fail",  "dht11_ok", "dht11_get",  "key",
                             "input_event",   "watchdog",    "oled",     "oled_frame", "oled_log",
                             "fault",         "fault_clear", "faults",   "stats",      "help"})
        EXPECT_EQ(names.count(want), 1u) << want;
}

}  // namespace
