#include "driver/scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "imaging/memory_share.h"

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
            // An item that grows has the room that is given back before any
            // item is started.
            while (!stop_.load() && next < count && next - finished < ring &&
                   working_ < limits_.maxInFlight && growing_.empty()) {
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
    imaging::MemoryShare ShareOf(std::size_t item) {
        return {[this, item] {
                    std::lock_guard lock(mutex_);
                    return cost_[item % cost_.size()];
                },
                [this, item](uint64_t bytes) { return Grow(item, bytes); }};
    }

    // Raises the item's cost to `total` once the budget has room for it, or
    // when it is the only item that holds any. When every item at work waits
    // to grow, all but the earliest fail, so that no two wait for each other.
    bool Grow(std::size_t item, uint64_t total) {
        std::unique_lock lock(mutex_);
        uint64_t& cost = cost_[item % cost_.size()];
        if (total <= cost) return true;
        growing_.insert(item);
        bool granted = false;
        while (!stop_.load()) {
            const uint64_t extra = total - cost;
            if (working_ == 1 ||
                (budgetUsed_ + extra <= limits_.budget && budgetUsed_ + extra >= budgetUsed_)) {
                budgetUsed_ += extra;
                cost = total;
                granted = true;
                break;
            }
            if (growing_.size() == running_ && item != *growing_.begin()) break;
            // A signal raises the stop without a notification.
            roomCv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        growing_.erase(item);
        roomCv_.notify_all();
        eventCv_.notify_one();
        return granted;
    }

    void WorkerLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            workCv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
            if (queue_.empty()) return;
            const std::size_t item = queue_.front();
            queue_.pop_front();
            if (!stop_.load()) {
                ++running_;
                lock.unlock();
                {
                    imaging::MemoryShare share = ShareOf(item);
                    const imaging::ScopedMemoryShare use(&share);
                    jobs_.work(item);
                }
                lock.lock();
                --running_;
            }
            const std::size_t slot = item % done_.size();
            budgetUsed_ -= cost_[slot];
            --working_;
            roomCv_.notify_all();
            done_[slot] = 1;
            ++completions_;
            eventCv_.notify_one();
        }
    }

    const SchedulerLimits& limits_;
    const SchedulerJobs& jobs_;
    const std::atomic<int>& stop_;
    std::mutex mutex_;
    std::condition_variable workCv_, eventCv_, roomCv_;
    std::deque<std::size_t> queue_;
    std::vector<char> done_;
    std::vector<uint64_t> cost_;
    uint64_t budgetUsed_ = 0;
    uint64_t completions_ = 0;
    std::size_t working_ = 0;  // started, work not ended
    std::size_t running_ = 0;  // of those, taken up by a worker
    std::set<std::size_t> growing_;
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
