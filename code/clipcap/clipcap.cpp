// clipcap: records one alarm clip from the camera's RTSP stream with ffmpeg, waits until the
// recording has ended, then gives it its final name.
//
//   clipcap SECONDS VIDEO_NAME CAMERA_ADDRESS [CAMERA_USER CAMERA_PASSWORD]
//   clipcap --password-fd FD SECONDS VIDEO_NAME CAMERA_ADDRESS CAMERA_USER
//   clipcap --help
//
// The second form reads the password from descriptor FD up to its end (one final line feed
// dropped), so that it never shows in the process listing; boxd starts it so. ffmpeg gets the
// stream's address with the credentials in a concat script through a pipe, not as an argument.
//
// ffmpeg records into a temporary file next to the final one, named after it, so that runs
// at the same time never share a recording; the final name appears only for a finished clip.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "proc_probe.h"
#include "proc_spawn.h"

namespace {

constexpr const char *TEMP_LOG = "/tmp/temp.log";
constexpr const char *TEMP_SUFFIX = ".temp";
constexpr const char *PROBE_NAME = "ffmpeg";
constexpr int PROBE_MAX = 40;
constexpr unsigned PROBE_PAUSE_SEC = 3;
constexpr unsigned MOVE_RETRY_SEC = 3;
constexpr int STOP_WAIT_MS = 3000;
constexpr const char *PASSWORD_FD_OPTION = "--password-fd";
constexpr size_t PASSWORD_MAX = 255;
// What the recording of a script input may open: the script, the stream and its transports.
constexpr const char *SCRIPT_PROTOCOLS = "pipe,rtsp,rtp,udp,tcp";

struct capture_t {
    std::string seconds, video_name, address, user, password;
    bool login = false;
};

void log_line(const char *text) {
    int fd = open(TEMP_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string line(text);
    line += '\n';
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// Starts file (found on PATH) with the argument vector args; quiet: standard output and error
// to /dev/null; hand_fd, when >= 0, becomes its descriptor PROC_HANDED_FD. The pid, or -1.
pid_t spawn(const char *file, const std::vector<std::string> &args, bool quiet = false, int hand_fd = -1) {
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    proc_spawn_t how;
    how.file = file;
    how.argv = argv.data();
    how.quiet = quiet;
    how.hand_fd = hand_fd;
    return proc_spawn(how);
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
    proc_wait(pid);
    pid = -1;
}

// A descriptor number: digits only, within int.
bool descriptor_of(const char *text, int &fd) {
    int64_t v = 0;
    if (*text == 0) return false;
    for (const char *p = text; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        if (v > INT32_MAX) return false;
    }
    fd = static_cast<int>(v);
    return true;
}

// The password from descriptor text up to its end, cut to PASSWORD_MAX, one final line feed
// dropped (what echo adds); the descriptor is closed unless it is 0-2. false after a message.
bool read_password(const char *text, std::string &out) {
    int fd = -1;
    if (!descriptor_of(text, fd)) {
        printf("%s takes a descriptor number, not %s\r\n", PASSWORD_FD_OPTION, text);
        return false;
    }
    out.clear();
    char buf[PASSWORD_MAX + 1];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            printf("cannot read the camera password from descriptor %d: %s\r\n", fd, strerror(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        // One byte over the cut is kept, for a line feed that follows a password of full length.
        size_t room = PASSWORD_MAX + 1 - out.size();
        out.append(buf, std::min(room, static_cast<size_t>(n)));
    }
    if (fd > STDERR_FILENO) close(fd);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (out.size() > PASSWORD_MAX) out.resize(PASSWORD_MAX);
    return ok;
}

// Both forms of the command line; false when neither fits.
bool parse(int argc, char **argv, capture_t &c) {
    int first = 1;
    bool from_fd = argc > 1 && strcmp(argv[1], PASSWORD_FD_OPTION) == 0;
    if (from_fd) {
        if (argc != 7) return false;
        first = 3;
    } else if (argc != 4 && argc != 6) {
        return false;
    }
    c.seconds = argv[first];
    c.video_name = argv[first + 1];
    c.address = argv[first + 2];
    c.login = argc > first + 3;
    if (c.login) c.user = argv[first + 3];
    if (from_fd) return true;
    if (c.login) c.password = argv[first + 4];
    return true;
}

// text as one quoted token of a concat script.
std::string script_quoted(const std::string &text) {
    std::string out = "'";
    for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

// Starts ffmpeg recording into temp. With a login the stream's address carries the credentials,
// so it goes to ffmpeg in a concat script through a pipe, never into its arguments. The pid, -1
// when ffmpeg could not be started, none when the login cannot be written into a script.
std::optional<pid_t> start_recording(const capture_t &c, const std::string &temp) {
    const std::vector<std::string> output = {"-t",   c.seconds, "-vcodec", "copy", "-acodec",
                                             "copy", "-f",      "mp4",     temp};
    std::vector<std::string> args = {"ffmpeg", "-y"};
    // User and password go into the address unchanged; ffmpeg's output, which may show the
    // address, is not passed on.
    if (!c.login) {
        args.insert(args.end(), {"-i", "rtsp://" + c.address});
        args.insert(args.end(), output.begin(), output.end());
        return spawn("ffmpeg", args, true);
    }
    const std::string url = "rtsp://" + c.user + ":" + c.password + "@" + c.address;
    if (url.find_first_of("\r\n") != std::string::npos) {
        printf("camera address or login holds a line break: not recorded\r\n");
        return std::nullopt;
    }
    const std::string script = "ffconcat version 1.0\nfile " + script_quoted(url) + "\n";
    // Written whole before ffmpeg starts: at most PIPE_BUF bytes never wait for the reader.
    if (script.size() > PIPE_BUF) {
        printf("camera address or login too long: not recorded\r\n");
        return std::nullopt;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        printf("start ffmpeg failed: %s\r\n", strerror(errno));
        return -1;
    }
    ssize_t n = write(p[1], script.data(), script.size());
    close(p[1]);
    pid_t pid = -1;
    if (n == static_cast<ssize_t>(script.size())) {
        args.insert(args.end(), {"-protocol_whitelist", SCRIPT_PROTOCOLS, "-f", "concat", "-safe", "0", "-i",
                                 "pipe:" + std::to_string(PROC_HANDED_FD)});
        args.insert(args.end(), output.begin(), output.end());
        pid = spawn("ffmpeg", args, true, p[0]);
    } else {
        printf("start ffmpeg failed: %s\r\n", n < 0 ? strerror(errno) : "short write");
    }
    close(p[0]);
    return pid;
}

constexpr const char *HELP_TEXT =
    "usage: clipcap SECONDS VIDEO_NAME CAMERA_ADDRESS [CAMERA_USER CAMERA_PASSWORD]\n"
    "       clipcap --password-fd FD SECONDS VIDEO_NAME CAMERA_ADDRESS CAMERA_USER\n"
    "       clipcap --help\n"
    "\n"
    "Records SECONDS seconds of the RTSP stream of the camera at CAMERA_ADDRESS with ffmpeg\n"
    "(video and audio copied into an MP4 file), waits until the recording has ended and then\n"
    "moves it to VIDEO_NAME, which therefore exists only for a finished clip. Gives up after\n"
    "about 2 minutes. Progress lines go to /tmp/temp.log.\n"
    "\n"
    "  CAMERA_USER CAMERA_PASSWORD  open the stream as rtsp://USER:PASSWORD@ADDRESS\n"
    "  --password-fd FD             read the password from descriptor FD up to its end (one\n"
    "                               final line feed dropped), so that it never shows in the\n"
    "                               process listing\n"
    "  -h, --help                   this text\n"
    "\n"
    "Any other number of arguments prints the short usage and exits with status 1.\n";

bool help_asked(int argc, char **argv) {
    return argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // boxd ignores the broken-pipe signal; the probe pipeline and ffmpeg get the default.
    signal(SIGPIPE, SIG_DFL);
    if (help_asked(argc, argv)) {
        fputs(HELP_TEXT, stdout);
        return 0;
    }
    capture_t c;
    if (!parse(argc, argv, c)) {
        printf("usage:%s <second> <video name> <ipc ip> (<ipc user> <ipc pass>)\r\n", argv[0]);
        printf("      %s %s <fd> <second> <video name> <ipc ip> <ipc user>\r\n", argv[0], PASSWORD_FD_OPTION);
        return 1;
    }
    if (argc > 1 && strcmp(argv[1], PASSWORD_FD_OPTION) == 0 && !read_password(argv[2], c.password)) return 1;
    const std::string temp = c.video_name + TEMP_SUFFIX;
    std::optional<pid_t> started = start_recording(c, temp);
    if (!started) return 1;
    pid_t ffmpeg = *started;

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
        pid_t mv = spawn("mv", {"mv", temp, c.video_name});
        if (mv > 0) {
            proc_wait(mv);
            break;
        }
        log_line("mv temp.mp4 failed");
        sleep(MOVE_RETRY_SEC);
    }
    sync();
    return 0;
}
