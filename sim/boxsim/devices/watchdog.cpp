/*
 * Simulates a watchdog device node without running any timer: each ping stores a time stamp, and
 * whether the time-out has passed is worked out by comparing stamps when the next ping arrives or
 * the state is asked for. Opening arms it, while writes and ioctls feed or reconfigure it through
 * one shared ping routine that also keeps the lateness statistics. An expiry is only recorded and
 * reported; nothing here resets the board. The file system calls the open, close, write and ioctl
 * handlers with the board lock held, so they change the members without locking themselves.
 */
#include <linux/watchdog.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "board.h"

namespace boxsim {

namespace {

constexpr int WD_MAX_TIMEOUT = 128;
constexpr int WD_DEFAULT_TIMEOUT = 30;

template <class T>
void reply_value(fuse_req_t req, const T &v) {
    // The reply length is the size of T, so the argument's type decides how many bytes the caller
    // receives; a plain 0 goes out as an int.
    fuse_reply_ioctl(req, 0, &v, sizeof(v));
}

// The hardware watchdog as the kernel's watchdog core shows it: one open description at a time,
// armed by the first open, fed by keep-alive ioctls and writes, stopped only when the last close
// of the description follows a written 'V' (any other last close pings it once).
class Watchdog : public Device {
   public:
    explicit Watchdog(Board &b) : Device(b) { b.add("dev/watchdog0", FileKind::Node, 0600, this); }

    int open(File &, Handle &, fuse_file_info *fi) override {
        // Handlers return a positive errno, which the file system passes on as the error reply; 0
        // means success.
        if (open_) return EBUSY;
        open_ = 1;
        allow_release_ = false;
        if (!armed_) {  // an armed one keeps counting from its last ping
            Stamp now = stamp_now();
            armed_ = true;
            armed_at_ = now.mono;
            last_feed_ = now.mono;
            last_feed_wall_ = now.wall;
        }
        fi->nonseekable = 1;
        return 0;
    }

    void close(File &, Handle &) override {
        open_ = 0;
        if (allow_release_)
            armed_ = false;  // magic close
        else if (armed_)
            ping(stamp_now());  // it keeps counting from here
        // A release permission is good for one close only, so the next session has to write its
        // own 'V'.
        allow_release_ = false;
    }

    // The 'V' may stand anywhere in the buffer, but only the latest non-empty write counts: "V"
    // followed by "x" leaves the watchdog armed at close. An empty write neither feeds it nor
    // changes the permission.
    int write(File &, Handle &, const char *buf, size_t size) override {
        if (size > 0) {
            Stamp now = stamp_now();
            allow_release_ = memchr(buf, 'V', size) != nullptr;
            writes_++;
            feeds_.push(now.mono);
            ping(now);
        }
        return 0;
    }

    bool takes_ioctls() const override { return true; }
    void ioctl(fuse_req_t req, File &, Handle &, unsigned cmd, void *, const void *in,
               size_t in_size) override;

    std::vector<CtlOp> ops() override {
        return {{"watchdog", [this](CtlCall &c) { state(c.out); },
                 "-> open, armed, count (keep-alive ioctls + writes), timeout, timeout_sets, last_feed_age, "
                 "expired, expiries, max_gap, feeds"}};
    }

    void report(cJSON *out) override { state(add_obj(out, "watchdog")); }

   private:
    // Strictly greater: a gap exactly as long as the time-out has not expired yet.
    bool expired(double now) const { return armed_ && now - last_feed_ > timeout_; }
    void ping(const Stamp &now);
    void state(cJSON *out);

    int open_ = 0;
    bool armed_ = false;
    bool allow_release_ = false;  // magic 'V' seen in the last write
    int timeout_ = WD_DEFAULT_TIMEOUT;
    uint64_t keepalives_ = 0;  // WDIOC_KEEPALIVE requests
    uint64_t writes_ = 0;      // writes (each one a keep-alive)
    uint64_t support_queries_ = 0;
    double last_feed_ = 0;  // monotonic time of the last ping (open, keep-alive, write, time-out set)
    double last_feed_wall_ = 0;
    double armed_at_ = 0;
    double max_gap_ = 0;     // longest time between two pings while armed
    uint64_t expiries_ = 0;  // pings that came later than the time-out
    Ring<double> feeds_{1024};
    Ring<std::pair<double, int>> timeout_sets_{256};
};

// The gap has to be measured before the stamps are overwritten. While disarmed, only the stamps
// move, so idle time never enters the statistics.
void Watchdog::ping(const Stamp &now) {
    if (armed_) {
        double gap = now.mono - last_feed_;
        if (gap > max_gap_) max_gap_ = gap;
        // With a time-out of 30, pings at 100.0 and 131.5 leave a gap of 31.5 and add one expiry;
        // a gap of 300 would also add just one.
        if (gap > timeout_) expiries_++;
    }
    last_feed_ = now.mono;
    last_feed_wall_ = now.wall;
}

void Watchdog::ioctl(fuse_req_t req, File &, Handle &, unsigned cmd, void *, const void *in, size_t in_size) {
    Stamp now = stamp_now();
    int arg = 0;
    // Missing or short input leaves arg at 0, which the time-out range check rejects and which
    // sets no option bits.
    if (in != nullptr && in_size >= sizeof(int)) memcpy(&arg, in, sizeof(int));
    switch (cmd) {
        case WDIOC_GETSUPPORT: {
            watchdog_info info{};
            // As the board's i.MX watchdog driver (imx2_wdt) answers.
            info.options = WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING | WDIOF_PRETIMEOUT;
            info.firmware_version = 0;
            snprintf(reinterpret_cast<char *>(info.identity), sizeof(info.identity), "imx2+ watchdog");
            support_queries_++;
            reply_value(req, info);
            return;
        }
        case WDIOC_GETSTATUS:
        case WDIOC_GETBOOTSTATUS:
            reply_value(req, 0);
            return;
        case WDIOC_SETTIMEOUT:
            // Both ends, 1 and 128, are accepted; a refused value leaves the time-out and the
            // running count untouched.
            if (arg < 1 || arg > WD_MAX_TIMEOUT) {
                fuse_reply_err(req, EINVAL);
                return;
            }
            timeout_ = arg;
            timeout_sets_.push({now.mono, arg});
            ping(now);  // a new time-out restarts the count
            reply_value(req, timeout_);
            return;
        case WDIOC_GETTIMEOUT:
            reply_value(req, timeout_);
            return;
        case WDIOC_GETTIMELEFT: {
            // Fractions are cut off and overdue gives 0: last fed at 100.0 with a time-out of 30,
            // a query at 112.4 has 17.6 left and answers 17.
            double left = last_feed_ + timeout_ - now.mono;
            reply_value(req, left > 0 ? static_cast<int>(left) : 0);
            return;
        }
        case WDIOC_KEEPALIVE:
            keepalives_++;
            feeds_.push(now.mono);
            ping(now);
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        case WDIOC_SETOPTIONS:
            // Disable is handled before enable, so a request carrying both bits ends up armed.
            if (arg & WDIOS_DISABLECARD) armed_ = false;
            if (arg & WDIOS_ENABLECARD) {
                if (!armed_) armed_at_ = now.mono;
                armed_ = true;
                last_feed_ = now.mono;
            }
            fuse_reply_ioctl(req, 0, nullptr, 0);
            return;
        default:
            fuse_reply_err(req, ENOTTY);
            return;
    }
}

void Watchdog::state(cJSON *out) {
    double now = mono_now();
    add_bool(out, "open", open_ != 0);
    add_bool(out, "armed", armed_);
    add_num(out, "count", static_cast<double>(keepalives_ + writes_));
    add_num(out, "keepalives", static_cast<double>(keepalives_));
    add_num(out, "writes", static_cast<double>(writes_));
    add_num(out, "timeout", timeout_);
    add_bool(out, "timeout_set", !timeout_sets_.items().empty());
    cJSON *sets = add_arr(out, "timeout_sets");
    for (auto &[mono, v] : timeout_sets_.items()) {
        cJSON *e = cJSON_CreateObject();
        add_num(e, "mono", mono);
        add_num(e, "value", v);
        cJSON_AddItemToArray(sets, e);
    }
    add_num(out, "support_queries", static_cast<double>(support_queries_));
    // A zero stamp on a disarmed watchdog means it was never pinged, so the age is null; after a
    // magic close the last stamp is still reported.
    if (armed_ || last_feed_ > 0) {
        add_num(out, "last_feed_mono", last_feed_);
        add_num(out, "last_feed_t", last_feed_wall_);
        add_num(out, "last_feed_age", now - last_feed_);
    } else {
        cJSON_AddItemToObject(out, "last_feed_age", cJSON_CreateNull());
    }
    add_bool(out, "expired", expired(now));
    // An overdue gap still running is not in expiries_ until a ping ends it, so it is added here:
    // with 2 recorded and a third under way this reports 3, and still 3 after the late ping.
    add_num(out, "expiries", static_cast<double>(expiries_ + (expired(now) ? 1 : 0)));
    // The unfinished gap competes with the recorded maximum too, so a feeder that has stopped
    // shows up without another ping.
    add_num(out, "max_gap", std::max(max_gap_, armed_ ? now - last_feed_ : 0.0));
    cJSON *feeds = add_arr(out, "feeds");
    for (double f : feeds_.items()) cJSON_AddItemToArray(feeds, cJSON_CreateNumber(f));
}

}  // namespace

// The constructor registers the node with its own address, so the returned object must outlive any
// use of that node.
std::unique_ptr<Device> make_watchdog(Board &b) {
    return std::make_unique<Watchdog>(b);
}

}  // namespace boxsim
