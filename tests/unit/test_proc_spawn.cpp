// The process launcher: what a child starts with, and a checked program started from its
// descriptor. Runs in a simulated box for the private /tmp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "proc_spawn.h"
#include "test_core_box.h"

namespace {

constexpr const char *DIR = "/tmp/spawn";

class ProcSpawn : public core_box_test {
   protected:
    void SetUp() override {
        core_box_test::SetUp();
        if (IsSkipped()) return;
        ASSERT_EQ(system("rm -rf /tmp/spawn && mkdir /tmp/spawn"), 0);
    }
    static void write_program(const std::string &path, const std::string &text) {
        write_file(path, text);
        chmod(path.c_str(), 0755);
    }
};

TEST_F(ProcSpawn, ChildGetsNullInputTheHandedDescriptorOnlyAndDefaultSignals) {
    const std::string script = std::string(DIR) + "/probe";
    // Reports: what standard input reads, descriptor 3, whether the leaked descriptor is open,
    // and the blocked and ignored signal masks.
    write_program(script,
                  "#!/bin/sh\n"
                  "exec > \"$1\"\n"
                  "printf 'in=%s\\n' \"$(cat)\"\n"
                  "printf 'fd3=%s\\n' \"$(cat <&3)\"\n"
                  "[ -e /proc/self/fd/\"$2\" ] && echo leaked=yes || echo leaked=no\n"
                  "grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
    int leak = open("/dev/null", O_RDONLY);  // without close-on-exec, as a careless module might
    ASSERT_GE(leak, 0);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(write(p[1], "handed", 6), 6);
    close(p[1]);
    // The caller's state a child must not inherit: the broken-pipe signal ignored, signals blocked.
    auto *old_pipe = signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);

    const std::string out = std::string(DIR) + "/out", leak_text = std::to_string(leak);
    std::string a0 = script, a1 = out, a2 = leak_text;
    char *argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    proc_spawn_t how;
    how.file = script.c_str();
    how.argv = argv;
    how.hand_fd = p[0];
    pid_t pid = proc_spawn(how);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    signal(SIGPIPE, old_pipe);
    close(p[0]);
    close(leak);
    ASSERT_GT(pid, 0);
    int status = proc_wait(pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::string report = read_file(out);
    EXPECT_NE(report.find("in=\nfd3=handed\nleaked=no\n"), std::string::npos) << report;
    EXPECT_NE(report.find("SigBlk:\t0000000000000000\n"), std::string::npos) << report;
    size_t ign = report.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << report;
    unsigned long long ignored = std::stoull(report.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "broken-pipe signal at its default: " << report;
}

TEST_F(ProcSpawn, CheckedProgramRunsEvenWhenItsNameIsReplacedAfterTheCheck) {
    const std::string path = std::string(DIR) + "/program", other = std::string(DIR) + "/other";
    const std::string out = std::string(DIR) + "/ran";
    write_program(path, "#!/bin/sh\necho checked > " + out + "\n");
    write_program(other, "#!/bin/sh\necho swapped > " + out + "\n");
    int fd = -1;
    char why[PROC_WHY_SIZE] = "";
    ASSERT_EQ(proc_open_program(path.c_str(), &fd, why), proc_program_t::ok) << why;
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);

    std::string a0 = path;
    char *argv[] = {a0.data(), nullptr};
    proc_spawn_t how;
    how.file = path.c_str();
    how.argv = argv;
    how.exec_fd = fd;
    pid_t pid = proc_spawn(how);
    ASSERT_GT(pid, 0);
    proc_wait(pid);
    close(fd);
    EXPECT_EQ(read_file(out), "checked\n");

    // A program that cannot be opened is missing, with the reason.
    EXPECT_EQ(proc_open_program("/tmp/spawn/none", &fd, why), proc_program_t::missing);
    EXPECT_EQ(fd, -1);
    EXPECT_STREQ(why, "No such file or directory");
}

}  // namespace
