// Configuration fetch, clip upload and /metrics over libmicrohttpd.
#include "bridge_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include "bridge_creds.h"
#include "bridge_ops.h"
#include "bridge_proto.h"

namespace {

// Serves boxes their configuration, takes their clip uploads and answers metrics from one embedded
// HTTP daemon, trusting a box by the address it is logged in from, which the hooks report. A
// connection passes on_accept, is registered by on_connection, and its requests run through
// on_request until on_completed frees the upload state. Upload data goes from the form parser into
// a hidden temporary file, which finish_upload links to its final name. A separate reaper thread
// cuts connections past their deadline, so the connection records are shared under server_t's
// mutex. http_start must succeed before requests arrive, and http_stop ends the reaper before the
// daemon.
constexpr std::string_view CONFIG_PATH = "/v1/configdv/getconfig/";
constexpr std::string_view UPLOAD_PATH = "/v1/upload";
constexpr std::string_view METRICS_PATH = "/metrics";
using steady = std::chrono::steady_clock;
constexpr unsigned CONNECTION_LIMIT = 512;
// Addresses where no box is logged in share what is left after this reserve; each address has
// PER_SOURCE connections, and two more for every box logged in from it (a site's NAT).
constexpr unsigned BOX_RESERVE = 128;
constexpr unsigned PER_SOURCE = 8;
constexpr unsigned PER_BOX = 2;
// Bounds idle time only: a client that sends a little every few seconds never reaches it, which is
// why the whole request has a deadline as well.
constexpr unsigned CONNECTION_TIMEOUT_SEC = 15;
// A whole request, from its connection or the previous request's end; a clip upload of a box
// logged in from the address has longer (a 4G uplink).
constexpr auto REQUEST_DEADLINE = std::chrono::seconds(20);
constexpr auto UPLOAD_DEADLINE = std::chrono::seconds(600);
constexpr auto REAPER_PERIOD = std::chrono::milliseconds(250);
// Working memory of the form parser, 65536 bytes. A clip is larger than this as a rule of no
// consequence: its data reaches on_post_data in pieces.
constexpr size_t POST_BUFFER = 64 * 1024;

// One connection, for the bounds and the deadline.
struct conn_t {
    // Owned by the library: the reaper may shut it down but must not close it. -1 when the library
    // gave none.
    int fd;
    std::string address;
    steady::time_point deadline;
};

// State behind every library callback, which receive it as their cls pointer, so it must stay at
// one address and outlive the daemon. The mutex guards conns, the deadlines inside them,
// per_address and stopping; s and hooks are set before the daemon starts and only read after.
struct server_t {
    http_settings_t s;
    http_hooks_t hooks;
    // The connections, shared with the reaper thread.
    std::mutex mutex;
    std::set<conn_t *> conns;
    // Open connections by address, in step with conns; an address whose count falls to zero is
    // removed, so the map does not grow with past visitors.
    std::map<std::string, unsigned> per_address;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::thread reaper;
};

// The port is left out, so all connections of one host share one key. A null address or another
// family gives an empty string.
std::string address_text(const sockaddr *sa) {
    char buf[INET6_ADDRSTRLEN] = "";
    if (sa == nullptr) return "";
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf, sizeof buf);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf, sizeof buf);
    return buf;
}

// One upload in progress.
struct upload_t {
    server_t *srv = nullptr;
    MHD_PostProcessor *pp = nullptr;
    std::string address, device, name, dir, tmp;
    int fd = -1;
    size_t size = 0;
    std::string error;
    bool is_upload = false;

    // Runs for finished, refused and broken-off uploads alike. A non-empty tmp means the temporary
    // file still has to go; finish_upload clears it after storing the clip, and sets fd to -1 once
    // closed so that it is not closed twice.
    ~upload_t() {
        if (pp != nullptr) MHD_destroy_post_processor(pp);
        if (fd >= 0) close(fd);
        if (!tmp.empty()) unlink(tmp.c_str());
    }
};

std::string client_address(MHD_Connection *c) {
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    return ci == nullptr ? "" : address_text(ci->client_addr);
}

// The record on_connection stored as the socket context, or null if there is none.
conn_t *conn_of(MHD_Connection *c) {
    const MHD_ConnectionInfo *ci = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return ci != nullptr ? static_cast<conn_t *>(ci->socket_context) : nullptr;
}

// Takes the mutex because the reaper reads deadlines on its own thread; callers must not hold it
// already.
void set_deadline(server_t *srv, MHD_Connection *c, steady::duration d) {
    std::lock_guard<std::mutex> lock(srv->mutex);
    if (conn_t *k = conn_of(c)) k->deadline = steady::now() + d;
}

// Before a connection is taken: the address's share and the reserve for box addresses.
MHD_Result on_accept(void *cls, const sockaddr *sa, socklen_t) {
    auto *srv = static_cast<server_t *>(cls);
    const std::string address = address_text(sa);
    // Asked before the mutex is taken, so the hook never runs under this lock.
    const unsigned boxes = static_cast<unsigned>(srv->hooks.devices_at(address).size());
    std::lock_guard<std::mutex> lock(srv->mutex);
    const unsigned mine = srv->per_address[address];
    const unsigned total = static_cast<unsigned>(srv->conns.size());
    // With 3 boxes logged in, an address may hold 8 + 2 x 3 = 14 connections. One with no box may
    // hold 8, and only while fewer than 512 - 128 = 384 are open in total.
    const bool ok =
        mine < PER_SOURCE + PER_BOX * boxes && (boxes > 0 || total < CONNECTION_LIMIT - BOX_RESERVE);
    // The lookup above created a zero entry. Counting is left to on_connection, so the entry is
    // dropped whether or not the connection is accepted.
    if (mine == 0) srv->per_address.erase(address);
    if (ok) return MHD_YES;
    g_metrics.http_refused++;
    return MHD_NO;
}

// Called at the start and the end of a connection; the two must mirror each other, since a count
// left behind would use up the address's share for good.
void on_connection(void *cls, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode toe) {
    auto *srv = static_cast<server_t *>(cls);
    std::lock_guard<std::mutex> lock(srv->mutex);
    if (toe == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo *fi = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        auto *k = new conn_t{fi != nullptr ? fi->connect_fd : -1, client_address(c),
                             steady::now() + REQUEST_DEADLINE};
        srv->conns.insert(k);
        srv->per_address[k->address]++;
        *socket_context = k;
        return;
    }
    auto *k = static_cast<conn_t *>(*socket_context);
    if (k == nullptr) return;
    srv->conns.erase(k);
    if (--srv->per_address[k->address] == 0) srv->per_address.erase(k->address);
    delete k;
    *socket_context = nullptr;
}

// Cuts the connections past their deadline: the library sees them end and closes them itself
// (the descriptor stays its own; a connection is taken out of the set before it is closed).
void reap(server_t *srv) {
    std::unique_lock<std::mutex> lock(srv->mutex);
    while (!srv->stopping) {
        const steady::time_point now = steady::now();
        // The mutex is held for the whole pass, so on_connection cannot remove and free a record
        // while it is being looked at.
        for (conn_t *k : srv->conns) {
            if (k->fd < 0 || k->deadline > now) continue;
            shutdown(k->fd, SHUT_RDWR);
            // Keeps later passes from cutting and logging the same connection again while the
            // library gets round to closing it.
            k->deadline = steady::time_point::max();
            log_event("warn", "http_deadline", {{"source", k->address}});
        }
        // Releases the mutex while waiting, so the callbacks can proceed. A deadline is therefore
        // noticed up to about 250 ms late, while http_stop wakes the thread at once.
        srv->stop_cv.wait_for(lock, REAPER_PERIOD);
    }
}

MHD_Result reply(MHD_Connection *c, unsigned status, const std::string &body, const char *type) {
    // The library copies the body, because callers pass strings that are gone before the response
    // is sent.
    MHD_Response *r =
        MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (r == nullptr) return MHD_NO;
    MHD_add_response_header(r, "Content-Type", type);
    const MHD_Result ret = MHD_queue_response(c, status, r);
    // Drops only this function's reference; a queued response keeps its own until it has been
    // sent.
    MHD_destroy_response(r);
    return ret;
}

// The device a clip is for: the one its file name names, among the boxes logged in from the
// address (several may share it behind a NAT).
std::string clip_owner(server_t *srv, const std::string &address, const std::string &filename) {
    std::string best;
    // The longest match wins: if a file name matches both BOX1 and BOX12, the clip goes to BOX12,
    // whatever order the hook lists them in. No match gives an empty string.
    for (const std::string &d : srv->hooks.devices_at(address))
        if (d.size() > best.size() && clip_names_device(filename, d)) best = d;
    return best;
}

// Called by the form parser for each piece of a part. The first gcfile piece checks the name,
// finds the box and opens the file; later ones append. Errors are kept in up->error and MHD_YES is
// still returned, so the rest of the body is read and dropped and finish_upload can answer with
// the reason.
MHD_Result on_post_data(void *cls, MHD_ValueKind, const char *key, const char *filename, const char *,
                        const char *, const char *data, uint64_t, size_t size) {
    auto *up = static_cast<upload_t *>(cls);
    if (!up->error.empty() || key == nullptr || strcmp(key, "gcfile") != 0) return MHD_YES;
    if (up->fd < 0 && up->tmp.empty()) {
        const std::string name = filename != nullptr ? filename : "";
        if (!clip_name_ok(name)) {
            up->error = "bad file name";
            return MHD_YES;
        }
        up->name = name;
        up->device = clip_owner(up->srv, up->address, name);
        if (up->device.empty()) {
            up->error = "the clip names no box logged in from " + up->address;
            return MHD_YES;
        }
        up->dir = up->srv->s.clips_dir + "/" + up->device;
        // An existing folder is the normal case after a box's first clip.
        if (mkdir(up->dir.c_str(), 0750) != 0 && errno != EEXIST) {
            up->error = up->dir + ": " + strerror(errno);
            return MHD_YES;
        }
        // A name of its own: uploads of one name at once do not write into each other.
        std::string tmpl = up->dir + "/.upload-XXXXXX";
        up->fd = mkostemp(tmpl.data(), O_CLOEXEC);
        // mkostemp creates the file for its owner alone; this adds read access for the group,
        // independent of the umask.
        if (up->fd >= 0) fchmod(up->fd, 0640);
        up->tmp = tmpl;
        if (up->fd < 0) {
            up->error = up->tmp + ": " + strerror(errno);
            // No file was created, so the destructor must have nothing to unlink.
            up->tmp.clear();
            return MHD_YES;
        }
    }
    if (up->fd < 0) return MHD_YES;
    // Checked before writing, so the file never passes the limit. With a limit of 1000 and 900
    // stored, a piece of 100 fits and one of 101 is refused.
    if (up->size + size > up->srv->s.clip_max_bytes) {
        up->error = "clip over " + std::to_string(up->srv->s.clip_max_bytes) + " bytes";
        return MHD_YES;
    }
    if (size > 0 && write(up->fd, data, size) != static_cast<ssize_t>(size)) {
        up->error = std::string("write: ") + strerror(errno);
        return MHD_YES;
    }
    up->size += size;
    return MHD_YES;
}

// Called once the whole body is in. Every refusal, from the first check to the final link, ends in
// the same count, log line and 400 reply; the temporary file is then removed by upload_t's
// destructor.
MHD_Result finish_upload(server_t *srv, MHD_Connection *c, upload_t *up) {
    if (up->error.empty() && up->fd < 0) up->error = "no gcfile part";
    if (up->error.empty()) {
        // The data is flushed before the clip gets its final name, so a name in the folder does
        // not stand for data still unwritten.
        const bool synced = fsync(up->fd) == 0;
        const bool closed = close(up->fd) == 0;
        up->fd = -1;
        const std::string path = up->dir + "/" + up->name;
        // link, not rename: a stored clip is never replaced.
        if (!synced || !closed || link(up->tmp.c_str(), path.c_str()) != 0) {
            up->error = errno == EEXIST ? "a clip of that name is stored already"
                                        : std::string("store: ") + strerror(errno);
        } else {
            // Removes only the temporary name; the data stays under the one link has just made.
            unlink(up->tmp.c_str());
            up->tmp.clear();
            // Runs after the link, so the new clip counts towards the limit.
            prune_folder(up->dir, srv->s.clip_max_count);
            g_metrics.clips_stored++;
            log_event("info", "clip_stored",
                      {{"device", up->device}, {"name", up->name}, {"bytes", std::to_string(up->size)}});
            srv->hooks.clip_stored(up->device, up->name, path, up->size);
            return reply(c, MHD_HTTP_OK, "ok", "text/plain");
        }
    }
    g_metrics.clips_refused++;
    log_event("warn", "clip_refused",
              {{"source", up->address}, {"device", up->device}, {"reason", up->error}});
    return reply(c, MHD_HTTP_BAD_REQUEST, up->error, "text/plain");
}

// The library calls this several times for one upload: first with the headers, when *con_cls is
// null and the upload_t is made, then for each piece of the body, and last with size 0, when the
// reply is due. GET requests are answered on the first call.
MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method, const char *,
                      const char *upload_data, size_t *upload_data_size, void **con_cls) {
    auto *srv = static_cast<server_t *>(cls);
    const std::string_view path(url);
    const std::string address = client_address(c);
    auto *up = static_cast<upload_t *>(*con_cls);
    if (up != nullptr) {
        if (*upload_data_size != 0) {
            // Without a parser the data is dropped; setting the size to zero below tells the
            // library it was consumed.
            if (up->pp != nullptr) MHD_post_process(up->pp, upload_data, *upload_data_size);
            *upload_data_size = 0;
            return MHD_YES;
        }
        return finish_upload(srv, c, up);
    }
    if (strcmp(method, "GET") == 0 && path == METRICS_PATH)
        return reply(c, MHD_HTTP_OK, metrics_text(), "text/plain; version=0.0.4");
    // For /v1/configdv/getconfig/BOX1 the rest, BOX1, is the device. A path shorter than the
    // prefix just compares unequal.
    if (strcmp(method, "GET") == 0 && path.substr(0, CONFIG_PATH.size()) == CONFIG_PATH) {
        const std::string device(path.substr(CONFIG_PATH.size()));
        const std::vector<std::string> devs = srv->hooks.devices_at(address);
        // A configuration goes only to an address where that very device is logged in; another
        // box's login there is not enough.
        if (std::find(devs.begin(), devs.end(), device) == devs.end()) {
            log_event("warn", "config_refused", {{"device", device}, {"source", address}});
            return reply(c, MHD_HTTP_FORBIDDEN, "not logged in\n", "text/plain");
        }
        const std::string body = srv->hooks.config_for(device);
        if (body.empty()) return reply(c, MHD_HTTP_NOT_FOUND, "no configuration\n", "text/plain");
        log_event("info", "config_served", {{"device", device}, {"bytes", std::to_string(body.size())}});
        return reply(c, MHD_HTTP_OK, body, "application/json");
    }
    if (strcmp(method, "POST") == 0 && path == UPLOAD_PATH) {
        // Held by the unique_ptr until it is handed to *con_cls, after which on_completed deletes
        // it. The parser keeps the raw pointer, so the object must not move.
        auto fresh = std::make_unique<upload_t>();
        fresh->srv = srv;
        fresh->is_upload = true;
        fresh->address = address;
        // A refused upload is still read to its end to get its reply, but keeps the short request
        // deadline.
        if (srv->hooks.devices_at(address).empty())
            fresh->error = "no box logged in from " + address;
        else
            set_deadline(srv, c, UPLOAD_DEADLINE);
        fresh->pp = MHD_create_post_processor(c, POST_BUFFER, on_post_data, fresh.get());
        if (fresh->pp == nullptr && fresh->error.empty()) fresh->error = "not a multipart form";
        *con_cls = fresh.release();
        return MHD_YES;
    }
    return reply(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain");
}

struct running_t {
    MHD_Daemon *daemon = nullptr;
    std::unique_ptr<server_t> srv;
};
running_t g_running;

// Runs when a request ends, completed or not, so an upload broken off midway is cleaned up here
// too. For GET requests the pointer is null and the delete does nothing.
void on_completed(void *cls, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode) {
    delete static_cast<upload_t *>(*con_cls);
    *con_cls = nullptr;
    // The next request on the connection has as long as the first.
    set_deadline(static_cast<server_t *>(cls), c, REQUEST_DEADLINE);
}

}  // namespace

// Deletes the oldest regular files until keep are left; a folder that cannot be opened is left as
// it is.
void prune_folder(const std::string &dir, int keep) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    struct entry_t {
        time_t mtime;
        std::string name;
    };
    std::vector<entry_t> files;
    while (const dirent *e = readdir(d)) {
        // Skips the folder entries . and .. and also the .upload- files, so uploads in progress
        // are neither counted nor deleted.
        if (e->d_name[0] == '.') continue;
        struct stat st {};
        const std::string p = dir + "/" + e->d_name;
        if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back({st.st_mtime, e->d_name});
    }
    closedir(d);
    if (static_cast<int>(files.size()) <= keep) return;
    // Oldest first; files of the same second go by name, so the choice does not depend on
    // directory order.
    std::sort(files.begin(), files.end(), [](const entry_t &a, const entry_t &b) {
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.name < b.name;
    });
    // With 7 files and keep 5, i runs over 0 and 1. Adding keep to i avoids an unsigned
    // subtraction.
    for (size_t i = 0; i + static_cast<size_t>(keep) < files.size(); i++) {
        unlink((dir + "/" + files[i].name).c_str());
        log_event("info", "clip_pruned", {{"dir", dir}, {"name", files[i].name}});
    }
}

bool http_start(const http_settings_t &s, const http_hooks_t &hooks, std::string &why) {
    auto srv = std::make_unique<server_t>();
    srv->s = s;
    srv->hooks = hooks;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(s.port));
    if (inet_pton(AF_INET, s.address.c_str(), &sa.sin_addr) != 1) {
        why = "not an IPv4 address: " + s.address;
        return false;
    }
    // Every callback gets the same server_t. The port argument is 0 because the socket address
    // carries the port.
    MHD_Daemon *d = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ERROR_LOG, 0, on_accept, srv.get(),
        on_request, srv.get(), MHD_OPTION_SOCK_ADDR, &sa, MHD_OPTION_NOTIFY_COMPLETED, on_completed,
        srv.get(), MHD_OPTION_NOTIFY_CONNECTION, on_connection, srv.get(), MHD_OPTION_CONNECTION_LIMIT,
        CONNECTION_LIMIT, MHD_OPTION_CONNECTION_TIMEOUT, CONNECTION_TIMEOUT_SEC,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1, MHD_OPTION_END);
    if (d == nullptr) {
        why = "cannot listen on " + s.address + ":" + std::to_string(s.port);
        return false;
    }
    g_running.daemon = d;
    server_t *raw = srv.get();
    // Started only once the daemon runs, so the failure returns above leave no thread to join.
    // Moving the unique_ptr afterwards does not move the object, so raw stays valid.
    raw->reaper = std::thread([raw] { reap(raw); });
    g_running.srv = std::move(srv);
    return true;
}

// Does nothing when no server runs, so a second call is harmless.
void http_stop() {
    if (g_running.srv) {
        {
            std::lock_guard<std::mutex> lock(g_running.srv->mutex);
            // Set under the mutex, so the reaper either sees it before waiting or is already
            // waiting when the notify comes.
            g_running.srv->stopping = true;
        }
        g_running.srv->stop_cv.notify_all();
        g_running.srv->reaper.join();
    }
    // Stopping the daemon closes the remaining connections, whose callbacks still use server_t; it
    // is therefore freed only afterwards.
    if (g_running.daemon != nullptr) MHD_stop_daemon(g_running.daemon);
    g_running.daemon = nullptr;
    g_running.srv.reset();
}
