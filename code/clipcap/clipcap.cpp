// clipcap: records one alarm clip from the camera's RTSP stream with ffmpeg, waits until the
// recording has ended, then gives it its final name.
//
//   clipcap SECONDS VIDEO_NAME CAMERA_ADDRESS [CAMERA_USER CAMERA_PASSWORD]
//
// ffmpeg records into a temporary file next to the final one, named after it, so that runs
// at the same time never share a recording; the final name appears only for a finished clip.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dev_opt_process.h"

extern char **environ;

namespace {

constexpr const char *TEMP_LOG = "/tmp/temp.log";
constexpr const char *TEMP_SUFFIX = ".temp";
constexpr const char *PROBE_NAME = "ffmpeg";
constexpr int PROBE_MAX = 40;
constexpr unsigned PROBE_PAUSE_SEC = 3;
constexpr unsigned MOVE_RETRY_SEC = 3;
constexpr int STOP_WAIT_MS = 3000;

void log_line(const char *text) {
    int fd = open(TEMP_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line(text);
    line += '\n';
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// Starts file with the argument vector args (found on PATH), standard input from /dev/null
// as for a background job, no descriptor but 0-2 inherited; quiet: standard output and error
// to /dev/null too. The pid, or -1.
pid_t spawn(const char *file, const std::vector<std::string> &args, bool quiet = false) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    pid_t pid = -1;
    int err = posix_spawnp(&pid, file, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        printf("start %s failed: %s\r\n", file, strerror(err));
        return -1;
    }
    return pid;
}

void wait_child(pid_t pid) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Reaps our ffmpeg once it has ended, so that it does not stay in the listing as a zombie.
void reap(pid_t &pid) {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) pid = -1;
}

// Ends our own recording that did not finish in time: SIGTERM, SIGKILL if it lingers.
void stop(pid_t &pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int ms = 0; ms < STOP_WAIT_MS; ms += 100) {
        reap(pid);
        if (pid <= 0) return;
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    wait_child(pid);
    pid = -1;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // boxd ignores the broken-pipe signal; the probe pipeline and ffmpeg get the default.
    signal(SIGPIPE, SIG_DFL);
    if (argc != 4 && argc != 6) {
        printf("usage:%s <second> <video name> <ipc ip> (<ipc user> <ipc pass>)\r\n", argv[0]);
        return 1;
    }
    const std::string seconds = argv[1], video_name = argv[2], address = argv[3];
    const std::string temp = video_name + TEMP_SUFFIX;
    // User and password go into the URL unchanged; the URL is one argument of its own.
    std::string url = "rtsp://";
    if (argc == 6) url += std::string(argv[4]) + ":" + argv[5] + "@";
    url += address;

    // ffmpeg prints its input URL, password included: its output is not passed on.
    pid_t ffmpeg = spawn(
        "ffmpeg",
        {"ffmpeg", "-y", "-i", url, "-t", seconds, "-vcodec", "copy", "-acodec", "copy", "-f", "mp4", temp},
        true);

    for (int count = 0;;) {
        reap(ffmpeg);
        if (detect_process(PROBE_NAME, true) != 1) break;
        log_line("wait video complete");
        sleep(PROBE_PAUSE_SEC);
        if (++count >= PROBE_MAX) {
            stop(ffmpeg);
            unlink(temp.c_str());
            return 0;
        }
    }
    reap(ffmpeg);

    for (;;) {
        pid_t mv = spawn("mv", {"mv", temp, video_name});
        if (mv > 0) {
            wait_child(mv);
            break;
        }
        log_line("mv temp.mp4 failed");
        sleep(MOVE_RETRY_SEC);
    }
    sync();
    return 0;
}
