/*
 * Checks reading and writing of key=value settings files, each test in a temporary directory of
 * its own. The reader takes the first line that contains the key, even inside a longer word, and
 * the writer either starts a file anew ("w") or adds a line at its end ("a") without looking for
 * an existing key. Both work with lines of at most 255 bytes, so several tests probe that limit
 * from either side. Return codes, printed messages and the exact bytes of the file are compared.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "form_ini_parse.h"

namespace {

// Gives each test an empty directory and the name of a settings file in it. The file itself does
// not exist until a test writes it.
class ini_test : public ::testing::Test {
   protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array.
        char tmpl[] = "/tmp/boxd-ini-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/settings";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the parser opens it.
    void write(const std::string &text) { std::ofstream(path, std::ios::binary) << text; }
    std::string content() {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir, path;
};

struct read_case {
    const char *name;
    std::string file;
    const char *key;
    int rc;
    std::string value;  // expected value; the buffer starts as "old"
};

TEST_F(ini_test, ReadCases) {
    const std::string long_value(260, 'a');
    // The key is searched as plain text anywhere in a line, and the value starts after the line's
    // first '='. So "key" matches "name=monkey=9" and yields "monkey=9", and "server_ip" is found
    // in a sys_log_server_ip line if that comes first. A match without '=' returns 0 but leaves
    // the buffer alone. Long lines are read in pieces of 255 bytes: "k=" and 253 letters fill the
    // first, and the other 7 letters with "zz=5" form a second piece that is searched like a line.
    const read_case cases[] = {
        {"shorter key first", "server_ip=1.2.3.4\nsys_log_server_ip=5.6.7.8\n", "server_ip", 0, "1.2.3.4"},
        {"longer key first", "sys_log_server_ip=5.6.7.8\nserver_ip=1.2.3.4\n", "server_ip", 0, "5.6.7.8"},
        {"no final line feed", "a=1\nkey=value", "key", 0, "value"},
        {"empty value", "key=\n", "key", 0, ""},
        {"no = after the key", "keyvalue\n", "key", 0, "old"},
        {"= inside the value", "key=a=b\n", "key", 0, "a=b"},
        {"carriage return kept", "key=value\r\n", "key", 0, "value\r"},
        {"only comments and empty lines", ";key=1\n\n\r\n;x\n", "key", 2, "old"},
        {"# is no comment", "#key=x\n", "key", 0, "x"},
        {"key inside an earlier value", "name=monkey=9\nkey=1\n", "key", 0, "monkey=9"},
        {"first of two lines", "key=1\nkey=2\n", "key", 0, "1"},
        {"second piece of a long line", "k=" + long_value + "zz=5\n", "zz", 0, "5"},
        {"long line cut at 255", "k=" + long_value + "\n", "k", 0, std::string(253, 'a')},
    };
    for (const read_case &c : cases) {
        write(c.file);
        // Larger than the longest value expected, so the cut at 253 letters comes from the line
        // limit and not from this buffer.
        char value[300] = "old";
        testing::internal::CaptureStdout();
        int rc = inireadvalue(c.key, value, path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, c.rc) << c.name;
        EXPECT_EQ(std::string(value), c.value) << c.name;
        EXPECT_EQ(out, rc == 2 ? "No key = " + std::string(c.key) + "\n" : "") << c.name;
    }
}

TEST_F(ini_test, ValueIsCutToTheCallersBuffer) {
    write("key=abcdef\n");
    // Room for three characters and the terminator. The cut is not reported: the result is 0 as
    // for a whole value.
    char small[4] = "xyz";
    EXPECT_EQ(inireadvalue("key", small, sizeof small, path.c_str()), 0);
    EXPECT_STREQ(small, "abc");
    // The call without a size must also respect the array: with one byte, only the terminator
    // fits.
    char one[1] = {'q'};
    EXPECT_EQ(inireadvalue("key", one, path.c_str()), 0);
    EXPECT_EQ(one[0], 0);
}

TEST_F(ini_test, UnopenableFile) {
    char value[8] = "old";
    const std::string missing = dir + "/missing";
    testing::internal::CaptureStdout();
    EXPECT_EQ(inireadvalue("key", value, missing.c_str()), -1);
    EXPECT_EQ(iniwritevalue("key", "1", (dir + "/no/such").c_str(), "w"), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(value, "old");
    EXPECT_EQ(out, "code/main/form_ini_parse: Opent file " + missing +
                       " failed.\n"
                       "code/main/form_ini_parse: Opent file " +
                       dir + "/no/such failed.\n");
}

TEST_F(ini_test, WriteModes) {
    EXPECT_EQ(iniwritevalue("a", "1", path.c_str(), "w"), 0);
    EXPECT_EQ(iniwritevalue("b", "", path.c_str(), "a"), 0);
    EXPECT_EQ(iniwritevalue("c", "x y", path.c_str(), "a"), 0);
    EXPECT_EQ(content(), "a=1\nb=\nc=x y\n");

    // Appending a key that exists adds a second line, and the reader still returns the first one.
    // A changed value therefore takes effect only when the file is started anew with "w".
    EXPECT_EQ(iniwritevalue("a", "2", path.c_str(), "a"), 0);
    EXPECT_EQ(content(), "a=1\nb=\nc=x y\na=2\n");
    char value[8] = "";
    EXPECT_EQ(inireadvalue("a", value, path.c_str()), 0);
    EXPECT_STREQ(value, "1");

    EXPECT_EQ(iniwritevalue("z", "0", path.c_str(), "w"), 0);
    EXPECT_EQ(content(), "z=0\n");
}

// Settings files hold secrets: private whatever the creation mask, and a file started anew is
// made private when an older one was not.
TEST_F(ini_test, WrittenFilesArePrivate) {
    // With this mask an ordinary new file would come out as 0644, so 0600 shows that the writer
    // sets the mode itself.
    mode_t old = umask(022);
    const struct {
        const char *mode;
        bool existed;
    } cases[] = {{"w", false}, {"a", false}, {"w", true}};
    for (const auto &c : cases) {
        // Without the removal the second and third cases would find the private file of the case
        // before.
        std::filesystem::remove(path);
        if (c.existed) {
            write("old=1\n");
            std::filesystem::permissions(path, std::filesystem::perms(0644));
        }
        EXPECT_EQ(iniwritevalue("k", "v", path.c_str(), c.mode), 0);
        EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(path).permissions()), 0600u)
            << c.mode << (c.existed ? " over an older file" : "");
    }
    // The mask belongs to the whole process, so it is put back for the tests that follow.
    umask(old);
    EXPECT_EQ(content(), "k=v\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(iniwritevalue("k", "v", path.c_str(), "r"), -1);  // neither start nor append
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "code/main/form_ini_parse: Opent file " + path + " failed.\n");
}

TEST_F(ini_test, ValueEndsAtItsFirstLineFeed) {
    EXPECT_EQ(iniwritevalue("password", "pw\nserver_ip=6.6.6.6\n", path.c_str(), "w"), 0);
    EXPECT_EQ(iniwritevalue("server_ip", "1.2.3.4", path.c_str(), "a"), 0);
    EXPECT_EQ(content(), "password=pw\nserver_ip=1.2.3.4\n");
}

TEST_F(ini_test, LongLineIsCutAndStillEndsTheLine) {
    // "k=", 252 letters and the line feed make 255 bytes, just what the reader takes in one piece.
    // Without the line feed the next setting would be joined to this line.
    EXPECT_EQ(iniwritevalue("k", std::string(400, 'v').c_str(), path.c_str(), "w"), 0);
    EXPECT_EQ(iniwritevalue("next", "1", path.c_str(), "a"), 0);
    EXPECT_EQ(content(), "k=" + std::string(252, 'v') + "\nnext=1\n");
    char value[8] = "";
    EXPECT_EQ(inireadvalue("next", value, path.c_str()), 0);
    EXPECT_STREQ(value, "1");
}

}  // namespace
