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

bool verify_pool::submit(verify_job_t job) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::deque<verify_job_t> &q = todo_[job.source];
        if (waiting_ >= VERIFY_QUEUE_MAX || q.size() >= VERIFY_PER_SOURCE_MAX) {
            if (q.empty()) todo_.erase(job.source);
            return false;
        }
        if (q.empty()) turn_.push_back(job.source);
        q.push_back(std::move(job));
        waiting_++;
    }
    cv_.notify_one();
    return true;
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
            cv_.wait(lock, [this] { return stop_ || !turn_.empty(); });
            if (stop_) return;
            const std::string source = std::move(turn_.front());
            turn_.pop_front();
            auto it = todo_.find(source);
            job = std::move(it->second.front());
            it->second.pop_front();
            waiting_--;
            if (it->second.empty())
                todo_.erase(it);
            else
                turn_.push_back(source);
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
