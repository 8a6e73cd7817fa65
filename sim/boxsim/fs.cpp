#include "fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace boxsim {

namespace {

constexpr double TIMEOUT = 3600.0;  // entries and attributes change only when files come and go
constexpr size_t ATTR_SIZE = 4096;  // what sysfs reports as an attribute's size
constexpr size_t ATTR_TEXT_MAX = 64;

struct Context {
    Board *board = nullptr;
    fuse_session *se = nullptr;
    std::string mountpoint;
    dev_t dev = 0;  // of the mounted file system, found at the first need
    std::once_flag dev_once;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec started{};

    // Directory entries to drop from the kernel's cache (files gone), handed to a thread of
    // their own: the notification must not run inside a request.
    std::mutex inval_mu;
    std::condition_variable inval_cv;
    std::deque<std::pair<fuse_ino_t, std::string>> inval;
    bool inval_stop = false;
};
Context ctx;

Board &board() {
    return *ctx.board;
}

Handle *handle_of(fuse_file_info *fi) {
    return reinterpret_cast<Handle *>(fi->fh);
}

void fill_attr(fuse_ino_t ino, const File &f, struct stat &st) {
    bool dir = f.kind == FileKind::Dir;
    memset(&st, 0, sizeof(st));
    st.st_ino = ino;
    st.st_mode = (dir ? S_IFDIR : S_IFREG) | f.mode;
    st.st_nlink = dir ? 2 : 1;
    st.st_uid = ctx.uid;
    st.st_gid = ctx.gid;
    st.st_size = f.kind == FileKind::Attr ? ATTR_SIZE : 0;
    st.st_blksize = ATTR_SIZE;
    st.st_atim = st.st_mtim = st.st_ctim = ctx.started;
}

// The file of `ino` if it is there now; the caller holds the board lock.
File *live_file(fuse_ino_t ino) {
    return board().present(ino) ? board().file(ino) : nullptr;
}

// The mount ids of this file system: its own mount and every bind of one of its files (/dev/dht11,
// /sys/class/gpio, ...), from this process's mount table, which is the box's.
std::vector<int> own_mounts() {
    std::vector<int> ids;
    FILE *f = fopen("/proc/self/mountinfo", "re");
    if (f == nullptr) return ids;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        int id = 0, parent = 0;
        unsigned major = 0, minor = 0;
        if (sscanf(line, "%d %d %u:%u", &id, &parent, &major, &minor) == 4 &&
            makedev(major, minor) == ctx.dev)
            ids.push_back(id);
    }
    fclose(f);
    return ids;
}

// Whether a descriptor of some process refers to file `ino` of this mount. Looked at without the
// board lock, and through fdinfo (mount id and inode number) rather than the descriptors' links:
// following the link of a process in an exec waits for its exec to end, and an exec that closes a
// close-on-exec copy of one of our files ends only when we have answered that flush. Processes
// whose descriptors cannot be read count as holding none; the descriptor being closed has left
// its table already.
bool referenced(fuse_ino_t ino) {
    std::call_once(ctx.dev_once, [] {
        struct statx sx {};
        if (statx(AT_FDCWD, ctx.mountpoint.c_str(), AT_STATX_DONT_SYNC, STATX_INO, &sx) == 0)
            ctx.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    });
    const std::vector<int> mounts = own_mounts();
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    const std::string self = std::to_string(getpid());
    while (!found) {
        dirent *p = readdir(proc);
        if (p == nullptr) break;
        if (p->d_name[0] < '0' || p->d_name[0] > '9' || p->d_name == self) continue;
        std::string dir = std::string("/proc/") + p->d_name + "/fdinfo";
        DIR *fds = opendir(dir.c_str());
        if (fds == nullptr) continue;
        while (dirent *e = readdir(fds)) {
            if (e->d_name[0] == '.') continue;
            int fd = openat(dirfd(fds), e->d_name, O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char text[512];
            ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            if (n <= 0) continue;
            text[n] = '\0';
            const char *m = strstr(text, "mnt_id:");
            const char *i = strstr(text, "\nino:");
            if (m == nullptr || i == nullptr) continue;
            int mnt = atoi(m + 7);
            if (strtoull(i + 5, nullptr, 10) == ino &&
                std::find(mounts.begin(), mounts.end(), mnt) != mounts.end()) {
                found = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

// Runs once per open description, at its last close or else at release. Caller holds the lock.
void account_close(File &f, Handle &h) {
    if (h.closed) return;
    h.closed = true;
    f.stats.open_now--;
    if (f.dev != nullptr) f.dev->close(f, h);
}

void bs_init(void *, fuse_conn_info *conn) {
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

void bs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    fuse_ino_t ino = board().child(parent, name);
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> lk(board().mu);
        File *f = ino != 0 && board().present(parent) ? live_file(ino) : nullptr;
        if (f == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fill_attr(ino, *f, e.attr);
    }
    e.ino = ino;
    e.generation = 1;
    e.attr_timeout = TIMEOUT;
    e.entry_timeout = TIMEOUT;
    fuse_reply_entry(req, &e);
}

void bs_forget(fuse_req_t req, fuse_ino_t, uint64_t) {
    fuse_reply_none(req);
}

void bs_forget_multi(fuse_req_t req, size_t, fuse_forget_data *) {
    fuse_reply_none(req);
}

void bs_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    struct stat st;
    {
        std::lock_guard<std::mutex> lk(board().mu);
        File *f = live_file(ino);
        if (f == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fill_attr(ino, *f, st);
    }
    fuse_reply_attr(req, &st, TIMEOUT);
}

// Truncation (a shell redirection) and other attribute changes are accepted and ignored.
void bs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) {
    bs_getattr(req, ino, fi);
}

void bs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Board &b = board();
    auto h = std::make_unique<Handle>();
    h->ino = ino;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        File *f = live_file(ino);
        if (f == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (f->kind == FileKind::Dir) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        int acc = fi->flags & O_ACCMODE;
        bool rd = acc != O_WRONLY, wr = acc != O_RDONLY;
        int err = b.take_fault(ino, FAULT_OPEN);
        if (err == 0 && ((rd && !(f->mode & 0444)) || (wr && !(f->mode & 0222)))) err = EACCES;
        if (err == 0 && f->kind == FileKind::Node) err = f->dev->open(*f, *h, fi);
        if (err != 0) {
            fuse_reply_err(req, err);
            return;
        }
        f->stats.opens++;
        f->stats.open_now++;
    }
    fi->fh = reinterpret_cast<uint64_t>(h.release());
    fi->direct_io = 1;
    fi->noflush = 0;  // close() waits for the flush; the release comes later
    fuse_reply_open(req, fi);
}

// Every close() of a descriptor flushes, also of a copy a child inherited (at its exec or exit);
// the open description ends only with the last one. The kernel says so by a release, but only
// after close() has returned: a device node's close is therefore accounted at the flush that
// leaves no descriptor behind, so that it holds once close() returns. A sysfs attribute is
// opened for a moment at a time; its flush counts as its close.
void bs_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Handle *h = handle_of(fi);
    File *f = board().file(ino);
    bool open = false;
    if (h != nullptr && f != nullptr) {
        std::lock_guard<std::mutex> lk(board().mu);
        open = !h->closed;
    }
    if (open && (f->kind != FileKind::Node || !referenced(ino))) {
        std::lock_guard<std::mutex> lk(board().mu);
        account_close(*f, *h);
    }
    fuse_reply_err(req, 0);
}

void bs_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    std::unique_ptr<Handle> h(handle_of(fi));
    if (h != nullptr) {
        std::lock_guard<std::mutex> lk(board().mu);
        File &f = *board().file(ino);
        account_close(f, *h);
        if (f.kind == FileKind::Node) f.dev->release(f, *h);
    }
    fuse_reply_err(req, 0);
}

void read_interrupted(fuse_req_t req, void *) {
    std::lock_guard<std::mutex> lk(board().mu);
    for (const auto &d : board().devices())
        if (d->interrupt(req)) return;
}

void bs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    Board &b = board();
    File *f = b.file(ino);
    if (f == nullptr || f->kind == FileKind::Dir) {
        fuse_reply_err(req, f == nullptr ? ENOENT : EISDIR);
        return;
    }
    if (f->kind == FileKind::Attr) {
        char text[ATTR_TEXT_MAX];
        size_t len;
        {
            std::lock_guard<std::mutex> lk(b.mu);
            if (!b.present(ino)) {
                fuse_reply_err(req, ENODEV);
                return;
            }
            f->stats.reads++;
            if (int err = b.take_fault(ino, FAULT_READ)) {
                fuse_reply_err(req, err);
                return;
            }
            len = f->dev->show(*f, text, sizeof(text), off == 0);
        }
        size_t from = off < 0 ? 0 : std::min(static_cast<size_t>(off), len);
        fuse_reply_buf(req, text + from, std::min(size, len - from));
        return;
    }
    if (handle_of(fi) == nullptr) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // Registered before taking the board lock: the callback takes it.
    fuse_req_interrupt_func(req, read_interrupted, nullptr);
    std::lock_guard<std::mutex> lk(b.mu);
    f->stats.reads++;
    if (int err = b.take_fault(ino, FAULT_READ)) {
        fuse_reply_err(req, err);
        return;
    }
    f->dev->read(req, *f, *handle_of(fi), size, off, fi);
}

void bs_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t, fuse_file_info *fi) {
    Board &b = board();
    File *f = b.file(ino);
    if (f == nullptr || f->kind == FileKind::Dir) {
        fuse_reply_err(req, f == nullptr ? ENOENT : EISDIR);
        return;
    }
    int err = 0;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        f->stats.writes++;
        err = b.present(ino) ? b.take_fault(ino, FAULT_WRITE) : ENODEV;
        if (err == 0 && f->kind == FileKind::Attr)
            err = f->dev->store(*f, std::string_view(buf, size));
        else if (err == 0)
            err = handle_of(fi) != nullptr ? f->dev->write(*f, *handle_of(fi), buf, size) : EBADF;
    }
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_write(req, size);
}

void bs_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned flags,
              const void *in, size_t in_size, size_t) {
    Board &b = board();
    Handle *h = handle_of(fi);
    File *f = b.file(ino);
    if ((flags & FUSE_IOCTL_DIR) || h == nullptr || f == nullptr || f->kind != FileKind::Node ||
        !f->dev->takes_ioctls()) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    std::lock_guard<std::mutex> lk(b.mu);
    f->stats.ioctls++;
    if (int err = b.take_fault(ino, FAULT_IOCTL)) {
        fuse_reply_err(req, err);
        return;
    }
    f->dev->ioctl(req, *f, *h, cmd, arg, in, in_size);
}

void bs_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi, fuse_pollhandle *ph) {
    Handle *h = handle_of(fi);
    File *f = board().file(ino);
    unsigned revents = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
    if (h != nullptr && f != nullptr && f->dev != nullptr) {
        std::lock_guard<std::mutex> lk(board().mu);
        revents = f->dev->poll(*f, *h, ph);
    } else if (ph != nullptr) {
        fuse_pollhandle_destroy(ph);
    }
    fuse_reply_poll(req, revents);
}

void bs_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    struct Entry {
        std::string name;
        fuse_ino_t ino;
        bool dir;
    };
    std::vector<Entry> entries{{".", ino, true}, {"..", ino, true}};
    {
        std::lock_guard<std::mutex> lk(board().mu);
        File *f = live_file(ino);
        if (f == nullptr || f->kind != FileKind::Dir) {
            fuse_reply_err(req, f == nullptr ? ENOENT : ENOTDIR);
            return;
        }
        for (fuse_ino_t c : f->children)
            if (board().present(c)) {
                const File &cf = *board().file(c);
                entries.push_back({cf.name, c, cf.kind == FileKind::Dir});
            }
    }
    std::string buf(size, '\0');
    size_t used = 0;
    for (size_t i = off < 0 ? 0 : static_cast<size_t>(off); i < entries.size(); i++) {
        struct stat st {};
        st.st_ino = entries[i].ino;
        st.st_mode = entries[i].dir ? S_IFDIR : S_IFREG;
        size_t need = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].name.c_str(), &st,
                                        static_cast<off_t>(i + 1));
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf.data(), used);
}

const fuse_lowlevel_ops OPS = [] {
    fuse_lowlevel_ops ops{};
    ops.init = bs_init;
    ops.lookup = bs_lookup;
    ops.forget = bs_forget;
    ops.forget_multi = bs_forget_multi;
    ops.getattr = bs_getattr;
    ops.setattr = bs_setattr;
    ops.open = bs_open;
    ops.release = bs_release;
    ops.flush = bs_flush;
    ops.read = bs_read;
    ops.write = bs_write;
    ops.ioctl = bs_ioctl;
    ops.poll = bs_poll;
    ops.readdir = bs_readdir;
    return ops;
}();

// libfuse's handler of these only marks the session ended; the loop notices on its own thread,
// whose wait the signal interrupts, or on a worker once a request comes (the workers block them).
// Taken by any other thread (the control socket's, the scheduler's), the mark waits for a request
// that may never come, and the daemon does not end.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
    return set;
}

void inval_thread() {
    std::unique_lock<std::mutex> lk(ctx.inval_mu);
    while (true) {
        ctx.inval_cv.wait(lk, [] { return ctx.inval_stop || !ctx.inval.empty(); });
        if (ctx.inval_stop) return;
        auto [parent, name] = std::move(ctx.inval.front());
        ctx.inval.pop_front();
        lk.unlock();
        fuse_lowlevel_notify_inval_entry(ctx.se, parent, name.c_str(), name.size());
        lk.lock();
    }
}

}  // namespace

fuse_session *fs_mount(Board &b, const char *dir, bool allow_other) {
    ctx.board = &b;
    ctx.mountpoint = dir;
    ctx.uid = getuid();
    ctx.gid = getgid();
    clock_gettime(CLOCK_REALTIME, &ctx.started);
    std::string opts = "fsname=boxsim,subtype=boxsim,default_permissions";
    if (allow_other) opts += ",allow_other";
    char arg0[] = "boxsim", arg1[] = "-o";
    std::vector<char> optbuf(opts.begin(), opts.end());
    optbuf.push_back('\0');
    char *argv[] = {arg0, arg1, optbuf.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse_session *se = fuse_session_new(&args, &OPS, sizeof(OPS), nullptr);
    fuse_opt_free_args(&args);
    if (se == nullptr) return nullptr;
    if (fuse_session_mount(se, dir) != 0) {
        fuse_session_destroy(se);
        return nullptr;
    }
    ctx.se = se;
    b.on_remove = [](fuse_ino_t parent, const std::string &name) {
        {
            std::lock_guard<std::mutex> lk(ctx.inval_mu);
            ctx.inval.emplace_back(parent, name);
        }
        ctx.inval_cv.notify_one();
    };
    return se;
}

void fs_block_stop_signals() {
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int fs_run(fuse_session *se) {
    fs_block_stop_signals();
    std::thread inval(inval_thread);
    fuse_set_signal_handlers(se);
    // One that came while they were blocked is taken here, now that the handler is in place.
    sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    fuse_loop_config *cfg = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(cfg, 1);
    fuse_loop_cfg_set_max_threads(cfg, 64);
    fuse_loop_cfg_set_idle_threads(cfg, 16);
    int rc = fuse_session_loop_mt(se, cfg);
    fuse_loop_cfg_destroy(cfg);
    fuse_remove_signal_handlers(se);
    {
        std::lock_guard<std::mutex> lk(ctx.inval_mu);
        ctx.inval_stop = true;
    }
    ctx.inval_cv.notify_all();
    inval.join();
    return rc;
}

void fs_unmount(fuse_session *se) {
    fuse_session_unmount(se);
    fuse_session_destroy(se);
}

}  // namespace boxsim
