#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The HTTP side a box uses beside its frame link (configuration fetch, clip upload) and /metrics.
// Runs in libmicrohttpd's own thread: the hooks must be safe to call from there.

struct http_settings_t {
    std::string address = "0.0.0.0";
    int port = 8088;
    std::string clips_dir;
    size_t clip_max_bytes = 64u << 20;
    int clip_max_count = 20;  // per device; the oldest go first
};

struct http_hooks_t {
    // Devices logged in from this address (a request is served only for one of them).
    std::function<std::vector<std::string>(const std::string &address)> devices_at;
    // The configuration answer's body for a device, or empty when there is none.
    std::function<std::string(const std::string &device)> config_for;
    // A clip stored at path.
    std::function<void(const std::string &device, const std::string &name, const std::string &path,
                       size_t size)>
        clip_stored;
};

// The server of one process: started once, stopped at the end.
bool http_start(const http_settings_t &s, const http_hooks_t &hooks, std::string &why);
void http_stop();

// Removes the oldest files of a folder beyond keep (by modification time, then name).
void prune_folder(const std::string &dir, int keep);
