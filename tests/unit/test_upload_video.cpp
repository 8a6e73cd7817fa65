// Clip naming, the clip table, the start of the capture program and the upload pass. Runs in a
// simulated box: /tmp is private, and the upload endpoint is a server on the box's loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "conf_opt.h"
#include "dev_opt_clip_name.h"
#include "fd_guard.h"
#include "history_opt.h"
#include "upload_video.h"

using namespace std::chrono_literals;

namespace {

// 2026-12-31 17:30:00 UTC, which is 2027-01-01 01:30:00 in UTC+8.
constexpr time_t NEW_YEAR_EVE = 1798738200;
// NEW_YEAR_EVE as clip names show it. A stamp made in UTC would read 20261231173000, so even the
// year tells the two apart.
constexpr const char *STAMP = "20270101013000";
// Takes the place of history_clock, so the stamp in every expected name is known in advance.
time_t fake_clock(void) {
    return NEW_YEAR_EVE;
}

// The variable marks the simulated box; without it the tests of the fixture are skipped, because
// they write to fixed paths under /tmp.
bool in_box(void) {
    return std::getenv("SIMBOX_STATE") != nullptr;
}

// A file that cannot be opened gives an empty string, so callers see missing and empty files
// alike.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The stream is a temporary, closed at the end of its statement, so the content is complete before
// the mode is set. chmod is used because the mode of a new file is limited by the umask, and it
// also applies to a file that already existed.
void write_file(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

class UploadVideo : public ::testing::Test {
   protected:
    void SetUp() override {
        if (!in_box()) GTEST_SKIP() << "needs the private /tmp and loopback of sim/simbox";
        saved_conf_ = conf_setting;
        saved_clock_ = history_clock;
        history_clock = fake_clock;
        snprintf(conf_setting.device_num, sizeof(conf_setting.device_num), "00-00-00-00-00-01");
        // The waiting name part and the clip table are shared by the whole process, so both are
        // emptied before and after each test.
        dev_video_name_clear();
        memset(video, 0, sizeof(video));
    }
    void TearDown() override {
        // TearDown runs even when SetUp was skipped. Without this line the null saved_clock_ would
        // be put into history_clock.
        if (!in_box()) return;
        history_clock = saved_clock_;
        conf_setting = saved_conf_;
        dev_video_name_clear();
        memset(video, 0, sizeof(video));
    }
    static std::string name_now(void) {
        char buf[VIDEO_NAME_BUF];
        int n = creat_video_name(buf);
        // The return value must be the length of the name that was written.
        EXPECT_EQ(n, static_cast<int>(strlen(buf)));
        return buf;
    }

    conf_setting_t saved_conf_{};
    time_t (*saved_clock_)(void) = nullptr;
};

// ---- naming

TEST_F(UploadVideo, NameWithWaitingNamePartIsTakenAtOnce) {
    // Setting the part first means creat_video_name finds it at once and does not start its wait
    // of up to 3 s.
    dev_video_name_set("0", "ALARM42");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(name_now(), std::string("/tmp/0_00-00-00-00-00-01_ALARM42_") + STAMP + "_1.mp4");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    EXPECT_EQ(dev_video_name.ready, 0) << "the name part is used once";
}

TEST_F(UploadVideo, NamePartArrivingWithinOrAfterTheWait) {
    // Within the 3 s: taken; the time stamp is the one from before the wait.
    std::thread late([] {
        // One second is well inside the wait, so the part is picked up while creat_video_name is
        // still waiting.
        std::this_thread::sleep_for(1s);
        dev_video_name_set("0", "EARLY");
    });
    EXPECT_EQ(name_now(), std::string("/tmp/0_00-00-00-00-00-01_EARLY_") + STAMP + "_1.mp4");
    late.join();

    // After the 3 s: the fallback form; the late part names the next clip.
    auto t0 = std::chrono::steady_clock::now();
    std::thread later([] {
        // Four seconds is after the wait has ended, so this part comes too late for the name being
        // made now.
        std::this_thread::sleep_for(4s);
        dev_video_name_set("0", "LATE");
    });
    EXPECT_EQ(name_now(), std::string("/tmp/000000_00-00-00-00-00-01_000000_") + STAMP + "_1.mp4");
    auto waited = std::chrono::steady_clock::now() - t0;
    // The limits allow for an inexact timer around 3 s. The upper one stays below 4 s, so the
    // fallback cannot be the result of waiting for the late part.
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 3900ms);
    // Joining first makes sure that LATE has been set before the next name is asked for.
    later.join();
    EXPECT_EQ(name_now(), std::string("/tmp/0_00-00-00-00-00-01_LATE_") + STAMP + "_1.mp4");
}

TEST_F(UploadVideo, NamesFitATableEntry) {
    struct name_case_t {
        const char *device;
        const char *suffix;  // nullptr: no name part (fallback form)
        std::string expected;
    };
    // 21 characters, which every name keeps whole: the underscore, the 14 digits of the stamp and
    // "_1.mp4".
    const std::string tail = std::string("_") + STAMP + "_1.mp4";
    const std::string long31(31, 'S'), dev31 = "D123456789012345678901234567890";
    // The limit is 63 characters. In the first case 7 + 17 + 1 + 17 + 21 gives exactly 63. With a
    // part of 31 characters, 7 + 1 + 31 + 21 leaves 3 for the device number, hence "00-". In the
    // fallback form 12 + 7 + 21 leaves 23.
    const name_case_t cases[] = {
        // 63 characters exactly: nothing cut
        {"00-00-00-00-00-01", "ABCDEFGHIJKLMNOPQ", "/tmp/0_00-00-00-00-00-01_ABCDEFGHIJKLMNOPQ" + tail},
        // the device number gives way first: the cloud's part stays whole
        {"00-00-00-00-00-01", long31.c_str(), "/tmp/0_00-_" + long31 + tail},
        {dev31.c_str(), long31.c_str(), "/tmp/0_D12_" + long31 + tail},
        // the device number in the fallback form
        {dev31.c_str(), nullptr, "/tmp/000000_" + dev31.substr(0, 23) + "_000000" + tail},
        // directory separators in a name part stay inside the one file name
        {"00/01", "../../cfg/x", "/tmp/0_00_01_.._.._cfg_x" + tail},
    };
    for (const auto &c : cases) {
        snprintf(conf_setting.device_num, sizeof(conf_setting.device_num), "%s", c.device);
        // Clearing the part brings out the fallback form, at the cost of the full 3 s wait.
        if (c.suffix == nullptr) {
            dev_video_name_clear();
        } else {
            dev_video_name_set("0", c.suffix);
        }
        std::string name = name_now();
        EXPECT_EQ(name, c.expected) << c.device << " / " << (c.suffix ? c.suffix : "(none)");
        EXPECT_LE(name.size(), static_cast<size_t>(VIDEO_NAME_SIZE - 1));
    }
}

// ---- table

TEST_F(UploadVideo, TableShiftDropsTheOldestWhateverItsState) {
    // Fills the table, so clip0, the oldest, is at index 0 and each further entry pushes one out.
    for (int i = 0; i < VIDEO_TABLE_SIZE; i++) upload_video_add(("/tmp/clip" + std::to_string(i)).c_str());
    video[0].pending = 0;  // uploaded meanwhile
    // This clip is still waiting for its upload and is pushed out all the same: after two more
    // entries, index i holds clip i + 2.
    video[1].pending = 1;
    upload_video_add("/tmp/clip10");
    upload_video_add("/tmp/clip11");
    for (int i = 0; i < VIDEO_TABLE_SIZE; i++) {
        EXPECT_STREQ(video[i].name, ("/tmp/clip" + std::to_string(i + 2)).c_str());
        EXPECT_EQ(video[i].pending, 1);
    }
    // A longer path is cut to the entry, which stays terminated.
    upload_video_add(std::string(100, 'x').c_str());
    // New entries go in at the last index, 9, which is where the cut path is found.
    EXPECT_EQ(strlen(video[9].name), static_cast<size_t>(VIDEO_NAME_SIZE - 1));
}

// ---- capture start

// The stand-in records its arguments (NUL-separated) and what it reads on descriptor 3.
constexpr const char *STAND_IN =
    "#!/bin/sh\nprintf '%s\\0' \"$@\" > /tmp/clipcap.args.part\n"
    "if [ -e /proc/self/fd/3 ]; then cat <&3 > /tmp/clipcap.fd3; fi\n"
    "mv /tmp/clipcap.args.part /tmp/clipcap.args\n";

std::vector<std::string> wait_stand_in_args(void) {
    const std::string args_file = "/tmp/clipcap.args";
    for (int i = 0; i < 300 && !std::filesystem::exists(args_file); i++) std::this_thread::sleep_for(10ms);
    std::string raw = read_file(args_file);
    std::filesystem::remove(args_file);
    std::vector<std::string> out;
    // Each argument ends with a NUL, so arguments with spaces, quotes or nothing in them stay
    // apart; bytes after the last NUL are ignored.
    for (size_t at = 0, nul; (nul = raw.find('\0', at)) != std::string::npos; at = nul + 1)
        out.push_back(raw.substr(at, nul - at));
    return out;
}

TEST_F(UploadVideo, CaptureStartsTheProgramWithItsArguments) {
    write_file(CLIPCAP_PATH, STAND_IN, 0755);
    // The quotes, space, semicolon and command substitution would be changed or run if the
    // password passed through a shell.
    const std::string pass = "p'w;d \"x`$(reboot)`";
    snprintf(conf_setting.video_ipc_ip, sizeof(conf_setting.video_ipc_ip), "192.168.0.64");
    snprintf(conf_setting.video_ipc_user, sizeof(conf_setting.video_ipc_user), "ad min");
    snprintf(conf_setting.video_ipc_pass, sizeof(conf_setting.video_ipc_pass), "%s", pass.c_str());
    conf_setting.video_login = 1;
    dev_video_name_set("0", "A1");
    const std::string clip = std::string("/tmp/0_00-00-00-00-00-01_A1_") + STAMP + "_1.mp4";

    testing::internal::CaptureStdout();
    upload_video_capture_clip();
    std::string out = testing::internal::GetCapturedStdout();
    // The password reaches the program through descriptor 3, never its arguments.
    EXPECT_EQ(wait_stand_in_args(),
              (std::vector<std::string>{"--password-fd", "3", "30", clip, "192.168.0.64", "ad min"}));
    EXPECT_EQ(read_file("/tmp/clipcap.fd3"), pass);
    EXPECT_NE(out.find("cmd: /tmp/clipcap --password-fd 3 30 " + clip + " 192.168.0.64 ad min\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find(pass), std::string::npos) << "the password is never shown";
    // The clip is entered as pending as soon as the capture starts, before there is a finished
    // file to upload.
    EXPECT_STREQ(video[9].name, clip.c_str());
    EXPECT_EQ(video[9].pending, 1);

    // Without camera login: no user and password, no descriptor 3.
    std::filesystem::remove("/tmp/clipcap.fd3");
    // With the login off, the user and password set above must be left out although they are still
    // in the settings.
    conf_setting.video_login = 0;
    testing::internal::CaptureStdout();
    // The first clip used up the name part, so this call waits the 3 s and falls back to the name
    // with zeros.
    upload_video_capture_clip();
    out = testing::internal::GetCapturedStdout();
    const std::string fallback = std::string("/tmp/000000_00-00-00-00-00-01_000000_") + STAMP + "_1.mp4";
    EXPECT_EQ(wait_stand_in_args(), (std::vector<std::string>{"30", fallback, "192.168.0.64"}));
    EXPECT_FALSE(std::filesystem::exists("/tmp/clipcap.fd3"));
    EXPECT_NE(out.find("cmd: /tmp/clipcap 30 " + fallback + " 192.168.0.64\r\n"), std::string::npos) << out;
    // The new entry moved the first clip from index 9 to 8.
    EXPECT_STREQ(video[8].name, clip.c_str());
    EXPECT_STREQ(video[9].name, fallback.c_str());

    // No program at all: nothing detected, the clip is still entered.
    std::filesystem::remove(CLIPCAP_PATH);
    // A waiting name part spares this call the 3 s wait.
    dev_video_name_set("0", "A1");
    testing::internal::CaptureStdout();
    upload_video_capture_clip();
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("start /tmp/clipcap failed: No such file or directory\r\n"), std::string::npos) << out;
    // The third entry moves the first clip on to index 7, which shows that the failed start still
    // added one.
    EXPECT_STREQ(video[7].name, clip.c_str());
    EXPECT_EQ(video[9].pending, 1);
}

// A capture program that anyone but root could have put there or changed is never started.
TEST_F(UploadVideo, CaptureProgramOthersCouldChangeIsRefused) {
    const std::string real = "/tmp/clipcap.real";
    // Each case puts something at the program's path with make, and why is the reason expected
    // both on the output and in the history.
    const struct {
        const char *what;
        std::function<void()> make;
        const char *why;
    } cases[] = {
        {"symbolic link",
         [&] {
             write_file(real, STAND_IN, 0755);
             ASSERT_EQ(symlink(real.c_str(), CLIPCAP_PATH), 0);
         },
         "a symbolic link"},
        {"group-writable", [] { write_file(CLIPCAP_PATH, STAND_IN, 0775); }, "writable by group or others"},
        {"world-writable", [] { write_file(CLIPCAP_PATH, STAND_IN, 0757); }, "writable by group or others"},
        {"another owner",
         [] {
             write_file(CLIPCAP_PATH, STAND_IN, 0755);
             // Changing the owner needs root, which the test therefore has to run as.
             ASSERT_EQ(chown(CLIPCAP_PATH, 65534, 65534), 0);
         },
         "owned by another user"},
        {"second name",
         [&] {
             write_file(real, STAND_IN, 0755);
             // A hard link gives the file a link count of 2, so the same content can also be
             // reached through the other path.
             ASSERT_EQ(link(real.c_str(), CLIPCAP_PATH), 0);
         },
         "has more than one name"},
        {"FIFO", [] { ASSERT_EQ(mkfifo(CLIPCAP_PATH, 0700), 0); }, "not a regular file"},
        {"directory", [] { ASSERT_EQ(mkdir(CLIPCAP_PATH, 0700), 0); }, "not a regular file"},
    };
    // The refusals are read back from a file in this directory, so it has to exist before the
    // first case.
    std::filesystem::create_directories("/usr/history");
    for (const auto &c : cases) {
        // remove_all rather than remove, because a case may leave a directory here. The second
        // path is cleared too, so that no link from an earlier case remains.
        std::filesystem::remove_all(CLIPCAP_PATH);
        std::filesystem::remove(real);
        c.make();
        testing::internal::CaptureStdout();
        // Called directly with a path, so no clip name has to be made and no case waits for one.
        EXPECT_EQ(upload_video_start_capture("/tmp/clip.mp4"), -1) << c.what;
        std::string out = testing::internal::GetCapturedStdout();
        // The whole output is compared, so a "cmd:" line printed before the refusal would fail the
        // case.
        EXPECT_EQ(out, std::string("refused to start /tmp/clipcap: ") + c.why + "\r\n") << c.what;
        std::string history = read_file("/usr/history/history");
        EXPECT_NE(history.find(std::string(" ---- capture program /tmp/clipcap refused: ") + c.why + "\n"),
                  std::string::npos)
            << c.what << ": " << history;
    }
    // Gives a program that was started after all the time to leave its argument file, which the
    // next line looks for.
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(std::filesystem::exists("/tmp/clipcap.args")) << "nothing was started";
    std::filesystem::remove_all(CLIPCAP_PATH);
}

// ---- upload

// An HTTP server on 127.0.0.1:8088 that records every request (head and body) and answers
// each with the given status.
class upload_server {
   public:
    explicit upload_server(int status) : status_(status) {
        listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        // Several tests bind this port one after another; without the option, connections of the
        // last server that are still in TIME_WAIT could make bind fail.
        setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(8088);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bound_ = bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
                 listen(listener_.get(), 8) == 0;
        // The thread starts only when the port was taken, so tests check bound() before they post
        // anything.
        if (bound_) thread_ = std::thread([this] { serve(); });
    }
    ~upload_server() {
        // Shutting the listener down makes the blocked accept fail, which ends serve. The thread
        // has to be joined before the members it uses are destroyed.
        shutdown(listener_.get(), SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
    }
    bool bound() const { return bound_; }
    std::vector<std::string> requests() {
        // serve may be adding a request at the same time, so the list is copied under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

   private:
    // Handles one connection at a time until accept fails, which happens when the destructor shuts
    // the listener down.
    void serve() {
        for (;;) {
            fd_guard c(accept(listener_.get(), nullptr, nullptr));
            if (!c.ok()) return;
            std::string req;
            char buf[65536];
            size_t head_end = std::string::npos, length = 0;
            // Reads until the head is complete and the announced body has arrived. With the blank
            // line at offset 200 and a length of 500, that is 200 + 4 + 500 = 704 bytes.
            while (head_end == std::string::npos || req.size() < head_end + 4 + length) {
                ssize_t n = recv(c.get(), buf, sizeof(buf), 0);
                // A client that closes early ends the loop, and what came so far is still
                // recorded.
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                // The second half runs only until the blank line is found, so the length is taken
                // once.
                if (head_end == std::string::npos && (head_end = req.find("\r\n\r\n")) != std::string::npos) {
                    size_t at = req.find("Content-Length: ");
                    // 16 is the length of "Content-Length: ", and stoul stops at the line end. The
                    // match must lie in the head, since the same words could occur in the body.
                    if (at != std::string::npos && at < head_end) length = std::stoul(req.substr(at + 16));
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Recorded before the answer goes out, so a client that has its answer finds the
                // request in requests().
                requests_.push_back(req);
            }
            // The length of 2 matches the body "no".
            std::string answer = "HTTP/1.1 " + std::to_string(status_) +
                                 " Whatever\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
            // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE would
            // end the test process.
            send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        }
    }
    int status_;
    fd_guard listener_;
    bool bound_ = false;
    // Started in the constructor's body, when the mutex and the list declared after it already
    // exist.
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

const char *const URL = "http://127.0.0.1:8088/v1/upload";

struct form_part_t {
    std::string head, data;
};

// The parts of a multipart/form-data request, by the boundary of its Content-Type.
std::vector<form_part_t> form_parts(const std::string &req) {
    size_t at = req.find("boundary=");
    if (at == std::string::npos) return {};
    // 9 is the length of "boundary=". In the body each separator has two more dashes in front of
    // the announced value.
    std::string boundary = "--" + req.substr(at + 9, req.find("\r\n", at) - at - 9);
    std::string body = req.substr(req.find("\r\n\r\n") + 4);
    std::vector<form_part_t> parts;
    size_t pos = body.find(boundary);
    // The last separator is followed by "--", which ends the loop.
    while (pos != std::string::npos && body.compare(pos + boundary.size(), 2, "--") != 0) {
        size_t start = pos + boundary.size() + 2;
        // The line break before a separator belongs to the separator, so it is searched for
        // together with it and stays out of the part's data.
        size_t next = body.find("\r\n" + boundary, start);
        if (next == std::string::npos) break;
        std::string part = body.substr(start, next - start);
        size_t split = part.find("\r\n\r\n");
        parts.push_back({part.substr(0, split), part.substr(split + 4)});
        // Skips that line break, so pos is again at the start of a separator.
        pos = next + 2;
    }
    return parts;
}

TEST_F(UploadVideo, PostFileSendsTheThreePartsAndTakesAnyStatus) {
    upload_server server(500);
    ASSERT_TRUE(server.bound());
    const std::string path = "/tmp/0_dev_A_20270101013000_1.mp4";
    // 1 MiB, which is the number the filesize part has to show below.
    std::string bytes(1048576, '\0');
    // The second term shifts the pattern every 251 bytes, so it does not simply repeat every 256
    // and a lost or moved block would show.
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + i / 251);
    write_file(path, bytes);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sendPostFile(URL, path.c_str()), 0) << "a 500 answer completes the exchange";
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("curl_formadd filesize\ncurl_formadd submit\n"), std::string::npos) << out;

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const std::string &req = reqs[0];
    // rfind with position 0 matches at the start of the request and nowhere else.
    EXPECT_EQ(req.rfind("POST /v1/upload HTTP/1.1\r\n", 0), 0u);
    std::string head = req.substr(0, req.find("\r\n\r\n"));
    // libcurl adds "Expect: 100-continue" to larger posts by itself and then waits for an interim
    // answer, which this server does not send.
    EXPECT_EQ(head.find("Expect:"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: multipart/form-data; boundary="), std::string::npos) << head;
    auto parts = form_parts(req);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].head,
              "Content-Disposition: form-data; name=\"gcfile\"; filename=\"0_dev_A_20270101013000_1.mp4\"\r\n"
              "Content-Type: audio/mp4");
    // Compared inside EXPECT_TRUE, so a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(parts[0].data == bytes);
    EXPECT_EQ(parts[1].head, "Content-Disposition: form-data; name=\"filesize\"");
    EXPECT_EQ(parts[1].data, "1048576");
    EXPECT_EQ(parts[2].head, "Content-Disposition: form-data; name=\"upfile\"");
    EXPECT_EQ(parts[2].data, "commit");
    EXPECT_EQ(get_file_size("/tmp/none"), -1);
}

// Whether the HTTP library is mapped into this process.
bool curl_mapped(void) {
    // The maps file lists the files mapped into the process, including libraries loaded while it
    // runs.
    return read_file("/proc/self/maps").find("/libcurl.so") != std::string::npos;
}

TEST_F(UploadVideo, HttpLibraryIsLoadedAtTheFirstPostOnly) {
    if (curl_mapped()) GTEST_SKIP() << "an earlier test of this process posted a clip";
    upload_video_add("/tmp/a_1.mp4");
    // The result counts the clips posted; an entry whose file does not exist yet is passed over.
    EXPECT_EQ(upload_video_pass(URL), 0) << "no file yet: nothing to post";
    EXPECT_FALSE(curl_mapped());

    upload_server server(200);
    ASSERT_TRUE(server.bound());
    write_file("/tmp/a_1.mp4", "a");
    testing::internal::CaptureStdout();
    EXPECT_EQ(upload_video_pass(URL), 1);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(curl_mapped());
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(UploadVideo, PassPostsPendingFilesInOrderAndClearsThem) {
    upload_server server(200);
    ASSERT_TRUE(server.bound());
    const char *names[] = {"/tmp/missing_1.mp4", "/tmp/a_1.mp4", "/tmp/b_1.mp4", "/tmp/done_1.mp4"};
    // Each entry goes in at the end and moves the others up, so the four names end at indexes 6 to
    // 9 in this order.
    for (const char *n : names) upload_video_add(n);
    for (const char *n : {"/tmp/a_1.mp4", "/tmp/b_1.mp4", "/tmp/done_1.mp4"}) write_file(n, n);
    video[9].pending = 0;  // an entry that is not pending is left alone

    testing::internal::CaptureStdout();
    auto t0 = std::chrono::steady_clock::now();
    // Two of the four: the first has no file and the last is not pending.
    EXPECT_EQ(upload_video_pass(URL), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 900ms) << "a missing file costs no pause";
    testing::internal::GetCapturedStdout();

    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_NE(reqs[0].find("filename=\"a_1.mp4\""), std::string::npos);
    EXPECT_NE(reqs[1].find("filename=\"b_1.mp4\""), std::string::npos);
    // A posted clip is deleted from /tmp, while the file whose entry was not pending stays.
    EXPECT_FALSE(std::filesystem::exists("/tmp/a_1.mp4"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/b_1.mp4"));
    EXPECT_TRUE(std::filesystem::exists("/tmp/done_1.mp4"));
    EXPECT_STREQ(video[6].name, "/tmp/missing_1.mp4");
    EXPECT_EQ(video[6].pending, 1) << "still recording: stays pending";
    // Posted entries are blanked where they are and the others do not move up, so the missing clip
    // stays at 6 and the finished one at 9.
    for (int i : {7, 8}) {
        EXPECT_EQ(video[i].name[0], 0);
        EXPECT_EQ(video[i].pending, 0);
    }
    EXPECT_STREQ(video[9].name, "/tmp/done_1.mp4");
}

TEST_F(UploadVideo, PassKeepsClipsWhenTheServerIsUnreachable) {
    // Nothing listens on the port: each attempt fails and costs a 1 s pause.
    upload_video_add("/tmp/a_1.mp4");
    upload_video_add("/tmp/b_1.mp4");
    write_file("/tmp/a_1.mp4", "a");
    write_file("/tmp/b_1.mp4", "b");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(upload_video_pass(URL), 0);
    auto took = std::chrono::steady_clock::now() - t0;
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    // Two failed attempts with a 1 s pause each take about 2 s; the limit leaves a little room for
    // the timer.
    EXPECT_GE(took, 1900ms);
    EXPECT_NE(err.find("curl_easy_perform() failed: Couldn't connect to server\n"), std::string::npos) << err;
    EXPECT_STREQ(video[8].name, "/tmp/a_1.mp4");
    EXPECT_STREQ(video[9].name, "/tmp/b_1.mp4");
    // pending is 1 for a waiting clip, so a sum of 2 means that both will be tried again in the
    // next pass.
    EXPECT_EQ(video[8].pending + video[9].pending, 2);
    EXPECT_TRUE(std::filesystem::exists("/tmp/a_1.mp4"));
}

}  // namespace
