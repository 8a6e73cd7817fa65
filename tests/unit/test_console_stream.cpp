#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console_stream.h"

namespace {

// Pieces written one after the other, and what the journal's stream receives of them.
struct pieces_case {
    std::vector<std::string> pieces;
    std::string journal;
};

TEST(ConsoleStream, LineEndsBecomeLineFeeds) {
    const std::vector<pieces_case> cases = {
        {{"gloable info init ok!\r\n"}, "gloable info init ok!\n"},
        {{"dev write rs485 failed!\r", "\n"}, "dev write rs485 failed!\n"},  // puts: text, then its line feed
        {{"error head!\r", "next\n"}, "error head!\nnext\n"},                // a lone CR ends a line too
        {{"recv error \r\n: Connection reset by peer\n"}, "recv error \n: Connection reset by peer\n"},
        {{"a\n\nb\r\n\r\n"}, "a\n\nb\n\n"},  // empty lines stay
        {{"no end", " yet"}, "no end yet"},
        {{"\r", "\r", "\n"}, "\n\n"},
    };
    for (const auto &c : cases) {
        bool cr_seen = false;
        std::string got;
        for (const auto &p : c.pieces) got += console_journal_text(p, cr_seen);
        EXPECT_EQ(got, c.journal) << c.pieces[0];
    }
}

TEST(ConsoleStream, JournalNamedByDeviceAndInode) {
    char path[] = "/tmp/console_stream_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    EXPECT_TRUE(console_is_journal(own.c_str(), fd));
    for (const char *no : {other.c_str(), "", "garbage", static_cast<const char *>(nullptr)})
        EXPECT_FALSE(console_is_journal(no, fd)) << (no ? no : "(unset)");
    close(fd);
    unlink(path);
}

// What a child's console lines become on fd 1 and 2 when both are a pipe named as the journal's
// stream (journal: true) or not.
std::string child_console(bool journal) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], STDOUT_FILENO);
        dup2(p[1], STDERR_FILENO);
        close(p[0]);
        close(p[1]);
        struct stat st;
        fstat(STDOUT_FILENO, &st);
        const std::string name =
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + (journal ? 0 : 1));
        setenv("JOURNAL_STREAM", name.c_str(), 1);
        setvbuf(stdout, nullptr, _IONBF, 0);
        console_stream_init();
        printf("link status changed ! now : %s\r\n", "link");
        puts("close oled!\r");
        errno = ECONNRESET;
        perror("recv error \r\n");
        fflush(nullptr);
        _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
}

TEST(ConsoleStream, OnlyTheJournalsStreamIsConverted) {
    EXPECT_EQ(child_console(true),
              "link status changed ! now : link\nclose oled!\nrecv error \n: Connection reset by peer\n");
    EXPECT_EQ(
        child_console(false),
        "link status changed ! now : link\r\nclose oled!\r\nrecv error \r\n: Connection reset by peer\n");
}

}  // namespace
