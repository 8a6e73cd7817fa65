// Firmware update from the cloud server: download with wget, package check, reboot.
#include "socket_opt_update.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf_opt.h"
#include "fd_guard.h"
#include "file_opt.h"
#include "history_opt.h"
#include "md5.h"
#include "proc_probe.h"
#include "proc_spawn.h"

const uint8_t UPDATE_MAGIC[UPDATE_MAGIC_LEN] = {'d', 'e', 'r', 'e',  'z',  'o',  'd',  'a',
                                                'z', 'o', 'r', 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

namespace {

constexpr int DIGEST_TEXT = MD5_HEX_LEN;

// Reads up to n bytes, retrying short reads; the count read, or -1 on an error.
ssize_t read_full(int fd, void *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char *>(buf) + got, n - got);
        if (r < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Copies the rest of in to a new out; false on any error.
bool copy_rest(int in, const char *out) {
    fd_guard o(open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!o.ok()) {
        perror("open");
        return false;
    }
    char block[UPDATE_BLOCK];
    for (;;) {
        ssize_t r = read_full(in, block, sizeof(block));
        if (r < 0) {
            perror("read");
            return false;
        }
        if (r == 0) break;
        if (!write_all(o.get(), block, static_cast<size_t>(r))) {
            perror("write");
            return false;
        }
    }
    return close(o.release()) == 0;
}

}  // namespace

int Compute_file_md5(char *path, char *out) {
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.ok()) {
        perror("open");
        return -1;
    }
    md5_ctx_t ctx;
    md5_init(&ctx);
    uint8_t block[UPDATE_BLOCK];
    for (;;) {
        ssize_t r = read_full(fd.get(), block, sizeof(block));
        if (r < 0) {
            perror("read");
            return -1;
        }
        md5_update(&ctx, block, static_cast<size_t>(r));
        if (r < static_cast<ssize_t>(sizeof(block))) break;  // end of file
    }
    uint8_t digest[MD5_DIGEST_LEN];
    md5_final(&ctx, digest);
    md5_hex(digest, out);
    return 0;
}

int update_app_files(const char *package, const char *payload, const char *app) {
    fd_guard in(open(package, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return 0;

    uint8_t magic[UPDATE_MAGIC_LEN];
    if (read_full(in.get(), magic, sizeof(magic)) != UPDATE_MAGIC_LEN) return 0;
    if (memcmp(magic, UPDATE_MAGIC, sizeof(magic)) != 0) return 0;

    char version[UPDATE_VERSION_LEN];
    if (read_full(in.get(), version, sizeof(version)) != UPDATE_VERSION_LEN) return 0;
    // Taken before the digest is checked; the version in memory only.
    memset(conf_setting.sys_version, 0, sizeof(conf_setting.sys_version));
    memcpy(conf_setting.sys_version, version, strnlen(version, sizeof(conf_setting.sys_version) - 1));

    char checksum[UPDATE_CHECKSUM_LEN];
    if (read_full(in.get(), checksum, sizeof(checksum)) != UPDATE_CHECKSUM_LEN) return 0;

    if (!copy_rest(in.get(), payload)) return 0;
    in.reset();

    char digest[DIGEST_TEXT + 1] = {0};
    Compute_file_md5(const_cast<char *>(payload), digest);
    printf("checksum app:%.*s real:%s\r\n", DIGEST_TEXT, checksum, digest);
    // Case-sensitive: the package carries lowercase hexadecimal.
    if (memcmp(checksum, digest, DIGEST_TEXT) != 0) return 0;

    if (rename(payload, app) != 0) {
        perror("rename");
        return 0;
    }
    return 1;
}

int update_app(void) {
    return update_app_files(UPDATE_PACKAGE_PATH, UPDATE_PAYLOAD_PATH, UPDATE_APP_PATH);
}

void update_url(const char *payload, char *out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    if (!payload) return;
    const char *p = payload;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') p++;
    size_t n = 0;
    size_t max = size - 1 < static_cast<size_t>(UPDATE_URL_MAX) ? size - 1 : UPDATE_URL_MAX;
    while (p[n] && n < max && !strchr(" \t\n\r\v\f", p[n])) n++;
    memcpy(out, p, n);
    out[n] = 0;
}

pid_t update_download_start(const char *url) {
    // The URL is one argument after "--": never a shell word, never an option.
    char arg0[] = "wget", arg1[] = "-O", arg3[] = "--";
    char output[64];
    snprintf(output, sizeof(output), "%s", UPDATE_PACKAGE_PATH);
    char url_arg[UPDATE_URL_MAX + 1];
    snprintf(url_arg, sizeof(url_arg), "%s", url ? url : "");
    char *argv[] = {arg0, arg1, output, arg3, url_arg, nullptr};

    proc_spawn_t how;
    how.file = arg0;
    how.argv = argv;
    return proc_spawn(how);
}

int socket_opt_parse_601(int sock, char *payload) {
    (void)sock;
    char url[UPDATE_URL_MAX + 1];
    update_url(payload, url, sizeof(url));
    printf("parse 601: url=%s\n", url);

    pid_t pid = update_download_start(url);
    if (pid < 0) {
        history_opt_update(9, 0, "system get app from cloud failed!");
        return -1;
    }
    bool reaped = false;
    for (int slept = 0;;) {
        // Our own finished download must not linger in the listing as a zombie.
        if (!reaped) {
            pid_t r = waitpid(pid, nullptr, WNOHANG);
            reaped = r == pid || (r < 0 && errno == ECHILD);
        }
        if (detect_process("wget") <= 0) break;
        sleep(1);
        if (++slept >= UPDATE_WAIT_SEC) {
            if (!reaped) proc_reap_later(pid);
            history_opt_update(9, 0, "system get app from cloud failed!");
            return -1;
        }
    }
    if (!reaped) proc_reap_later(pid);
    sleep(UPDATE_SETTLE_SEC);

    if (!file_detect(UPDATE_PACKAGE_PATH)) return -1;
    if (update_app() == 0) {
        history_opt_update(9, 0, "system upgrade from cloud failed!");
        return -1;
    }
    history_opt_update(9, 0, "system upgrade from cloud success!");
    if (system("reboot") != 0) printf("run reboot failed\r\n");
    return 0;
}
