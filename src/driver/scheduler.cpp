#include "driver/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace dorvane::driver {

namespace {

std::size_t RunOnCaller(std::size_t count, const SchedulerJobs& jobs,
                        const std::atomic<int>& stop) {
    std::size_t finished = 0;
    for (; finished < count && !stop.load(); ++finished) {
        jobs.work(finished);
        if (stop.load()) break;
        jobs.finish(finished);
    }
    return finished;
}

class Pool {
  public:
    Pool(const SchedulerLimits& limits, const SchedulerJobs& jobs, const std::atomic<int>& stop)
        : limits_(limits),
          jobs_(jobs),
          stop_(stop),
          done_(Window(limits), 0),
          cost_(Window(limits), 0) {}

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        workCv_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Starts up to `threads` workers; false when not even one could be had.
    bool Start(int threads) {
        for (int i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { WorkerLoop(); });
            } catch (const std::system_error&) {
                break;
            }
        }
        return !threads_.empty();
    }

    std::size_t Run(std::size_t count) {
        const std::size_t ring = Window(limits_);
        std::size_t next = 0, finished = 0;
        std::optional<uint64_t> nextCost;
        std::unique_lock lock(mutex_);
        for (;;) {
            while (!stop_.load() && next < count && next - finished < ring &&
                   working_ < limits_.maxInFlight) {
                if (!nextCost) {
                    lock.unlock();
                    nextCost = jobs_.cost(next);
                    lock.lock();
                }
                if (working_ > 0 && (budgetUsed_ + *nextCost > limits_.budget ||
                                     budgetUsed_ + *nextCost < budgetUsed_))
                    break;  // waits for work to end and give its share back
                budgetUsed_ += *nextCost;
                cost_[next % ring] = *nextCost;
                nextCost.reset();
                ++working_;
                queue_.push_back(next++);
                workCv_.notify_one();
            }
            if (finished == next) break;  // nothing in flight: all done, or stopped
            const uint64_t seen = completions_;
            eventCv_.wait(lock, [&] { return done_[finished % ring] || completions_ != seen; });
            while (finished < next && done_[finished % ring]) {
                done_[finished % ring] = 0;
                if (stop_.load()) {
                    ++finished;
                    continue;
                }
                lock.unlock();
                jobs_.finish(finished);
                lock.lock();
                ++finished;
                ++finishedCount_;
            }
        }
        return finishedCount_;
    }

  private:
    void WorkerLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            workCv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const std::size_t item = queue_.front();
            queue_.pop_front();
            if (!stop_.load()) {
                lock.unlock();
                jobs_.work(item);
                lock.lock();
            }
            const std::size_t slot = item % done_.size();
            budgetUsed_ -= cost_[slot];
            --working_;
            done_[slot] = 1;
            ++completions_;
            eventCv_.notify_one();
        }
    }

    const SchedulerLimits& limits_;
    const SchedulerJobs& jobs_;
    const std::atomic<int>& stop_;
    std::mutex mutex_;
    std::condition_variable workCv_, eventCv_;
    std::deque<std::size_t> queue_;
    std::vector<char> done_;
    std::vector<uint64_t> cost_;
    uint64_t budgetUsed_ = 0;
    uint64_t completions_ = 0;
    std::size_t working_ = 0;
    std::size_t finishedCount_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace

std::size_t RunInOrder(std::size_t count, const SchedulerLimits& limits, const SchedulerJobs& jobs,
                       const std::atomic<int>& stop) {
    const int threads = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(limits.threads, 1)), count));
    if (threads <= 1 || limits.maxInFlight == 0) return RunOnCaller(count, jobs, stop);
    Pool pool(limits, jobs, stop);
    if (!pool.Start(threads)) return RunOnCaller(count, jobs, stop);
    return pool.Run(count);
}

}  // namespace dorvane::driver
