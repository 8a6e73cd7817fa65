// Alarm clips: naming and start of the capture program, and the upload thread.
#include "upload_video.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "conf_opt.h"
#include "dev_opt_clip_name.h"
#include "fd_guard.h"
#include "file_opt.h"
#include "history_opt.h"
#include "proc_spawn.h"
#include "socket_opt_link.h"
#include "thread.h"
#include "upload_video_curl.h"

video_entry_t video[VIDEO_TABLE_SIZE];
pthread_mutex_t video_mutex_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

constexpr int NAME_POLLS = 300;  // 300 x 10 ms: the wait for the cloud's name part
constexpr useconds_t NAME_POLL_US = 10 * 1000;
constexpr time_t UTC8_OFFSET = 8 * 3600;
constexpr const char *FALLBACK_PART = "000000";
constexpr int UPLOAD_URL_SIZE = 64;
constexpr unsigned LINK_DOWN_PAUSE_SEC = 10;
constexpr unsigned PASS_PAUSE_SEC = 3;
constexpr unsigned FAILED_UPLOAD_PAUSE_SEC = 1;
// A dead path is found by the kernel, not guessed from silence: the server may store the clip for
// a long while before it answers, and an attempt given up then posts the same clip again. The
// connect is bounded; bytes of the body left unacknowledged, and an idle connection whose
// keep-alive probes go unanswered, end the attempt after UPLOAD_DEAD_PATH_SEC. A live server that
// never answers is left after UPLOAD_ANSWER_WAIT_SEC without a byte, and no attempt lasts longer
// than UPLOAD_REQUEST_SEC.
constexpr long UPLOAD_CONNECT_TIMEOUT_SEC = 5;
constexpr unsigned UPLOAD_DEAD_PATH_SEC = 20;
constexpr long UPLOAD_KEEPIDLE_SEC = 10;
constexpr long UPLOAD_KEEPINTVL_SEC = 5;
constexpr long UPLOAD_STALL_BYTES_PER_SEC = 1;
constexpr long UPLOAD_ANSWER_WAIT_SEC = 180;
constexpr long UPLOAD_REQUEST_SEC = 900;

// A settings or cloud text as one path component: cut to its field, no directory separators.
std::string name_part(const char *text, size_t size) {
    std::string s(text, strnlen(text, size));
    for (char &c : s)
        if (c == '/') c = '_';
    return s;
}

void cut_to_fit(std::string &part, size_t &excess) {
    size_t n = excess < part.size() ? excess : part.size();
    part.resize(part.size() - n);
    excess -= n;
}

// The capture program, opened for its start when nobody but boxd's user can change it; -1 after
// the console line (and, for a refused program, the history line).
int capture_program_open(void) {
    int fd = -1;
    char why[PROC_WHY_SIZE];
    switch (proc_open_program(CLIPCAP_PATH, &fd, why)) {
        case proc_program_t::ok:
            break;
        case proc_program_t::missing:
            printf("start %s failed: %s\r\n", CLIPCAP_PATH, why);
            break;
        case proc_program_t::refused: {
            printf("refused to start %s: %s\r\n", CLIPCAP_PATH, why);
            history_opt_textf("capture program %s refused: %s", CLIPCAP_PATH, why);
            break;
        }
    }
    return fd;
}

// The read end of a pipe that holds text (a password, far below the pipe's capacity, so it is
// written whole before the reader starts), or -1.
int pipe_holding(const char *text) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    bool ok = write_all(p[1], text, strlen(text));
    close(p[1]);
    if (ok) return p[0];
    close(p[0]);
    return -1;
}

struct curl_deleter {
    const curl_api_t *api;
    void operator()(CURL *c) const { api->easy_cleanup(c); }
    void operator()(curl_mime *m) const { api->mime_free(m); }
    void operator()(curl_slist *l) const { api->slist_free_all(l); }
};

}  // namespace

int creat_video_name(char *buf) {
    const time_t now = history_clock();
    char prefix[CLIP_NAME_PART_SIZE] = {0}, suffix[CLIP_NAME_PART_SIZE] = {0};
    bool named = false;
    for (int i = 0; i < NAME_POLLS && !named; i++) {
        named = dev_video_name_take(prefix, suffix) == 1;
        if (!named) usleep(NAME_POLL_US);
    }
    struct tm tm = {};
    time_t local = now + UTC8_OFFSET;
    gmtime_r(&local, &tm);
    char stamp[32];
    snprintf(stamp, sizeof(stamp), "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);

    std::string first = named ? name_part(prefix, sizeof(prefix)) : FALLBACK_PART;
    std::string device = name_part(conf_setting.device_num, sizeof(conf_setting.device_num));
    std::string last = named ? name_part(suffix, sizeof(suffix)) : FALLBACK_PART;
    // "/tmp/" a "_" device "_" b "_" stamp "_1.mp4": the name parts give way so that the path
    // fits a table entry, the device number first; the cloud matches uploads by its own part,
    // which is kept whole while possible.
    const size_t fixed = strlen("/tmp/___") + strlen(stamp) + strlen("_1.mp4");
    size_t total = fixed + first.size() + device.size() + last.size();
    size_t excess = total > VIDEO_NAME_SIZE - 1 ? total - (VIDEO_NAME_SIZE - 1) : 0;
    cut_to_fit(device, excess);
    cut_to_fit(last, excess);
    cut_to_fit(first, excess);
    int n = snprintf(buf, VIDEO_NAME_BUF, "/tmp/%s_%s_%s_%s_1.mp4", first.c_str(), device.c_str(),
                     last.c_str(), stamp);
    return n < 0 ? 0 : (n < VIDEO_NAME_BUF ? n : VIDEO_NAME_BUF - 1);
}

void upload_video_add(const char *path) {
    pthread_lock lock(video_mutex_lock);
    memmove(&video[0], &video[1], sizeof(video_entry_t) * (VIDEO_TABLE_SIZE - 1));
    memset(&video[VIDEO_TABLE_SIZE - 1], 0, sizeof(video_entry_t));
    snprintf(video[VIDEO_TABLE_SIZE - 1].name, sizeof(video[0].name), "%s", path);
    video[VIDEO_TABLE_SIZE - 1].pending = 1;
}

int upload_video_start_capture(const char *path) {
    fd_guard program(capture_program_open());
    if (!program.ok()) return -1;

    // Copies of the settings: every one is a single argument, never a shell word.
    char name[32], seconds[8], clip[VIDEO_NAME_BUF], ip[sizeof(conf_setting.video_ipc_ip)];
    char user[sizeof(conf_setting.video_ipc_user)], pass[sizeof(conf_setting.video_ipc_pass)];
    char option[] = "--password-fd", handed[8];
    snprintf(name, sizeof(name), "%s", CLIPCAP_PATH);
    snprintf(seconds, sizeof(seconds), "%s", CLIP_SECONDS);
    snprintf(clip, sizeof(clip), "%s", path);
    snprintf(ip, sizeof(ip), "%.*s", static_cast<int>(sizeof(ip) - 1), conf_setting.video_ipc_ip);
    snprintf(user, sizeof(user), "%.*s", static_cast<int>(sizeof(user) - 1), conf_setting.video_ipc_user);
    snprintf(pass, sizeof(pass), "%.*s", static_cast<int>(sizeof(pass) - 1), conf_setting.video_ipc_pass);
    snprintf(handed, sizeof(handed), "%d", PROC_HANDED_FD);
    const bool login = conf_setting.video_login == 1;
    // The password goes through a pipe, never into the arguments that every local user can list.
    char *const with_login[] = {name, option, handed, seconds, clip, ip, user, nullptr};
    char *const without[] = {name, seconds, clip, ip, nullptr};
    char *const *argv = login ? with_login : without;

    fd_guard secret(login ? pipe_holding(pass) : -1);
    if (login && !secret.ok()) {
        printf("start %s failed: %s\r\n", CLIPCAP_PATH, strerror(errno));
        return -1;
    }

    std::string shown;
    for (char *const *a = argv; *a; a++) shown += (shown.empty() ? "" : " ") + std::string(*a);
    printf("cmd: %s\r\n", shown.c_str());
    fflush(stdout);

    proc_spawn_t how;
    how.file = CLIPCAP_PATH;
    how.argv = argv;
    how.exec_fd = program.get();
    how.hand_fd = secret.get();
    pid_t pid = proc_spawn(how);
    if (pid < 0) return -1;
    proc_reap_later(pid, program.release());
    return 0;
}

void upload_video_capture_clip(void) {
    char path[VIDEO_NAME_BUF];
    creat_video_name(path);
    upload_video_start_capture(path);
    upload_video_add(path);
}

int get_file_size(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return static_cast<int>(st.st_size);
}

namespace {

// The transfer's socket, not inherited by the programs other threads start meanwhile.
curl_socket_t open_socket_cloexec(void *, curlsocktype, curl_sockaddr *addr) {
    return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Sent data left unacknowledged, or keep-alive probes left unanswered, for UPLOAD_DEAD_PATH_SEC
// end the connection with a failed transfer.
int set_dead_path_bound(void *, curl_socket_t sock, curlsocktype) {
    unsigned ms = UPLOAD_DEAD_PATH_SEC * 1000;
    if (setsockopt(sock, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof(ms)) != 0)
        printf("upload socket without a dead path bound: %s\r\n", strerror(errno));
    return CURL_SOCKOPT_OK;
}

}  // namespace

int sendPostFile(const char *url, const char *path) {
    const curl_api_t *api = curl_api();
    if (api == nullptr) return -1;
    char size_text[16];
    snprintf(size_text, sizeof(size_text), "%lu",
             static_cast<unsigned long>(static_cast<uint32_t>(get_file_size(path))));

    // Declared first, released last: the transfer handle goes before its form.
    const curl_deleter release{api};
    std::unique_ptr<curl_mime, curl_deleter> form(nullptr, release);
    std::unique_ptr<curl_slist, curl_deleter> headers(api->slist_append(nullptr, "Expect:"), release);
    std::unique_ptr<CURL, curl_deleter> curl(api->easy_init(), release);
    if (!curl) return -1;
    form.reset(api->mime_init(curl.get()));
    curl_mimepart *part = api->mime_addpart(form.get());
    api->mime_name(part, "gcfile");
    api->mime_filedata(part, path);  // the part's file name is the path's base name
    api->mime_type(part, "audio/mp4");
    puts("curl_formadd filesize");
    part = api->mime_addpart(form.get());
    api->mime_name(part, "filesize");
    api->mime_data(part, size_text, CURL_ZERO_TERMINATED);
    puts("curl_formadd submit");
    part = api->mime_addpart(form.get());
    api->mime_name(part, "upfile");
    api->mime_data(part, "commit", CURL_ZERO_TERMINATED);

    // The option values are passed as the library's variadic call takes them.
    api->easy_setopt(curl.get(), CURLOPT_URL, url);
    api->easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
    api->easy_setopt(curl.get(), CURLOPT_MIMEPOST, form.get());
    curl_opensocket_callback open_socket = open_socket_cloexec;
    api->easy_setopt(curl.get(), CURLOPT_OPENSOCKETFUNCTION, open_socket);
    // Time-outs never by signal: other threads of the process run on meanwhile.
    api->easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, UPLOAD_CONNECT_TIMEOUT_SEC);
    curl_sockopt_callback dead_path = set_dead_path_bound;
    api->easy_setopt(curl.get(), CURLOPT_SOCKOPTFUNCTION, dead_path);
    api->easy_setopt(curl.get(), CURLOPT_TCP_KEEPALIVE, 1L);
    api->easy_setopt(curl.get(), CURLOPT_TCP_KEEPIDLE, UPLOAD_KEEPIDLE_SEC);
    api->easy_setopt(curl.get(), CURLOPT_TCP_KEEPINTVL, UPLOAD_KEEPINTVL_SEC);
    api->easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, UPLOAD_STALL_BYTES_PER_SEC);
    api->easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, UPLOAD_ANSWER_WAIT_SEC);
    api->easy_setopt(curl.get(), CURLOPT_TIMEOUT, UPLOAD_REQUEST_SEC);
    CURLcode res = api->easy_perform(curl.get());
    if (res != CURLE_OK) {
        fprintf(stderr, "curl_easy_perform() failed: %s\n", api->easy_strerror(res));
        return -1;
    }
    return 0;
}

int upload_video_pass(const char *url) {
    int posted = 0;
    for (int i = 0; i < VIDEO_TABLE_SIZE; i++) {
        char name[VIDEO_NAME_SIZE];
        {
            pthread_lock lock(video_mutex_lock);
            if (video[i].pending == 0) continue;
            memcpy(name, video[i].name, sizeof(name));
        }
        name[sizeof(name) - 1] = 0;
        if (!file_detect(name)) continue;  // still recording, or never recorded
        if (sendPostFile(url, name) != 0) {
            sleep(FAILED_UPLOAD_PAUSE_SEC);
            continue;
        }
        unlink(name);
        posted++;
        // The entry may have moved down while the lock was not held.
        pthread_lock lock(video_mutex_lock);
        for (auto &e : video) {
            if (e.pending != 0 && strncmp(e.name, name, sizeof(e.name)) == 0) {
                memset(&e, 0, sizeof(e));
                break;
            }
        }
    }
    return posted;
}

void *pthread_upload_video_handler(void *) {
    puts("create upload_video pthread");
    {
        pthread_lock lock(video_mutex_lock);
        memset(video, 0, sizeof(video));
    }
    for (;;) {
        if (server_link_status == 0) {
            sleep(LINK_DOWN_PAUSE_SEC);
            continue;
        }
        char ip[sizeof(conf_setting.server_ip)];
        snprintf(ip, sizeof(ip), "%.*s", static_cast<int>(sizeof(ip) - 1), conf_setting.server_ip);
        char url[UPLOAD_URL_SIZE];
        snprintf(url, sizeof(url), "http://%s:8088/v1/upload", ip);
        upload_video_pass(url);
        sleep(PASS_PAUSE_SEC);
    }
}
