// boxsim: the board simulator. Serves the board's sysfs files and device nodes from a
// FUSE file system and takes its inputs from a control socket.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board.h"
#include "ctl.h"
#include "fs.h"

namespace {

void usage() {
    fprintf(stderr,
            "usage: boxsim --mount DIR --ctl SOCKET [--key-input] [--foreground] [--log FILE] [--pidfile "
            "FILE]\n");
    exit(2);
}

std::string absolute(const std::string &path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

// Detaches from the terminal. The parent exits once the child reports readiness
// through the pipe (0), or with 1 when the child dies first.
int detach(const char *log) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) {
        close(ready[1]);
        char c;
        ssize_t n;
        do n = read(ready[0], &c, 1);
        while (n < 0 && errno == EINTR);
        _exit(n == 1 ? 0 : 1);
    }
    close(ready[0]);
    setsid();
    if (chdir("/") != 0) return -1;
    // Output goes to the log file; without one it stays where it was when that is a
    // file, but never a pipe or terminal (a reader waiting for their end would hang).
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    int out = log != nullptr ? open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
    if (null >= 0) dup2(null, 0);
    for (int fd : {1, 2}) {
        struct stat st;
        if (out >= 0)
            dup2(out, fd);
        else if (null >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)))
            dup2(null, fd);
    }
    if (out >= 0) close(out);
    if (null >= 0) close(null);
    return ready[1];
}

}  // namespace

int main(int argc, char **argv) {
    std::string mount, ctl_path, pidfile, log;
    bool key_input = false, foreground = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage();
            return argv[++i];
        };
        if (a == "--mount")
            mount = value();
        else if (a == "--ctl")
            ctl_path = value();
        else if (a == "--key-input")
            key_input = true;
        else if (a == "--foreground" || a == "-f")
            foreground = true;
        else if (a == "--log")
            log = value();
        else if (a == "--pidfile")
            pidfile = value();
        else
            usage();
    }
    if (mount.empty() || ctl_path.empty()) usage();
    mount = absolute(mount);
    ctl_path = absolute(ctl_path);
    if (!pidfile.empty()) pidfile = absolute(pidfile);
    if (!log.empty()) log = absolute(log);
    if (mkdir(mount.c_str(), 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "boxsim: %s: %s\n", mount.c_str(), strerror(errno));
        return 1;
    }

    static boxsim::Board board(key_input);
    fuse_session *se = boxsim::fs_mount(board, mount.c_str(), geteuid() == 0);
    if (se == nullptr) {
        fprintf(stderr, "boxsim: cannot mount at %s\n", mount.c_str());
        return 1;
    }
    int ctl_fd = boxsim::Control::listen_on(ctl_path.c_str());
    if (ctl_fd < 0) {
        fprintf(stderr, "boxsim: control socket %s: %s\n", ctl_path.c_str(), strerror(errno));
        boxsim::fs_unmount(se);
        return 1;
    }

    int ready = -1;
    if (!foreground && (ready = detach(log.empty() ? nullptr : log.c_str())) < 0) {
        fprintf(stderr, "boxsim: cannot detach: %s\n", strerror(errno));
        boxsim::fs_unmount(se);
        return 1;
    }
    if (!pidfile.empty()) {
        if (FILE *f = fopen(pidfile.c_str(), "we")) {
            fprintf(f, "%d\n", getpid());
            fclose(f);
        }
    }

    // Threads exist only from here on (after the fork); none of them takes the stop signals.
    boxsim::fs_block_stop_signals();
    board.sched.start();
    static boxsim::Control ctl(board);
    ctl.serve(ctl_fd);
    if (ready >= 0) {
        char c = 1;
        if (write(ready, &c, 1) != 1) _exit(1);
        close(ready);
    }

    int rc = boxsim::fs_run(se);
    boxsim::fs_unmount(se);
    unlink(ctl_path.c_str());
    if (!pidfile.empty()) unlink(pidfile.c_str());
    fflush(nullptr);
    // Control connections may still be open on other threads: leave without destructors.
    _exit(rc == 0 ? 0 : 1);
}
