/*
 * Runs the file helpers on real files under /usr/history and /cfg and judges them by return
 * values, file contents, permission bits and printed text. Appending depends on two globals,
 * history_file_len and history_file_gid, so the history tests set what they rely on before the
 * first append. The copy and privacy tests set modes with chmod after writing, because the mode a
 * new file gets depends on the process's creation mask.
 */
#include <sys/stat.h>

#include <functional>

#include "file_opt.h"
#include "test_core_box.h"

namespace {

using file_opt_test = core_box_test;

TEST_F(file_opt_test, DetectAndPathCheck) {
    EXPECT_EQ(file_detect("/usr/history/none"), 0);
    EXPECT_EQ(path_check(nullptr), -1);
    EXPECT_EQ(path_check("/usr/history/sub/"), 0);
    EXPECT_EQ(file_detect("/usr/history/sub"), 1);
    struct stat st;
    ASSERT_EQ(stat("/usr/history/sub", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(path_check("/usr/history/sub/"), 0);  // already there
    // A 0 is no proof that the directory exists: with the parent /usr/history/a missing nothing is
    // made, yet the result is the same as for success.
    EXPECT_EQ(path_check("/usr/history/a/b/"), 0);  // parents are not made
    EXPECT_EQ(file_detect("/usr/history/a"), 0);
}

TEST_F(file_opt_test, AppendCountsLines) {
    history_file_len = 0;
    EXPECT_EQ(file_add_content(HISTORY_PATH, "one"), 0);
    EXPECT_EQ(file_add_content(HISTORY_PATH, "two ; `x` \"q\""), 0);
    EXPECT_EQ(read_file(HISTORY_PATH), "one\ntwo ; `x` \"q\"\n");
    EXPECT_EQ(history_file_len, 2);
}

TEST_F(file_opt_test, RotatesAboveThousandLines) {
    write_file(HISTORY_PATH, "old\n");
    write_file(HISTORY_OLD_PATH, "older\n");
    // Rotation goes by this counter and not by the file, which holds a single line here. The
    // counter restarts at 0 although the new file already has the line "new".
    history_file_len = 1000;
    EXPECT_EQ(file_add_content(HISTORY_PATH, "new"), 0);
    EXPECT_EQ(read_file(HISTORY_OLD_PATH), "old\n");
    EXPECT_EQ(read_file(HISTORY_PATH), "new\n");
    EXPECT_EQ(history_file_len, 0);

    // 1001 more lines before the next rotation.
    for (int i = 0; i < 1000; i++) file_add_content(HISTORY_PATH, "x");
    EXPECT_EQ(read_file(HISTORY_OLD_PATH), "old\n");
    // The counter stands at 1000 again, so this append rotates. The old generation then holds
    // "new\n" (4 bytes) and 1000 times "x\n" (2000 bytes).
    file_add_content(HISTORY_PATH, "y");
    EXPECT_EQ(read_file(HISTORY_PATH), "y\n");
    EXPECT_EQ(read_file(HISTORY_OLD_PATH).size(), 4u + 2000u);
}

// The history is boxd's alone, or also the web UI group's to read: the file an append finds
// (an older version's, readable by all), the generation a rotation leaves and the file it
// starts all end with that access.
TEST_F(file_opt_test, HistoryFilesKeepTheAccessOfTheirReaders) {
    constexpr int WEBUI_GROUP = 4243;
    // A group id of -1 stands for no reader group, which leaves the owner alone with access.
    for (int gid : {WEBUI_GROUP, -1}) {
        history_file_gid = gid;
        const unsigned want = gid < 0 ? 0600u : 0640u;
        write_file(HISTORY_PATH, "old\n");
        chmod(HISTORY_PATH, 0644);
        // Under this mask a newly created file cannot get the group read bit, so 0640 is reached
        // only if the mode is set explicitly.
        with_umask(077, [] {
            // From 999 the first append goes to the existing 0644 file and brings the count to
            // 1000; the second then rotates that file away and starts a new one. Both paths are
            // covered by two calls.
            history_file_len = 999;
            file_add_content(HISTORY_PATH, "last before the rotation");
            file_add_content(HISTORY_PATH, "first after it");
        });
        for (const char *path : {HISTORY_PATH, HISTORY_OLD_PATH}) {
            struct stat st;
            ASSERT_EQ(stat(path, &st), 0) << path;
            EXPECT_EQ(st.st_mode & 07777, want) << path << " group " << gid;
            if (gid >= 0) {
                EXPECT_EQ(st.st_gid, static_cast<gid_t>(gid)) << path;
            }
        }
        EXPECT_EQ(read_file(HISTORY_PATH), "first after it\n");
    }
}

TEST_F(file_opt_test, CopyReplacesTheTargetWhole) {
    write_file("/cfg/from", std::string(10000, 'a'));
    write_file("/cfg/to", "previous");
    EXPECT_EQ(file_copy("/cfg/from", "/cfg/to"), 0);
    EXPECT_EQ(read_file("/cfg/to"), std::string(10000, 'a'));
    EXPECT_FALSE(exists("/cfg/to.new"));

    // A source that cannot be opened must cost the target nothing: the 10000 bytes of the earlier
    // copy are still there.
    EXPECT_EQ(file_copy("/cfg/missing", "/cfg/to"), -1);
    EXPECT_EQ(read_file("/cfg/to"), std::string(10000, 'a'));
}

// A copy has its source's permissions, whatever the mask and whatever an earlier copy left.
TEST_F(file_opt_test, CopyKeepsTheSourcesPermissions) {
    with_umask(0, [] {
        for (unsigned mode : {0600u, 0644u, 0755u}) {
            write_file("/cfg/from", "x");
            chmod("/cfg/from", mode);
            // A leftover with wider access sits where the copy's .new file goes. If its mode were
            // carried over, /cfg/to would end up as 666.
            write_file("/cfg/to.new", "left over");
            chmod("/cfg/to.new", 0666);
            EXPECT_EQ(file_copy("/cfg/from", "/cfg/to"), 0);
            EXPECT_EQ(mode_of("/cfg/to"), mode) << std::oct << mode;
        }
    });
}

TEST_F(file_opt_test, PrivateTakesGroupAndOtherAccessAwayFromRegularFilesOnly) {
    auto make_file = [](mode_t mode) {
        write_file("/cfg/f", "s");
        chmod("/cfg/f", mode);
    };
    const struct {
        const char *what;
        std::function<void()> make;
        // 1 means the mode was changed, 0 that nothing was done. Only group and other bits go:
        // 0760 becomes 0700, so the owner's execute bit stays.
        int result;
        unsigned after;
        const char *line;
    } cases[] = {
        {"readable by all", [&] { make_file(0644); }, 1, 0600, "/cfg/f was mode 644: made private\r\n"},
        {"group writable", [&] { make_file(0760); }, 1, 0700, "/cfg/f was mode 760: made private\r\n"},
        {"private", [&] { make_file(0600); }, 0, 0600, ""},
        {"missing", [] {}, 0, 0, ""},
        {"directory", [] { mkdir("/cfg/f", 0755); }, 0, 0755, ""},
    };
    for (const auto &c : cases) {
        // Each case starts from nothing, as the cases share one path. For the missing file mode_of
        // is expected to give 0.
        std::filesystem::remove_all("/cfg/f");
        c.make();
        testing::internal::CaptureStdout();
        EXPECT_EQ(file_private("/cfg/f"), c.result) << c.what;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.what;
        EXPECT_EQ(mode_of("/cfg/f"), c.after) << c.what;
    }
    // A symbolic link is left alone, and so is what it points at.
    write_file("/cfg/target", "s");
    chmod("/cfg/target", 0644);
    std::filesystem::create_symlink("/cfg/target", "/cfg/link");
    EXPECT_EQ(file_private("/cfg/link"), 0);
    EXPECT_EQ(mode_of("/cfg/target"), 0644u);
}

}  // namespace
