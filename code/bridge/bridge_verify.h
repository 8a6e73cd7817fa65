#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The slow password hashes of first logins, off the bridge's loop: a fleet logging in at once
// is answered as fast as the cores allow, and the loop keeps serving the boxes already in.

struct verify_job_t {
    int fd;              // the connection...
    uint64_t serial;     // ...and which one it was (descriptors are reused)
    std::string source;  // its address: each address has its share of the workers
    std::string device;
    std::string hash, password;
    bool ok = false;
};

// Jobs waiting, in all and per address: an address with a burst of logins waits behind its own
// jobs only, the others are taken in turn. An address's share is wide enough for a carrier's
// NAT with a fleet behind it logging in at once, and bounds what one address can queue.
constexpr size_t VERIFY_QUEUE_MAX = 4096;
constexpr size_t VERIFY_PER_SOURCE_MAX = 256;

class verify_pool {
   public:
    // threads workers; each finished job is announced by a write to wake_fd (an eventfd).
    verify_pool(int threads, int wake_fd);
    ~verify_pool();
    verify_pool(const verify_pool &) = delete;
    verify_pool &operator=(const verify_pool &) = delete;
    // false when the queue or the address's share of it is full (the job is not taken).
    bool submit(verify_job_t job);
    // The finished jobs since the last call.
    std::vector<verify_job_t> take();

   private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, std::deque<verify_job_t>> todo_;  // by source
    std::deque<std::string> turn_;                          // sources with jobs, in turn
    size_t waiting_ = 0;
    std::vector<verify_job_t> done_;
    bool stop_ = false;
    int wake_fd_;
    std::vector<std::thread> threads_;
    void work();
};
