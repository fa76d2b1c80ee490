// The batch's scheduler: the work of each item on worker threads, the
// finishing of each item on the calling thread in list order, with a bound on
// the items in flight and a memory budget that an item's cost is taken from
// before its work starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace dorvane::driver {

struct SchedulerLimits {
    int threads = 1;              // worker threads; 1 runs everything on the caller
    std::size_t maxInFlight = 3;  // started whose work has not ended, at most
    uint64_t budget = 0;          // sum of the costs of the items being worked on
    // Started but not yet finished, at most: items whose work has ended hold
    // only its results while they wait for their turn, so a slow item does
    // not hold the others' workers up. Below maxInFlight: maxInFlight.
    std::size_t maxWaiting = 0;
};
// The number of result slots a caller needs: items i and i + Window() never
// overlap between the start of the one's work and the end of its finish.
inline std::size_t Window(const SchedulerLimits& limits) {
    return limits.maxWaiting > limits.maxInFlight ? limits.maxWaiting : limits.maxInFlight;
}

struct SchedulerJobs {
    // Before the item is started, once: on a thread of the scheduler's own
    // that asks the items ahead in list order, or on the calling thread when
    // it needs an answer first (or runs everything alone). It may run beside
    // the work and the finish of other items. The last Window(limits) items
    // are all asked before the first of them starts. An item that costs more
    // than the whole budget runs alone.
    std::function<uint64_t(std::size_t item)> cost;
    // Optional, with `cost`, asked like it: the work the item is expected to
    // take, in any unit (without it, its cost). Once the end of the list is within the
    // window the items left are started largest first, so that the batch
    // does not end with one large item on one worker while the others wait.
    std::function<uint64_t(std::size_t item)> weight;
    // On a worker thread; must not throw. The caller may keep results in a
    // ring of Window(limits) slots indexed by item % Window(limits). While it
    // runs, the item's cost is the thread's imaging::MemoryShare: an item that
    // finds it needs more waits until the others leave room for it (or it
    // runs alone), and fails to grow when every item at work needs more and
    // an earlier one is among them.
    std::function<void(std::size_t item)> work;
    // On the calling thread, in list order, after the item's work; must not
    // throw.
    std::function<void(std::size_t item)> finish;
    // Optional. On the calling thread, before the finish of items first..end-1,
    // whose work has ended: a step that costs much the same for many items as
    // for one (a disk sync) is done once for all of them. The items that
    // waited while the last one ran come together: the slower the step, the
    // more it covers. On one thread, items are gathered for up to
    // kSettleSeconds (at most Window(limits) of them). Must not throw.
    std::function<void(std::size_t first, std::size_t end)> settle;
};
// How long a run on one thread gathers finished items for one settle.
inline constexpr double kSettleSeconds = 0.1;

// Runs items 0..count-1 and returns how many were finished. Once `stop` is
// non-zero nothing more is started or finished; work that is running is waited
// for, and its results are left unfinished in the caller's slots.
std::size_t RunInOrder(std::size_t count, const SchedulerLimits& limits, const SchedulerJobs& jobs,
                       const std::atomic<int>& stop);

}  // namespace dorvane::driver
