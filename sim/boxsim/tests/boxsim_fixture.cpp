/*
 * Runs the simulator binary as a daemon in a temporary directory and gives tests access to its
 * files and control socket. start() enters the mount namespace, launches the daemon and learns its
 * pid; the file helpers and ctl() then work through mount_ and sock_. stop() ends the daemon,
 * checks that its mount, socket and log are as expected, and removes the directory.
 */
#include "boxsim_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace {

bool write_proc(const char *file, const std::string &text) {
    int fd = open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// A private mount namespace for this process; a user namespace first when not root.
std::string enter_namespace() {
    // The static makes this run once per process; later tests get the same result, and an empty
    // string means success.
    static std::string result = [] {
        // The ids are read before unshare, because in a new user namespace they show as unmapped
        // until the maps are written.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWNS) != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("no mount namespace: ") + strerror(errno);
            // The kernel demands this before an unprivileged process may write gid_map. Each map
            // line covers one id: for uid 1000, "0 1000 1" makes that user root inside.
            write_proc("/proc/self/setgroups", "deny");
            write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
            write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        }
        // Without this, mounts made here could propagate to the host through shared mounts.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make mounts private: ") + strerror(errno);
        if (access("/dev/fuse", R_OK | W_OK) != 0) return std::string("no /dev/fuse");
        // The daemon detaches from its parent; as subreaper this process can still wait for it.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        return std::string();
    }();
    return result;
}

}  // namespace

double mono_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

void BoxsimTest::start(bool key_input) {
    std::string err = enter_namespace();
    // The skip returns from start() alone, so a test has to check IsSkipped() before going on.
    if (!err.empty()) GTEST_SKIP() << err;
    char tmpl[] = "/tmp/boxsim-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    mount_ = dir_ + "/board";
    sock_ = dir_ + "/boxsim.sock";
    std::string pidfile = dir_ + "/boxsim.pid";
    std::string log = dir_ + "/log";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Slot 9 is a spare that takes --key-input when wanted; slot 10 stays null to end the
        // list.
        const char *argv[] = {BOXSIM_BIN,      "--mount", mount_.c_str(), "--ctl", sock_.c_str(), "--pidfile",
                              pidfile.c_str(), "--log",   log.c_str(),    nullptr, nullptr};
        if (key_input) argv[9] = "--key-input";
        execv(BOXSIM_BIN, const_cast<char **>(argv));
        // Reached only if exec fails; the non-zero status then trips the exit check in the parent.
        _exit(127);
    }
    int status = 0;
    // This waits for the launching process, which exits with 0 only after the daemon reports
    // readiness. The pidfile is written before that report, so it can be read right after.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "boxsim failed to start";
    std::ifstream pf(pidfile);
    pf >> pid_;
    ASSERT_GT(pid_, 0);
}

void BoxsimTest::stop() {
    // Resetting pid_ and clearing dir_ make a second call harmless, as when a test stops the
    // daemon itself and TearDown() follows.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status;
        // The daemon cleans up before it exits, so the checks below must come after this wait.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        std::ifstream mounts("/proc/self/mounts");
        std::string all((std::istreambuf_iterator<char>(mounts)), std::istreambuf_iterator<char>());
        EXPECT_EQ(all.find(mount_), std::string::npos) << "still mounted";
        EXPECT_NE(access(sock_.c_str(), F_OK), 0) << "control socket left behind";
    }
    if (!dir_.empty()) {
        // boxsim prints nothing in normal operation; sanitizer reports land here.
        std::ifstream logf(dir_ + "/log");
        std::string log((std::istreambuf_iterator<char>(logf)), std::istreambuf_iterator<char>());
        EXPECT_EQ(log, "") << "boxsim's log";
        // rmdir takes only empty directories, hence the mount point and the log go before dir_.
        rmdir(mount_.c_str());
        unlink((dir_ + "/log").c_str());
        rmdir(dir_.c_str());
        dir_.clear();
    }
}

int BoxsimTest::read_file(const std::string &rel, std::string &out) const {
    out.clear();
    int fd = open(path(rel).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    // errno is saved before close() can change it. After a read error, out keeps what had arrived
    // so far.
    int err = n < 0 ? errno : 0;
    close(fd);
    return err;
}

std::string BoxsimTest::read_file(const std::string &rel) const {
    std::string out;
    int err = read_file(rel, out);
    EXPECT_EQ(err, 0) << rel << ": " << strerror(err);
    return out;
}

int BoxsimTest::write_file(const std::string &rel, const std::string &text) const {
    int fd = open(path(rel).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
    close(fd);
    return err;
}

// Each call opens its own connection, and a newline ends both request and reply. A failed
// connection or an unparsable reply records a test failure and returns a null Json.
BoxsimTest::Json BoxsimTest::ctl(const std::string &request, bool expect_ok) {
    Json none(nullptr, cJSON_Delete);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock_.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ADD_FAILURE() << "connect: " << strerror(errno);
        close(fd);
        return none;
    }
    std::string line = request + "\n", reply;
    EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    char buf[65536];
    ssize_t n;
    // A reply may come in pieces, so reading goes on to the newline, or to end of stream or an
    // error.
    while (reply.find('\n') == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0)
        reply.append(buf, static_cast<size_t>(n));
    close(fd);
    Json res(cJSON_Parse(reply.c_str()), cJSON_Delete);
    if (res == nullptr) {
        ADD_FAILURE() << "bad reply to " << request << ": " << reply;
        return none;
    }
    if (expect_ok) {
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(res.get(), "ok"))) << request << " -> " << reply;
    }
    return res;
}

double BoxsimTest::num(const cJSON *o, const char *name) {
    const cJSON *f = cJSON_GetObjectItem(o, name);
    EXPECT_TRUE(cJSON_IsNumber(f)) << name;
    // The far-off value keeps a caller's equality check from passing by chance when the field is
    // missing.
    return cJSON_IsNumber(f) ? f->valuedouble : -1e300;
}

// Unlike num(), a missing or non-string field records no failure and gives an empty string.
std::string BoxsimTest::str(const cJSON *o, const char *name) {
    const cJSON *f = cJSON_GetObjectItem(o, name);
    return cJSON_IsString(f) ? f->valuestring : "";
}
