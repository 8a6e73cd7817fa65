// Firmware update from the cloud server: download with wget, package check, reboot.
#include "socket_opt_update.h"

#include <fcntl.h>
#include <poll.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conf_opt.h"
#include "fd_guard.h"
#include "file_opt.h"
#include "form_ini_parse.h"
#include "history_opt.h"
#include "md5.h"
#include "mono_clock.h"
#include "proc_spawn.h"

// Turns an update message into an installed-at-reboot package. socket_opt_parse_601 cuts the URL
// out of the payload, has wget's output drained through a pipe into the package file under a size
// and a time limit, then checks that file in stages: signature and version when a key is
// provisioned, header and MD5 in every case. update_app_files publishes the payload and sets
// conf_setting.sys_version, which version_record then writes out, so that order must stay. Small
// files of "key=value" lines carry the state across the reboot; the login, outcome and status
// functions read them afresh at each call.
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
            // A signal cut in before any byte was read, so the same read is tried again and got
            // stays right.
            if (errno == EINTR) continue;
            return -1;
        }
        // Only the end of the file gives a short count, and callers rely on that: a 2500-byte file
        // read in blocks of 1024 yields 1024, 1024, 452.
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
    // A write error may surface only at close, so its result decides too. The guard gives the
    // descriptor up first, so that it is not closed twice.
    return close(o.release()) == 0;
}

// The value 0 to 15 of a digit in either case, -1 for any other character: 'b' gives 98 - 97 + 10
// = 11.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A whole file mapped read-only (an empty file gives a null map of size 0).
struct file_map {
    const uint8_t *data = nullptr;
    size_t size = 0;
    bool ok = false;
    explicit file_map(const char *path) {
        // The descriptor closes when the constructor returns; the mapping stays valid without it.
        fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
        struct stat st;
        // st_size is the length of the content only for a regular file, so anything else leaves ok
        // false.
        if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        size = static_cast<size_t>(st.st_size);
        // mmap refuses a length of 0, so an empty file skips it and still counts as ok.
        if (size > 0) {
            void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
            // data stays null here although size is already set; the destructor goes by data and
            // unmaps nothing.
            if (p == MAP_FAILED) return;
            data = static_cast<const uint8_t *>(p);
        }
        ok = true;
    }
    ~file_map() {
        if (data) munmap(const_cast<uint8_t *>(data), size);
    }
    file_map(const file_map &) = delete;
    file_map &operator=(const file_map &) = delete;
};

// Starts "wget -O - -- url" with its standard output into out_fd, the URL as one argument.
pid_t download_start(const char *url, int out_fd) {
    // argv takes pointers to writable characters, hence local arrays instead of string literals.
    char arg0[] = "wget", arg1[] = "-O", arg2[] = "-", arg3[] = "--";
    char url_arg[UPDATE_URL_MAX + 1];
    snprintf(url_arg, sizeof(url_arg), "%s", url ? url : "");
    char *argv[] = {arg0, arg1, arg2, arg3, url_arg, nullptr};
    proc_spawn_t how;
    how.file = arg0;
    how.argv = argv;
    how.out_fd = out_fd;
    return proc_spawn(how);
}

// Copies what the download sends into out until it ends, passes max_bytes or the deadline.
update_fetch_t download_drain(int from, int out, uint64_t max_bytes, int64_t deadline_ms) {
    char block[UPDATE_DRAIN_BLOCK];
    uint64_t total = 0;
    for (;;) {
        // Worked out again each turn from a fixed deadline, so a server that sends a few bytes at
        // a time cannot stretch the wait.
        const int64_t left = deadline_ms - mono_ms();
        if (left <= 0) return update_fetch_t::too_slow;
        pollfd p{from, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno != EINTR) return update_fetch_t::failed;
        // A timeout or a signal goes back to the top, where the time left decides.
        if (r <= 0) continue;
        // poll has reported data or a hang-up, so this read does not block past the deadline. It
        // may return fewer bytes than the block holds, which is why read_full is not used here.
        const ssize_t n = read(from, block, sizeof(block));
        if (n < 0) {
            if (errno == EINTR) continue;
            return update_fetch_t::failed;
        }
        // The pipe ends only when every copy of its write end is closed, including the one
        // update_download held.
        if (n == 0) return update_fetch_t::ended;
        // Tested before the write, so out never exceeds the bound: with max_bytes 100 and 90
        // stored, a read of 20 is refused whole, while a read of 10 still fits.
        if (total + static_cast<uint64_t>(n) > max_bytes) return update_fetch_t::too_large;
        if (!write_all(out, block, static_cast<size_t>(n))) {
            perror("write");
            return update_fetch_t::failed;
        }
        total += static_cast<uint64_t>(n);
    }
}

// Fetches the signature beside the package and checks it with key: true when it verifies.
bool signature_ok(const char *url, const uint8_t key[UPDATE_PUBKEY_LEN]) {
    // sizeof(".sig") counts the closing zero, so the longest URL and the suffix fit: 253 + 5 = 258
    // bytes.
    char sig_url[UPDATE_URL_MAX + sizeof(".sig")];
    snprintf(sig_url, sizeof(sig_url), "%s%s", url, UPDATE_SIG_SUFFIX);
    // update_download refuses to open a symbolic link as its output; unlink removes the link
    // itself, or an older signature.
    unlink(UPDATE_SIG_PATH);
    // A 65th byte already stops the download as too large. A shorter file passes here and fails
    // the exact size test in update_signature_check.
    if (update_download(sig_url, UPDATE_SIG_PATH, UPDATE_SIG_LEN) != update_fetch_t::ended) {
        puts("update signature not fetched");
        return false;
    }
    return update_signature_check(UPDATE_PACKAGE_PATH, UPDATE_SIG_PATH, key) == 0;
}

// The version text of the package's header into out; false when the file holds no header.
bool package_version(const char *package, char (&out)[UPDATE_VERSION_LEN]) {
    fd_guard in(open(package, O_RDONLY | O_CLOEXEC));
    uint8_t head[UPDATE_MAGIC_LEN + UPDATE_VERSION_LEN];
    // Magic and version must both be there, so a file under 32 bytes has no header.
    if (!in.ok() || read_full(in.get(), head, sizeof(head)) != static_cast<ssize_t>(sizeof(head)))
        return false;
    if (memcmp(head, UPDATE_MAGIC, UPDATE_MAGIC_LEN) != 0) return false;
    memset(out, 0, sizeof(out));
    // At most 15 characters are copied over the zeros, so out ends in a zero even when the version
    // field fills all 16 bytes.
    memcpy(out, head + UPDATE_MAGIC_LEN,
           strnlen(reinterpret_cast<const char *>(head + UPDATE_MAGIC_LEN), UPDATE_VERSION_LEN - 1));
    return true;
}

// A signed package that is not newer than the running version is a replay (or a downgrade),
// refused unless the provisioning allows downgrades: true when it may be installed.
bool version_ok(void) {
    char offered[UPDATE_VERSION_LEN];
    if (!package_version(UPDATE_PACKAGE_PATH, offered)) return true;  // refused by the package check
    char running[UPDATE_VERSION_LEN];
    update_running_version(running);
    // Strictly greater: the same version offered again counts as not newer.
    if (update_version_compare(offered, running) > 0) return true;
    char allow[4] = {0};
    if (update_provision_value(UPDATE_DOWNGRADE_KEY, allow, sizeof(allow)) && strcmp(allow, "1") == 0) {
        printf("update version %s not newer than %s: allowed\r\n", offered, running);
        return true;
    }
    printf("update version %s not newer than %s: refused\r\n", offered, running);
    return false;
}

// Makes path hold text, crash-safe (written beside it and renamed over it); false when not.
bool record_write(const char *path, const char *text) {
    char tmp[64];
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    fd_guard out(open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    // The steps run left to right and stop at the first failure, so the file is complete and
    // closed before it is renamed into place.
    if (!out.ok() || !write_all(out.get(), text, strlen(text)) || close(out.release()) != 0 ||
        file_commit(tmp, path) != 0) {
        printf("%s not written\r\n", path);
        unlink(tmp);
        return false;
    }
    return true;
}

// The value of "key=" at the start of a line of a small record file into out; false without.
bool record_value(const char *path, const char *key, char *out, size_t size) {
    // Emptied before anything can fail, so a caller may print out without looking at the result,
    // as update_outcome_report does with the version.
    out[0] = 0;
    char text[512];
    fd_guard in(open(path, O_RDONLY | O_CLOEXEC));
    // Takes in at most 511 bytes and leaves room for the zero; a key further into the file is not
    // found.
    const ssize_t n = in.ok() ? read_full(in.get(), text, sizeof(text) - 1) : -1;
    if (n <= 0) return false;
    text[n] = 0;
    const size_t len = strlen(key);
    for (char *line = text; line != nullptr && *line != 0;) {
        char *next = strchr(line, '\n');
        // Cuts the line off in place. On a last line without a newline next is null, which ends
        // the loop.
        if (next != nullptr) *next++ = 0;
        // The "=" must follow at once, so the key "version" does not match a line "versions=2".
        // Reading line[len] stays inside the text because the len characters before it matched.
        if (strncmp(line, key, len) == 0 && line[len] == '=') {
            snprintf(out, size, "%s", line + len + 1);
            return true;
        }
        line = next;
    }
    return false;
}

// Once the payload is on storage: the accepted package for the update unit to install at boot
// (its version and the one it replaces, restored should it be rolled back), then the version
// the replay check compares with. A cut before the first record leaves no install.
void version_record(const char *version) {
    // Read before UPDATE_VERSION_PATH is overwritten below. On a first install the file is absent
    // and the record gets an empty "previous=".
    char previous[UPDATE_VERSION_LEN] = {0};
    fd_guard in(open(UPDATE_VERSION_PATH, O_RDONLY | O_CLOEXEC));
    if (in.ok() && read_full(in.get(), previous, sizeof(previous) - 1) > 0)
        previous[strcspn(previous, "\r\n")] = 0;
    in.reset();
    // The fixed text takes 19 characters and each version at most 15, so 19 + 30 and the zero make
    // 50 of the 56 bytes.
    char text[2 * UPDATE_VERSION_LEN + 24];
    snprintf(text, sizeof(text), "version=%s\nprevious=%s\n", version, previous);
    record_write(UPDATE_NEW_PATH, text);
    snprintf(text, sizeof(text), "%s\n", version);
    record_write(UPDATE_VERSION_PATH, text);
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
        // A file that is an exact multiple of the block, such as 2048 bytes, takes one more round
        // that reads 0, adds nothing to the digest and stops here.
        if (r < static_cast<ssize_t>(sizeof(block))) break;  // end of file
    }
    uint8_t digest[MD5_DIGEST_LEN];
    md5_final(&ctx, digest);
    // out is first written here, after the last read has succeeded.
    md5_hex(digest, out);
    return 0;
}

// The reads follow the header's layout and each moves the file position on, so copy_rest starts at
// byte 16 + 16 + 43 = 75, the first of the payload. A failure returns 0 before app is replaced;
// the payload file may remain and is truncated by the next run.
int update_app_files(const char *package, const char *payload, const char *app) {
    fd_guard in(open(package, O_RDONLY | O_CLOEXEC));
    if (!in.ok()) return 0;

    uint8_t magic[UPDATE_MAGIC_LEN];
    if (read_full(in.get(), magic, sizeof(magic)) != UPDATE_MAGIC_LEN) return 0;
    if (memcmp(magic, UPDATE_MAGIC, sizeof(magic)) != 0) return 0;

    char version[UPDATE_VERSION_LEN];
    if (read_full(in.get(), version, sizeof(version)) != UPDATE_VERSION_LEN) return 0;

    char checksum[UPDATE_CHECKSUM_LEN];
    if (read_full(in.get(), checksum, sizeof(checksum)) != UPDATE_CHECKSUM_LEN) return 0;

    if (!copy_rest(in.get(), payload)) return 0;
    in.reset();

    char digest[DIGEST_TEXT + 1] = {0};
    Compute_file_md5(const_cast<char *>(payload), digest);
    // The checksum field has no closing zero and holds 11 more bytes, so the precision limits the
    // print to its 32 digits.
    printf("checksum app:%.*s real:%s\r\n", DIGEST_TEXT, checksum, digest);
    // Case-sensitive: the package carries lowercase hexadecimal.
    if (memcmp(checksum, digest, DIGEST_TEXT) != 0) return 0;

    // On storage before it counts: the reboot that follows may be a power cut.
    if (file_commit(payload, app) != 0) {
        perror("rename");
        return 0;
    }
    // Only a package that passed every check names the version (in memory only): a refused one
    // must not make its corrected copy look like a replay.
    memset(conf_setting.sys_version, 0, sizeof(conf_setting.sys_version));
    // Stops one short of the field, so the zeros set above always close the string, whatever the
    // package holds.
    memcpy(conf_setting.sys_version, version, strnlen(version, sizeof(conf_setting.sys_version) - 1));
    return 1;
}

int update_app(void) {
    return update_app_files(UPDATE_PACKAGE_PATH, UPDATE_PAYLOAD_PATH, UPDATE_APP_PATH);
}

void update_url(const char *payload, char *out, size_t size) {
    if (!out || size == 0) return;
    // Set first, so a null payload gives an empty URL too.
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

const char *update_provision_value(const char *key, char *out, size_t size) {
    static const char *const files[] = {CONF_PROVISION_LOCAL_PATH, CONF_PROVISION_PATH};
    for (const char *path : files) {
        // Cleared for each file, so nothing left from the first can show up as a value of the
        // second.
        memset(out, 0, size);
        // An empty value counts as no value and the search goes on to the next file. size must be
        // at least 1 for out[0].
        if (file_detect(path) && inireadvalue(key, out, size, path) == 0 && out[0] != 0) return path;
    }
    memset(out, 0, size);
    return nullptr;
}

int update_pubkey(uint8_t key[UPDATE_PUBKEY_LEN]) {
    // Room for 64 digits, the zero and one character more, so a value one digit too long can be
    // told from a good one.
    char text[2 * UPDATE_PUBKEY_LEN + 2] = {0};
    // Kept apart from -1: without a key the caller skips signature and version checks, while a
    // malformed key makes it refuse the package, so a typing error does not switch the checks off.
    if (update_provision_value(UPDATE_PUBKEY_KEY, text, sizeof(text)) == nullptr) return 0;
    if (strlen(text) != 2 * UPDATE_PUBKEY_LEN) return -1;
    for (int i = 0; i < UPDATE_PUBKEY_LEN; i++) {
        int hi = hex_digit(text[2 * i]), lo = hex_digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return -1;
        // The first digit is the high half: "a3" gives 10 * 16 + 3 = 163. When a later digit is
        // bad, key is left partly filled, so it may be used only after a result of 1.
        key[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return 1;
}

void update_key_report(void) {
    char text[2 * UPDATE_PUBKEY_LEN + 2];
    const char *from = update_provision_value(UPDATE_PUBKEY_KEY, text, sizeof(text));
    // The other values come from the first file that exists; the key is looked for in both.
    const char *used = conf_provision_path();
    if (from != nullptr && used != nullptr && strcmp(from, used) != 0)
        printf("update key from %s: %s has none\r\n", from, used);
}

// "1.10" is newer than "1.9", as 10 has more digits than 9, and "1.02" equals "1.2", as leading
// zeros are dropped. Digits are compared as text and never turned into a number, so a long run
// cannot overflow.
int update_version_compare(const char *a, const char *b) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    while (*a != 0 || *b != 0) {
        if (digit(*a) && digit(*b)) {
            while (*a == '0' && digit(a[1])) a++;
            while (*b == '0' && digit(b[1])) b++;
            size_t na = 0, nb = 0;
            while (digit(a[na])) na++;
            while (digit(b[nb])) nb++;
            // With leading zeros gone, the longer run is the larger number.
            if (na != nb) return na < nb ? -1 : 1;
            // For runs of equal length, the order of the bytes is the order of the values.
            if (int c = memcmp(a, b, na); c != 0) return c < 0 ? -1 : 1;
            a += na;
            b += nb;
            continue;
        }
        // The closing zero of the shorter text sorts below any character, so "1.2" is older than
        // "1.2.1". It also makes this return before either pointer passes its end.
        if (*a != *b) return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
        a++;
        b++;
    }
    return 0;
}

void update_running_version(char (&out)[UPDATE_VERSION_LEN]) {
    memset(out, 0, sizeof(out));
    fd_guard in(open(UPDATE_VERSION_PATH, O_RDONLY | O_CLOEXEC));
    ssize_t n = in.ok() ? read_full(in.get(), out, sizeof(out) - 1) : -1;
    if (n > 0) out[strcspn(out, "\r\n")] = 0;
    // A missing, unreadable or empty record falls back to the version in memory. version_ok must
    // therefore run before update_app_files, which overwrites that with the offered version.
    if (n <= 0 || out[0] == 0) snprintf(out, sizeof(out), "%s", conf_setting.sys_version);
}

int update_signature_check(const char *package, const char *sig_path, const uint8_t key[UPDATE_PUBKEY_LEN]) {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and each check may call it again.
    if (sodium_init() < 0) {
        puts("update signature: no crypto library");
        return -1;
    }
    file_map sig(sig_path);
    // The verify call takes no signature length and reads 64 bytes, so the size must match exactly
    // before sig.data is passed on.
    if (!sig.ok || sig.size != UPDATE_SIG_LEN) {
        printf("update signature missing or not %d bytes\r\n", UPDATE_SIG_LEN);
        return -1;
    }
    file_map pkg(package);
    if (!pkg.ok) {
        puts("update package unreadable");
        return -1;
    }
    // Stands in for the null map of an empty package: the call gets a valid pointer with length 0.
    static const uint8_t empty = 0;
    if (crypto_sign_verify_detached(sig.data, pkg.data ? pkg.data : &empty, pkg.size, key) != 0) {
        puts("update signature not valid");
        return -1;
    }
    puts("update signature valid");
    return 0;
}

update_fetch_t update_download(const char *url, const char *output, uint64_t max_bytes, int wait_ms) {
    // Made before the download runs, as wget makes its output file: also a download that
    // fails leaves one.
    fd_guard out(open(output, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out.ok()) {
        perror("open");
        return update_fetch_t::failed;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        perror("pipe");
        unlink(output);
        return update_fetch_t::failed;
    }
    fd_guard from(ends[0]), to(ends[1]);
    // Taken before wget starts, so the time to start it counts as part of the wait.
    const int64_t deadline = mono_ms() + wait_ms;
    const pid_t pid = download_start(url, to.get());
    // While this process holds a write end the pipe never reports its end, and every download
    // would run into the deadline.
    to.reset();
    if (pid < 0) {
        unlink(output);
        return update_fetch_t::failed;
    }
    update_fetch_t got = download_drain(from.get(), out.get(), max_bytes, deadline);
    // Nothing of a download outlives the wait: what is still running is stopped.
    if (got != update_fetch_t::ended) kill(pid, SIGKILL);
    from.reset();
    // Waiting comes after the drain: wget blocks once the pipe is full, so waiting first could
    // hang for good.
    proc_wait(pid);
    // A failed close spoils only a download that had ended; an earlier reason is kept for the
    // message below.
    if (close(out.release()) != 0 && got == update_fetch_t::ended) got = update_fetch_t::failed;
    switch (got) {
        case update_fetch_t::ended:
            return got;
        case update_fetch_t::too_large:
            printf("download of %s past %llu bytes: stopped\r\n", output,
                   static_cast<unsigned long long>(max_bytes));
            break;
        case update_fetch_t::too_slow:
            printf("download of %s not done within %d s: stopped\r\n", output, wait_ms / 1000);
            break;
        case update_fetch_t::failed:
            printf("download of %s not stored: stopped\r\n", output);
            break;
    }
    // Reached for every result but ended, so a partial file is not left for a later step to find.
    unlink(output);
    return got;
}

// A package of P bytes needs P + (P - 75) bytes. With 11 MiB free and no old files, (11534336 -
// 1048576 + 75) / 2 = 5242917, and that package with its payload takes 10485759 of the 10485760
// bytes allowed.
uint64_t update_package_bound(const char *dir, const char *package, const char *payload) {
    struct statvfs vfs;
    if (statvfs(dir, &vfs) != 0) return 0;
    // f_bavail is what an unprivileged process may use, counted in units of f_frsize; the cast
    // comes first so that the product is worked out in 64 bits.
    uint64_t room = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    for (const char *path : {package, payload}) {
        struct stat st;
        // st_blocks counts units of 512 bytes whatever the file system's block size, and gives the
        // space really taken. lstat leaves out a symbolic link, whose target may lie elsewhere.
        if (lstat(path, &st) == 0 && S_ISREG(st.st_mode)) room += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    // The package and the payload checked beside it, a header shorter.
    return room > UPDATE_FREE_RESERVE ? (room - UPDATE_FREE_RESERVE + UPDATE_HEAD_LEN) / 2 : 0;
}

void update_login_mark(void) {
    // The login file itself is the "once": later logins find it and return, also after a restart.
    if (!file_detect(UPDATE_ATTEMPT_PATH) || file_detect(UPDATE_LOGIN_PATH)) return;
    char text[UPDATE_VERSION_LEN + 1];
    snprintf(text, sizeof(text), "%s\n", conf_setting.sys_version);
    record_write(UPDATE_LOGIN_PATH, text);
}

void update_outcome_report(void) {
    char version[UPDATE_VERSION_LEN], outcome[64], reported[4];
    // No record, an empty outcome and a commit all mean there is nothing to tell.
    if (!record_value(UPDATE_OUTCOME_PATH, "outcome", outcome, sizeof(outcome)) || outcome[0] == 0 ||
        strcmp(outcome, UPDATE_COMMITTED) == 0)
        return;
    if (record_value(UPDATE_OUTCOME_PATH, "reported", reported, sizeof(reported)) &&
        strcmp(reported, "1") == 0)
        return;
    record_value(UPDATE_OUTCOME_PATH, "version", version, sizeof(version));
    // Written before the record is marked as reported, so a power cut in between repeats the
    // history line and does not lose it.
    history_opt_textf("system upgrade to %s %s", version, outcome);
    char text[sizeof(version) + sizeof(outcome) + 40];
    // Replaces the whole record, so only these three keys remain in it; reported=1 is what stops
    // the next start.
    snprintf(text, sizeof(text), "version=%s\noutcome=%s\nreported=1\n", version, outcome);
    record_write(UPDATE_OUTCOME_PATH, text);
}

// The order of the tests is the order of precedence: an open trial hides an accepted package, and
// both hide the outcome of an earlier trial.
void update_state_text(char *out, size_t size) {
    char version[UPDATE_VERSION_LEN], what[64];
    if (record_value(UPDATE_ATTEMPT_PATH, "version", version, sizeof(version))) {
        char boots[8] = "?";
        record_value(UPDATE_ATTEMPT_PATH, "boots", boots, sizeof(boots));
        snprintf(out, size, "%s on trial (boot %s)%s", version, boots,
                 file_detect(UPDATE_LOGIN_PATH) ? ", logged in" : "");
    } else if (record_value(UPDATE_NEW_PATH, "version", version, sizeof(version))) {
        snprintf(out, size, "%s accepted, installed at the next boot", version);
    } else if (record_value(UPDATE_OUTCOME_PATH, "outcome", what, sizeof(what))) {
        record_value(UPDATE_OUTCOME_PATH, "version", version, sizeof(version));
        snprintf(out, size, "%s %s", version, what);
    } else {
        snprintf(out, size, "none");
    }
}

int socket_opt_parse_601(int sock, char *payload) {
    (void)sock;
    char url[UPDATE_URL_MAX + 1];
    update_url(payload, url, sizeof(url));
    printf("parse 601: url=%s\n", url);

    // When the free space cannot be told the bound is 0, so the first byte received ends the
    // download as too large.
    switch (update_download(url, UPDATE_PACKAGE_PATH,
                            update_package_bound(UPDATE_DIR, UPDATE_PACKAGE_PATH, UPDATE_PAYLOAD_PATH))) {
        case update_fetch_t::ended:
            break;
        case update_fetch_t::too_large:
            history_opt_update(HISTORY_TEXT, 0, "system get app from cloud refused, too large!");
            return -1;
        default:
            history_opt_update(HISTORY_TEXT, 0, "system get app from cloud failed!");
            return -1;
    }
    sleep(UPDATE_SETTLE_SEC);

    if (!file_detect(UPDATE_PACKAGE_PATH)) return -1;
    uint8_t key[UPDATE_PUBKEY_LEN];
    // Without a key (0) both keyed checks below are skipped, and the header and MD5 checks in
    // update_app decide alone.
    const int keyed = update_pubkey(key);
    if (keyed < 0) puts("update key malformed: no package is installed");
    // The signature is fetched only when a well-formed key is there, and it is checked before
    // anything in the package is used.
    if (keyed < 0 || (keyed > 0 && !signature_ok(url, key))) {
        history_opt_update(HISTORY_TEXT, 0, "system upgrade from cloud failed!");
        return -1;
    }
    // Follows the signature check, since the version text in the header means something only once
    // the package is known to be signed.
    if (keyed > 0 && !version_ok()) {
        history_opt_update(HISTORY_TEXT, 0, "system upgrade from cloud refused, version not newer!");
        return -1;
    }
    if (update_app() == 0) {
        history_opt_update(HISTORY_TEXT, 0, "system upgrade from cloud failed!");
        return -1;
    }
    // update_app has just put the package's version into conf_setting.sys_version; called any
    // earlier, this would record the old one.
    version_record(conf_setting.sys_version);
    history_opt_update(HISTORY_TEXT, 0, "system upgrade from cloud success!");
    // The new package is on storage before the reboot: a history line flushes only its own file.
    sync();
    if (system("reboot") != 0) printf("run reboot failed\r\n");
    return 0;
}
