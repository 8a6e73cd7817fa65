// Starting and reaping child programs.
#include "proc_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

extern char **environ;

namespace {

constexpr const char *DEV_NULL = "/dev/null";

// Closes the spawn attributes and file actions on every path.
class spawn_setup {
   public:
    spawn_setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~spawn_setup() {
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
    }
    spawn_setup(const spawn_setup &) = delete;
    spawn_setup &operator=(const spawn_setup &) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
};

}  // namespace

pid_t proc_spawn(const proc_spawn_t &how) {
    spawn_setup s;
    // First, as the handed descriptor may be one of 0-2; one duplicated onto itself loses its
    // close-on-exec flag too.
    if (how.hand_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, how.hand_fd, PROC_HANDED_FD);
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, DEV_NULL, O_RDONLY, 0);
    if (how.out_fd >= 0) posix_spawn_file_actions_adddup2(&s.actions, how.out_fd, STDOUT_FILENO);
    if (how.quiet) {
        posix_spawn_file_actions_addopen(&s.actions, STDOUT_FILENO, DEV_NULL, O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&s.actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addclosefrom_np(&s.actions,
                                             how.hand_fd >= 0 ? PROC_HANDED_FD + 1 : PROC_HANDED_FD);

    // The caller may ignore the broken-pipe signal or block signals in its thread; the child
    // starts with neither.
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &dfl);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int err;
    if (how.exec_fd >= 0) {
        // posix_spawn has no descriptor form; the link in /proc names the opened file itself,
        // not a path, and stays valid while this process holds the descriptor.
        char self[48];
        snprintf(self, sizeof(self), "/proc/%d/fd/%d", static_cast<int>(getpid()), how.exec_fd);
        err = posix_spawn(&pid, self, &s.actions, &s.attr, how.argv, environ);
    } else {
        err = posix_spawnp(&pid, how.file, &s.actions, &s.attr, how.argv, environ);
    }
    if (err != 0) {
        printf("start %s failed: %s\r\n", how.file, strerror(err));
        return -1;
    }
    return pid;
}

int proc_wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void proc_reap_later(pid_t pid, int close_fd, void (*ended)(pid_t)) {
    std::thread([pid, close_fd, ended] {
        proc_wait(pid);
        if (close_fd >= 0) close(close_fd);
        if (ended) ended(pid);
    }).detach();
}

proc_program_t proc_open_program(const char *path, int *fd, char *why) {
    *fd = -1;
    // Not blocking: a FIFO planted under the name must not hold the caller.
    int f = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) {
        if (errno == ELOOP) {
            snprintf(why, PROC_WHY_SIZE, "a symbolic link");
            return proc_program_t::refused;
        }
        snprintf(why, PROC_WHY_SIZE, "%s", strerror(errno));
        return proc_program_t::missing;
    }
    struct stat st;
    const char *fault = nullptr;
    if (fstat(f, &st) != 0)
        fault = "cannot be examined";
    else if (!S_ISREG(st.st_mode))
        fault = "not a regular file";
    else if (st.st_uid != geteuid())
        fault = "owned by another user";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        fault = "writable by group or others";
    else if (st.st_nlink != 1)
        fault = "has more than one name";
    if (fault) {
        close(f);
        snprintf(why, PROC_WHY_SIZE, "%s", fault);
        return proc_program_t::refused;
    }
    *fd = f;
    return proc_program_t::ok;
}
