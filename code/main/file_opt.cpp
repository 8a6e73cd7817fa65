#include "file_opt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "fd_guard.h"

int history_file_len = 0;
int history_file_gid = -1;

namespace {

constexpr mode_t HISTORY_SHARED_MODE = 0640;  // boxd writes, the web UI's group reads
constexpr mode_t HISTORY_PRIVATE_MODE = 0600;

}  // namespace

bool write_all(int fd, const char *buf, size_t len) {
    while (len > 0) {
        ssize_t n = write(fd, buf, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Flushes the directory that holds path, so a rename inside it is on storage.
void sync_parent_dir(const char *path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    fd_guard fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok()) fsync(fd.get());
}

}  // namespace

int file_detect(const char *path) {
    return access(path, F_OK) == 0 ? 1 : 0;
}

int path_check(const char *path) {
    if (path == nullptr) return -1;
    if (!file_detect(path)) mkdir(path, 0777);
    return 0;
}

int file_add_content(const char *path, const char *text) {
    history_file_len++;
    bool rotated = false;
    if (history_file_len > HISTORY_MAX_LINES) {
        rotated = rename(path, HISTORY_OLD_PATH) == 0;
        history_file_len = 0;
    }
    std::string line(text);
    line += '\n';
    fd_guard fd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd.ok()) {
        // A line is added whole or not at all: one cut short (a full file system) would
        // run into the next line written.
        struct stat st;
        bool sized = fstat(fd.get(), &st) == 0;
        // A file made after a rotation gets the access of the one it replaces.
        if (sized) file_history_access(fd.get(), st);
        if (!write_all(fd.get(), line.data(), line.size()) && sized && ftruncate(fd.get(), st.st_size) != 0)
            perror("history truncate");
        // The line is on storage before the caller goes on, without waiting for whatever else
        // the file systems hold (a clip being written, a download): only this file is flushed.
        fdatasync(fd.get());
        // A rotation's rename and a new file's name are entries of the directory.
        if (rotated || (sized && st.st_size == 0)) sync_parent_dir(path);
    }
    return 0;
}

int file_commit(const char *tmp, const char *path) {
    {
        fd_guard fd(open(tmp, O_RDONLY | O_CLOEXEC));
        if (!fd.ok() || fsync(fd.get()) != 0) {
            unlink(tmp);
            return -1;
        }
    }
    if (rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    sync_parent_dir(path);
    return 0;
}

int file_copy(const char *from, const char *to) {
    fd_guard in(open(from, O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in.ok() || fstat(in.get(), &st) != 0) return -1;
    // The copy has the source's permissions (a private file stays private), also over a
    // leftover of an earlier copy.
    const mode_t mode = st.st_mode & 07777;
    std::string tmp = std::string(to) + ".new";
    fd_guard out(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out.ok()) return -1;
    if (fchmod(out.get(), mode) != 0) {
        out.reset();
        unlink(tmp.c_str());
        return -1;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || !write_all(out.get(), buf, static_cast<size_t>(n))) {
            out.reset();
            unlink(tmp.c_str());
            return -1;
        }
        if (n == 0) break;
    }
    out.reset();
    return file_commit(tmp.c_str(), to);
}

int file_private(const char *path) {
    fd_guard fd(open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.ok() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const mode_t mode = st.st_mode & 07777;
    if ((mode & 077) == 0) return 0;
    if (fchmod(fd.get(), mode & 0700) != 0) {
        printf("%s is mode %03o, readable by others: %s\r\n", path, static_cast<unsigned>(mode),
               strerror(errno));
        return -1;
    }
    printf("%s was mode %03o: made private\r\n", path, static_cast<unsigned>(mode));
    return 1;
}

int file_history_access(int fd, const struct stat &st) {
    if (!S_ISREG(st.st_mode)) return -1;
    const bool shared = history_file_gid >= 0;
    const mode_t want = shared ? HISTORY_SHARED_MODE : HISTORY_PRIVATE_MODE;
    if (shared && st.st_gid != static_cast<gid_t>(history_file_gid) &&
        fchown(fd, static_cast<uid_t>(-1), static_cast<gid_t>(history_file_gid)) != 0)
        return -1;
    if ((st.st_mode & 07777) != want && fchmod(fd, want) != 0) return -1;
    return 0;
}
