#include <sys/stat.h>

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
    history_file_len = 1000;
    EXPECT_EQ(file_add_content(HISTORY_PATH, "new"), 0);
    EXPECT_EQ(read_file(HISTORY_OLD_PATH), "old\n");
    EXPECT_EQ(read_file(HISTORY_PATH), "new\n");
    EXPECT_EQ(history_file_len, 0);

    // 1001 more lines before the next rotation.
    for (int i = 0; i < 1000; i++) file_add_content(HISTORY_PATH, "x");
    EXPECT_EQ(read_file(HISTORY_OLD_PATH), "old\n");
    file_add_content(HISTORY_PATH, "y");
    EXPECT_EQ(read_file(HISTORY_PATH), "y\n");
    EXPECT_EQ(read_file(HISTORY_OLD_PATH).size(), 4u + 2000u);
}

TEST_F(file_opt_test, CopyReplacesTheTargetWhole) {
    write_file("/cfg/from", std::string(10000, 'a'));
    write_file("/cfg/to", "previous");
    EXPECT_EQ(file_copy("/cfg/from", "/cfg/to"), 0);
    EXPECT_EQ(read_file("/cfg/to"), std::string(10000, 'a'));
    EXPECT_FALSE(exists("/cfg/to.new"));

    EXPECT_EQ(file_copy("/cfg/missing", "/cfg/to"), -1);
    EXPECT_EQ(read_file("/cfg/to"), std::string(10000, 'a'));
}

}  // namespace
