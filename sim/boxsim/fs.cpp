#include "fs.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace boxsim {

namespace {

constexpr double TIMEOUT = 3600.0;  // entries and attributes change only by export/unexport
constexpr int WD_MAX_TIMEOUT = 128;
constexpr unsigned long I2C_RETRIES_REQ = 0x0701;
constexpr unsigned long I2C_TIMEOUT_REQ = 0x0702;
constexpr unsigned long I2C_SLAVE_REQ = 0x0703;
constexpr unsigned long I2C_TENBIT_REQ = 0x0704;
constexpr unsigned long I2C_SLAVE_FORCE_REQ = 0x0706;
constexpr unsigned long I2C_PEC_REQ = 0x0708;
constexpr int OLED_ADDR = 0x3C;

struct Context {
    Board *board = nullptr;
    fuse_session *se = nullptr;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec started{};

    // Directory entries to drop from the kernel's cache (lines unexported), handed to
    // a thread of their own: the notification must not run inside a request.
    std::mutex inval_mu;
    std::condition_variable inval_cv;
    std::deque<int> inval_pins;
    bool inval_stop = false;
};
Context ctx;

Board &board() {
    return *ctx.board;
}

bool is_dir(Kind k) {
    return k == Kind::Dir || k == Kind::GpioDir;
}

bool is_attr(Kind k) {
    switch (k) {
        case Kind::GpioExport:
        case Kind::GpioUnexport:
        case Kind::GpioDirection:
        case Kind::GpioValue:
        case Kind::LedBrightness:
        case Kind::LedMaxBrightness:
        case Kind::AdcRaw:
        case Kind::AdcScale:
            return true;
        default:
            return false;
    }
}

void fill_attr(fuse_ino_t ino, const Node &n, struct stat &st) {
    memset(&st, 0, sizeof(st));
    st.st_ino = ino;
    st.st_mode = (is_dir(n.kind) ? S_IFDIR : S_IFREG) | n.mode;
    st.st_nlink = is_dir(n.kind) ? 2 : 1;
    st.st_uid = ctx.uid;
    st.st_gid = ctx.gid;
    st.st_size = is_attr(n.kind) ? 4096 : 0;
    st.st_blksize = 4096;
    st.st_atim = st.st_mtim = st.st_ctim = ctx.started;
}

// Node of `ino` if it exists now; the caller holds the board lock.
const Node *live_node(fuse_ino_t ino, Node &scratch) {
    const Node *n = Board::node(ino, scratch);
    return n != nullptr && board().node_exists(ino) ? n : nullptr;
}

Handle *handle_of(fuse_file_info *fi) {
    return reinterpret_cast<Handle *>(fi->fh);
}

void bs_init(void *, fuse_conn_info *conn) {
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
}

void bs_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    fuse_ino_t ino = Board::child(parent, name);
    fuse_entry_param e{};
    {
        std::lock_guard<std::mutex> lk(board().mu);
        Node scratch;
        const Node *n = ino != 0 && board().node_exists(parent) ? live_node(ino, scratch) : nullptr;
        if (n == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fill_attr(ino, *n, e.attr);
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
        Node scratch;
        const Node *n = live_node(ino, scratch);
        if (n == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        fill_attr(ino, *n, st);
    }
    fuse_reply_attr(req, &st, TIMEOUT);
}

// Truncation (a shell redirection) and other attribute changes are accepted and ignored.
void bs_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) {
    bs_getattr(req, ino, fi);
}

void bs_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Board &b = board();
    Handle *h = nullptr;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        Node scratch;
        const Node *n = live_node(ino, scratch);
        if (n == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        if (is_dir(n->kind)) {
            fuse_reply_err(req, EISDIR);
            return;
        }
        int acc = fi->flags & O_ACCMODE;
        bool rd = acc != O_WRONLY, wr = acc != O_RDONLY;
        int err = b.take_fault(ino, FAULT_OPEN);
        if (err == 0 && ((rd && !(n->mode & 0444)) || (wr && !(n->mode & 0222)))) err = EACCES;
        if (err == 0 && n->kind == Kind::Watchdog && b.wd.open) err = EBUSY;
        if (err != 0) {
            fuse_reply_err(req, err);
            return;
        }
        switch (n->kind) {
            case Kind::Watchdog: {
                Stamp now = stamp_now();
                b.wd.open = 1;
                b.wd.allow_release = false;
                if (!b.wd.armed) {
                    b.wd.armed = true;
                    b.wd.armed_at = now.mono;
                    b.wd.last_feed = now.mono;
                    b.wd.last_feed_wall = now.wall;
                } else {
                    b.wd_ping(now);
                }
                h = new Handle{Kind::Watchdog};
                fi->nonseekable = 1;
                break;
            }
            case Kind::I2c:
                h = new Handle{Kind::I2c};
                break;
            case Kind::Event:
                h = new Handle{Kind::Event};
                h->client = new EventClient;
                b.event_clients.push_back(h->client);
                fi->nonseekable = 1;
                break;
            default:
                h = new Handle{n->kind};
                break;
        }
        b.stats[ino].opens++;
        b.stats[ino].open_now++;
    }
    fi->fh = reinterpret_cast<uint64_t>(h);
    fi->direct_io = 1;
    fi->noflush = 0;  // the close is accounted at flush, which close() waits for; release comes later
    fuse_reply_open(req, fi);
}

// Caller holds b.mu. Runs once per open, at the first flush or else at release.
void handle_close(Board &b, fuse_ino_t ino, Handle &h) {
    if (h.closed) return;
    h.closed = true;
    b.stats[ino].open_now--;
    if (h.kind == Kind::Watchdog) {
        b.wd.open = 0;
        if (b.wd.allow_release) b.wd.armed = false;  // magic close; otherwise it keeps counting
        b.wd.allow_release = false;
    }
}

void bs_flush(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Board &b = board();
    if (Handle *h = handle_of(fi)) {
        std::lock_guard<std::mutex> lk(b.mu);
        handle_close(b, ino, *h);
    }
    fuse_reply_err(req, 0);
}

void bs_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    Board &b = board();
    Handle *h = handle_of(fi);
    {
        std::lock_guard<std::mutex> lk(b.mu);
        if (h != nullptr) handle_close(b, ino, *h);
        if (h != nullptr && h->client != nullptr) {
            b.event_clients.remove(h->client);
            for (auto &[preq, size] : h->client->pending) fuse_reply_err(preq, EBADF);
            if (h->client->ph != nullptr) fuse_pollhandle_destroy(h->client->ph);
            delete h->client;
        }
    }
    delete h;
    fuse_reply_err(req, 0);
}

void event_interrupted(fuse_req_t req, void *) {
    std::lock_guard<std::mutex> lk(board().mu);
    board().end_pending_read(req);
}

void bs_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *fi) {
    Board &b = board();
    Node scratch;
    const Node *n = Board::node(ino, scratch);
    if (n == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (is_attr(n->kind)) {
        char text[64];
        size_t len;
        {
            std::lock_guard<std::mutex> lk(b.mu);
            if (!b.node_exists(ino)) {
                fuse_reply_err(req, ENODEV);
                return;
            }
            b.stats[ino].reads++;
            if (int err = b.take_fault(ino, FAULT_READ)) {
                fuse_reply_err(req, err);
                return;
            }
            len = b.attr_text(*n, text, sizeof(text), off == 0);
        }
        size_t from = off < 0 ? 0 : std::min(static_cast<size_t>(off), len);
        fuse_reply_buf(req, text + from, std::min(size, len - from));
        return;
    }
    switch (n->kind) {
        case Kind::Dht11: {
            std::array<uint8_t, 6> rec;
            {
                std::lock_guard<std::mutex> lk(b.mu);
                b.stats[ino].reads++;
                if (int err = b.take_fault(ino, FAULT_READ)) {
                    b.dht11_failures++;
                    fuse_reply_err(req, err);
                    return;
                }
                b.dht11_reads++;
                rec = b.dht11;
            }
            fuse_reply_buf(req, reinterpret_cast<const char *>(rec.data()), std::min(size, rec.size()));
            return;
        }
        case Kind::Event: {
            if (size < sizeof(InputEvent)) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            // Registered before taking the board lock: the callback takes it.
            fuse_req_interrupt_func(req, event_interrupted, nullptr);
            std::lock_guard<std::mutex> lk(b.mu);
            EventClient &c = *handle_of(fi)->client;
            b.stats[ino].reads++;
            if (int err = b.take_fault(ino, FAULT_READ)) {
                fuse_reply_err(req, err);
            } else if (!c.queue.empty()) {
                std::string data = b.take_events(c, size);
                fuse_reply_buf(req, data.data(), data.size());
            } else if (fi->flags & O_NONBLOCK) {
                fuse_reply_err(req, EAGAIN);
            } else if (fuse_req_interrupted(req)) {
                fuse_reply_err(req, EINTR);
            } else {
                c.pending.emplace_back(req, size);  // answered when events arrive
            }
            return;
        }
        case Kind::I2c: {
            std::string data;
            {
                std::lock_guard<std::mutex> lk(b.mu);
                b.stats[ino].reads++;
                int err = b.take_fault(ino, FAULT_READ);
                if (err == 0 && handle_of(fi)->i2c_addr != OLED_ADDR) err = ENXIO;
                if (err != 0) {
                    fuse_reply_err(req, err);
                    return;
                }
                data.assign(size, static_cast<char>(b.oled.status()));
            }
            fuse_reply_buf(req, data.data(), data.size());
            return;
        }
        default:
            fuse_reply_err(req, EINVAL);
            return;
    }
}

void bs_write(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t, fuse_file_info *fi) {
    Board &b = board();
    Node scratch;
    const Node *n = Board::node(ino, scratch);
    if (n == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    int err = 0;
    {
        std::lock_guard<std::mutex> lk(b.mu);
        b.stats[ino].writes++;
        err = b.node_exists(ino) ? b.take_fault(ino, FAULT_WRITE) : ENODEV;
        if (err == 0 && is_attr(n->kind)) {
            err = b.attr_write(*n, std::string_view(buf, size));
        } else if (err == 0 && n->kind == Kind::Watchdog) {
            if (size > 0) {
                Stamp now = stamp_now();
                b.wd.allow_release = memchr(buf, 'V', size) != nullptr;
                b.wd.writes++;
                b.wd.feeds.push(now.mono);
                b.wd_ping(now);
            }
        } else if (err == 0 && n->kind == Kind::I2c) {
            int addr = handle_of(fi)->i2c_addr;
            if (addr != OLED_ADDR) err = ENXIO;  // nobody acknowledges the address
            if (err == 0) b.oled.transfer(reinterpret_cast<const uint8_t *>(buf), size);
            b.i2c_log.push({++b.seq, stamp_now(), addr, std::string(buf, size), err});
        } else if (err == 0) {
            err = EINVAL;
        }
    }
    if (err != 0)
        fuse_reply_err(req, err);
    else
        fuse_reply_write(req, size);
}

template <class T>
void reply_value(fuse_req_t req, const T &v) {
    fuse_reply_ioctl(req, 0, &v, sizeof(v));
}

void watchdog_ioctl(fuse_req_t req, unsigned int cmd, const void *in, size_t in_size) {
    Board &b = board();
    WatchdogState &wd = b.wd;
    Stamp now = stamp_now();
    int arg = 0;
    if (in != nullptr && in_size >= sizeof(int)) memcpy(&arg, in, sizeof(int));
    switch (cmd) {
        case WDIOC_GETSUPPORT: {
            watchdog_info info{};
            info.options = WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING;
            info.firmware_version = 0;
            snprintf(reinterpret_cast<char *>(info.identity), sizeof(info.identity), "Board Watchdog");
            wd.support_queries++;
            reply_value(req, info);
            return;
        }
        case WDIOC_GETSTATUS:
        case WDIOC_GETBOOTSTATUS:
            reply_value(req, 0);
            return;
        case WDIOC_SETTIMEOUT:
            if (arg < 1 || arg > WD_MAX_TIMEOUT) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            wd.timeout = arg;
            wd.timeout_sets.push({now.mono, arg});
            b.wd_ping(now);  // a new time-out restarts the count
            reply_value(req, wd.timeout);
            return;
        case WDIOC_GETTIMEOUT:
            reply_value(req, wd.timeout);
            return;
        case WDIOC_GETTIMELEFT: {
            double left = wd.last_feed + wd.timeout - now.mono;
            reply_value(req, left > 0 ? static_cast<int>(left) : 0);
            return;
        }
        case WDIOC_KEEPALIVE:
            wd.keepalives++;
            wd.feeds.push(now.mono);
            b.wd_ping(now);
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        case WDIOC_SETOPTIONS:
            if (arg & WDIOS_DISABLECARD) wd.armed = false;
            if (arg & WDIOS_ENABLECARD) {
                if (!wd.armed) wd.armed_at = now.mono;
                wd.armed = true;
                wd.last_feed = now.mono;
            }
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        default:
            fuse_reply_err(req, ENOTTY);
            return;
    }
}

void i2c_ioctl(fuse_req_t req, Handle &h, unsigned int cmd, void *arg) {
    Board &b = board();
    auto value = reinterpret_cast<uintptr_t>(arg);
    switch (cmd) {
        case I2C_SLAVE_REQ:
        case I2C_SLAVE_FORCE_REQ:
            if (value > 0x7F) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            h.i2c_addr = static_cast<int>(value);
            b.i2c_slave_calls++;
            b.i2c_last_addr = h.i2c_addr;
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        case I2C_TENBIT_REQ:
            if (value != 0) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        case I2C_RETRIES_REQ:
        case I2C_TIMEOUT_REQ:
        case I2C_PEC_REQ:
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        default:
            fuse_reply_err(req, ENOTTY);
            return;
    }
}

// Nodes whose ioctls are counted and may be faulted; the others answer ENOTTY at once.
bool takes_ioctls(Kind k) {
    return k == Kind::Watchdog || k == Kind::I2c || k == Kind::Event;
}

void bs_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_file_info *fi, unsigned flags,
              const void *in, size_t in_size, size_t) {
    Board &b = board();
    Handle *h = handle_of(fi);
    if ((flags & FUSE_IOCTL_DIR) || h == nullptr || !takes_ioctls(h->kind)) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    std::lock_guard<std::mutex> lk(b.mu);
    b.stats[ino].ioctls++;
    if (int err = b.take_fault(ino, FAULT_IOCTL)) {
        fuse_reply_err(req, err);
        return;
    }
    if (h->kind == Kind::Watchdog)
        watchdog_ioctl(req, cmd, in, in_size);
    else if (h->kind == Kind::I2c)
        i2c_ioctl(req, *h, cmd, arg);
    else
        fuse_reply_err(req, ENOTTY);
}

void bs_poll(fuse_req_t req, fuse_ino_t, fuse_file_info *fi, fuse_pollhandle *ph) {
    Handle *h = handle_of(fi);
    if (h == nullptr || h->client == nullptr) {
        if (ph != nullptr) fuse_pollhandle_destroy(ph);
        fuse_reply_poll(req, POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM);
        return;
    }
    unsigned revents;
    {
        std::lock_guard<std::mutex> lk(board().mu);
        EventClient &c = *h->client;
        if (ph != nullptr) {
            if (c.ph != nullptr) fuse_pollhandle_destroy(c.ph);
            c.ph = ph;
        }
        revents = c.queue.empty() ? 0 : POLLIN | POLLRDNORM;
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
        Board &b = board();
        Node scratch;
        const Node *n = live_node(ino, scratch);
        if (n == nullptr || !is_dir(n->kind)) {
            fuse_reply_err(req, n == nullptr ? ENOENT : ENOTDIR);
            return;
        }
        if (n->kind == Kind::GpioDir) {
            entries.push_back({"direction", ino + GPIO_NODE_DIRECTION, false});
            entries.push_back({"value", ino + GPIO_NODE_VALUE, false});
        } else {
            for (fuse_ino_t c = 2; c < GPIO_BASE; c++) {
                const Node *cn = Board::node(c, scratch);
                if (cn != nullptr && cn->parent == ino && b.node_exists(c))
                    entries.push_back({cn->name, c, is_dir(cn->kind)});
            }
            if (ino == INO_GPIO)
                for (int pin = 0; pin < GPIO_LINES; pin++)
                    if (b.gpio[pin].exported)
                        entries.push_back({"gpio" + std::to_string(pin), gpio_ino(pin, GPIO_NODE_DIR), true});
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

void inval_thread() {
    std::unique_lock<std::mutex> lk(ctx.inval_mu);
    while (true) {
        ctx.inval_cv.wait(lk, [] { return ctx.inval_stop || !ctx.inval_pins.empty(); });
        if (ctx.inval_stop) return;
        int pin = ctx.inval_pins.front();
        ctx.inval_pins.pop_front();
        lk.unlock();
        std::string name = "gpio" + std::to_string(pin);
        fuse_lowlevel_notify_inval_entry(ctx.se, INO_GPIO, name.c_str(), name.size());
        lk.lock();
    }
}

}  // namespace

fuse_session *fs_mount(Board &b, const char *dir, bool allow_other) {
    ctx.board = &b;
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
    b.on_unexport = [](int pin) {
        {
            std::lock_guard<std::mutex> lk(ctx.inval_mu);
            ctx.inval_pins.push_back(pin);
        }
        ctx.inval_cv.notify_one();
    };
    return se;
}

int fs_run(fuse_session *se) {
    std::thread inval(inval_thread);
    fuse_set_signal_handlers(se);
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
