#include "driver/scheduler.h"

#include <algorithm>
#include <chrono>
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

std::size_t RunOnCaller(std::size_t count, const SchedulerLimits& limits, const SchedulerJobs& jobs,
                        const std::atomic<int>& stop) {
    using Clock = std::chrono::steady_clock;
    const std::size_t most = jobs.settle ? std::max<std::size_t>(Window(limits), 1) : 1;
    const auto wait =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSettleSeconds));
    std::size_t finished = 0, done = 0;
    Clock::time_point first{};
    while (finished < count && !stop.load()) {
        if (done == finished) first = Clock::now();
        jobs.work(done++);
        if (stop.load()) break;
        if (done < count && done - finished < most && Clock::now() - first < wait) continue;
        if (jobs.settle) jobs.settle(finished, done);
        for (; finished < done && !stop.load(); ++finished) jobs.finish(finished);
    }
    return finished;
}

// Items move through four marks, in list order: `ready` (work ended),
// `settling` (handed to the settler thread), `settled` and `finished`. The
// settler runs beside the calling thread, which meanwhile keeps the workers
// fed and finishes what is settled.
class Pool {
  public:
    Pool(const SchedulerLimits& limits, const SchedulerJobs& jobs, const std::atomic<int>& stop)
        : limits_(limits),
          jobs_(jobs),
          stop_(stop),
          done_(Window(limits), 0),
          cost_(Window(limits), 0),
          weight_(Window(limits), 0),
          started_(Window(limits), 0),
          costKnown_(Window(limits), 0),
          weightKnown_(Window(limits), 0),
          asking_(Window(limits), 0) {}

    ~Pool() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        workCv_.notify_all();
        settleCv_.notify_all();
        aheadCv_.notify_all();
        for (std::thread& t : threads_) t.join();
        if (settler_.joinable()) settler_.join();
        if (asker_.joinable()) asker_.join();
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
        // Without a settler thread the calling thread settles in between.
        if (jobs_.settle && !threads_.empty()) {
            try {
                settler_ = std::thread([this] { SettleLoop(); });
            } catch (const std::system_error&) {
            }
        }
        // Without an asker thread the calling thread asks each cost itself.
        if (jobs_.cost && !threads_.empty()) {
            try {
                asker_ = std::thread([this] { AskLoop(); });
            } catch (const std::system_error&) {
            }
        }
        return !threads_.empty();
    }

    std::size_t Run(std::size_t count) {
        const std::size_t ring = Window(limits_);
        // next: the first item not started; high: one past the last started.
        std::size_t next = 0, high = 0, ready = 0, settling = 0, settled = 0, finished = 0;
        std::unique_lock lock(mutex_);
        // The asker may look at the items whose slots are free: from the
        // first not started to the end of the window.
        auto lookAhead = [&] {
            const std::size_t end = std::min(count, finished + ring);
            if (aheadFrom_ == next && aheadEnd_ == end) return;
            aheadFrom_ = next;
            aheadEnd_ = end;
            aheadCv_.notify_one();
        };
        // Each waits for the asker to be done with the item, so that an item
        // is never started while the asker has it in hand.
        auto knowCost = [&](std::size_t item) {
            const std::size_t slot = item % ring;
            while (asking_[slot]) eventCv_.wait(lock);
            if (!costKnown_[slot]) AskCost(lock, item);
        };
        auto knowWeight = [&](std::size_t item) {
            knowCost(item);
            if (!weightKnown_[item % ring]) AskWeight(lock, item);
        };
        for (;;) {
            lookAhead();
            // An item that grows has the room that is given back before any
            // item is started.
            while (!stop_.load() && next < count && next < finished + ring &&
                   working_ < limits_.maxInFlight && growing_.empty()) {
                // Items start in list order until the end of the list is in
                // the window; then the largest first, so that the last
                // pictures to end are small ones and no core waits long
                // for one large picture at the end.
                std::size_t pick = next;
                if (count <= finished + ring) {
                    for (std::size_t i = next; i < count; ++i)
                        if (!started_[i % ring]) knowWeight(i);
                    for (std::size_t i = next; i < count; ++i)
                        if (!started_[i % ring] && weight_[i % ring] > weight_[pick % ring])
                            pick = i;
                } else {
                    knowCost(pick);
                }
                const uint64_t cost = cost_[pick % ring];
                if (working_ > 0 &&
                    (budgetUsed_ + cost > limits_.budget || budgetUsed_ + cost < budgetUsed_))
                    break;  // waits for work to end and give its share back
                budgetUsed_ += cost;
                started_[pick % ring] = 1;
                costKnown_[pick % ring] = weightKnown_[pick % ring] = 0;
                high = std::max(high, pick + 1);
                while (next < high && started_[next % ring]) ++next;
                lookAhead();
                ++working_;
                queue_.push_back(pick);
                workCv_.notify_one();
            }
            while (ready < high && done_[ready % ring]) done_[ready++ % ring] = 0;
            if (!settleBusy_) settled = settling;
            if (stop_.load()) {
                // Nothing more is settled or finished; what ended is left.
                if (!settleBusy_) finished = settled = settling = ready;
            } else if (!jobs_.settle) {
                settled = settling = ready;
            } else if (!settleBusy_ && settling < ready) {
                if (settler_.joinable()) {
                    settleFirst_ = settling;
                    settleEnd_ = ready;
                    settleBusy_ = true;
                    settleCv_.notify_one();
                } else {
                    lock.unlock();
                    jobs_.settle(settling, ready);
                    lock.lock();
                    settled = ready;
                }
                settling = ready;
            }
            if (finished < settled) {
                lock.unlock();
                std::size_t item = finished;
                for (; item < settled && !stop_.load(); ++item) jobs_.finish(item);
                lock.lock();
                for (std::size_t i = finished; i < item; ++i) started_[i % ring] = 0;
                finishedCount_ += item - finished;
                finished = settled;
                continue;
            }
            if (finished == high && !settleBusy_) break;  // all done, or stopped
            const uint64_t seen = events_;
            eventCv_.wait(lock, [&] { return events_ != seen; });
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
        ++events_;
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
            ++events_;
            eventCv_.notify_one();
        }
    }

    void SettleLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            settleCv_.wait(lock, [&] { return quit_ || settleRequested(); });
            if (!settleRequested()) return;
            const std::size_t first = settleFirst_, end = settleEnd_;
            settleFirst_ = settleEnd_;
            lock.unlock();
            jobs_.settle(first, end);
            lock.lock();
            settleBusy_ = false;
            ++events_;
            eventCv_.notify_one();
        }
    }
    bool settleRequested() const { return settleBusy_ && settleFirst_ < settleEnd_; }

    // Call with the lock held and the item's slot not being asked: the job
    // runs out of the lock, the slot marked meanwhile so that neither the
    // asker nor the calling thread takes it up, nor starts the item.
    uint64_t AskOutOfLock(std::unique_lock<std::mutex>& lock, std::size_t item,
                          const std::function<uint64_t(std::size_t)>& job) {
        char& asking = asking_[item % asking_.size()];
        asking = 1;
        lock.unlock();
        const uint64_t answer = job(item);
        lock.lock();
        asking = 0;
        ++events_;
        eventCv_.notify_all();
        return answer;
    }
    void AskCost(std::unique_lock<std::mutex>& lock, std::size_t item) {
        const std::size_t slot = item % cost_.size();
        cost_[slot] = AskOutOfLock(lock, item, jobs_.cost);
        costKnown_[slot] = 1;
    }
    void AskWeight(std::unique_lock<std::mutex>& lock, std::size_t item) {
        const std::size_t slot = item % weight_.size();
        weight_[slot] = jobs_.weight ? AskOutOfLock(lock, item, jobs_.weight) : cost_[slot];
        weightKnown_[slot] = 1;
    }

    // Asks the costs (and weights) of the items ahead, in list order, so that
    // the calling thread, which names and finishes every item, finds them
    // known: asking may read each file's header, which on a folder of tiny
    // pictures costs as much as the rest of the calling thread's work. An item
    // asked stays known until it starts, so the search goes on from the last
    // one asked.
    void AskLoop() {
        std::unique_lock lock(mutex_);
        std::size_t asked = 0;  // the items before it are known or started
        for (;;) {
            std::size_t item = 0;
            aheadCv_.wait(lock, [&] {
                if (quit_ || stop_.load()) return true;
                for (item = std::max(aheadFrom_, asked); item < aheadEnd_; ++item) {
                    const std::size_t slot = item % asking_.size();
                    if (!started_[slot] && !asking_[slot] && !weightKnown_[slot]) return true;
                }
                return false;
            });
            if (quit_ || stop_.load()) return;
            if (!costKnown_[item % cost_.size()]) AskCost(lock, item);
            if (!started_[item % started_.size()]) AskWeight(lock, item);
            asked = item + 1;
        }
    }

    const SchedulerLimits& limits_;
    const SchedulerJobs& jobs_;
    const std::atomic<int>& stop_;
    std::mutex mutex_;
    std::condition_variable workCv_, eventCv_, settleCv_, roomCv_, aheadCv_;
    std::deque<std::size_t> queue_;
    std::vector<char> done_;
    std::vector<uint64_t> cost_;    // of an item started, or whose cost was asked ahead
    std::vector<uint64_t> weight_;  // likewise, of an item whose cost was asked
    std::vector<char> started_, costKnown_, weightKnown_;
    std::vector<char> asking_;                  // the item's cost is being asked, out of the lock
    std::size_t aheadFrom_ = 0, aheadEnd_ = 0;  // the items the asker may ask
    uint64_t budgetUsed_ = 0;
    uint64_t events_ = 0;      // work ended, a settle ended or an item grew
    std::size_t working_ = 0;  // started, work not ended
    std::size_t running_ = 0;  // of those, taken up by a worker
    std::set<std::size_t> growing_;
    std::size_t finishedCount_ = 0;
    std::size_t settleFirst_ = 0, settleEnd_ = 0;  // the group handed to the settler
    bool settleBusy_ = false;
    bool quit_ = false;
    std::vector<std::thread> threads_;
    std::thread settler_;
    std::thread asker_;
};

}  // namespace

std::size_t RunInOrder(std::size_t count, const SchedulerLimits& limits, const SchedulerJobs& jobs,
                       const std::atomic<int>& stop) {
    const int threads = static_cast<int>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max(limits.threads, 1)), count));
    if (threads <= 1 || limits.maxInFlight == 0) return RunOnCaller(count, limits, jobs, stop);
    Pool pool(limits, jobs, stop);
    if (!pool.Start(threads)) return RunOnCaller(count, limits, jobs, stop);
    return pool.Run(count);
}

}  // namespace dorvane::driver
