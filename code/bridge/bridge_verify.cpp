// Password hashes verified by a few worker threads.
#include "bridge_verify.h"

#include <unistd.h>

#include "bridge_creds.h"

verify_pool::verify_pool(int threads, int wake_fd) : wake_fd_(wake_fd) {
    for (int i = 0; i < threads; i++) threads_.emplace_back([this] { work(); });
}

verify_pool::~verify_pool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    for (std::thread &t : threads_) t.join();
}

void verify_pool::submit(verify_job_t job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        todo_.push_back(std::move(job));
    }
    cv_.notify_one();
}

std::vector<verify_job_t> verify_pool::take() {
    std::vector<verify_job_t> out;
    std::lock_guard<std::mutex> lock(mutex_);
    out.swap(done_);
    return out;
}

void verify_pool::work() {
    for (;;) {
        verify_job_t job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait(lock, [this] { return stop_ || !todo_.empty(); });
            if (stop_) return;
            job = std::move(todo_.front());
            todo_.pop_front();
        }
        job.ok = credentials::verify_hash(job.hash, job.password);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_.push_back(std::move(job));
        }
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) continue;
    }
}
