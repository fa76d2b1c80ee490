// The scheduler with a counting fake job: bounds, order and stopping hold
// whatever the timing of the work.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "driver/scheduler.h"
#include "imaging/memory_share.h"

namespace dorvane::driver {
namespace {

struct Counting {
    std::mutex m;
    int working = 0, maxWorking = 0;
    uint64_t costWorking = 0, maxCostWorking = 0;
    bool bigRanWithOthers = false;
    std::size_t finishedSoFar = 0;
    bool startedTooEarly = false;
    std::vector<std::size_t> finished;
};

struct Case {
    int threads;
    std::size_t maxInFlight;
    uint64_t budget;
    std::size_t count;
    std::size_t stopAfter;  // finishes before the stop is raised; count: never
    std::size_t maxWaiting = 0;
};

TEST(Scheduler, BoundsOrderAndStop) {
    for (Case c : {Case{1, 3, 100, 20, 20}, Case{4, 6, 1000, 60, 60}, Case{8, 10, 25, 60, 60},
                   Case{8, 10, 1000, 60, 7}, Case{3, 5, 1000, 2, 2}, Case{16, 18, 1000, 0, 0},
                   Case{4, 6, 1000, 60, 60, 24}, Case{8, 10, 25, 60, 60, 40},
                   Case{8, 10, 1000, 60, 9, 40}}) {
        Counting k;
        std::atomic<int> stop{0};
        // Every seventh item costs more than the whole budget.
        auto costOf = [&](std::size_t i) -> uint64_t { return i % 7 == 3 ? c.budget * 2 : 10; };
        SchedulerLimits limits{c.threads, c.maxInFlight, c.budget, c.maxWaiting};
        const std::size_t window = Window(limits);
        SchedulerJobs jobs;
        jobs.cost = costOf;
        jobs.work = [&](std::size_t i) {
            {
                std::lock_guard lock(k.m);
                if (i >= k.finishedSoFar + window) k.startedTooEarly = true;
                ++k.working;
                k.costWorking += costOf(i);
                k.maxWorking = std::max(k.maxWorking, k.working);
                if (costOf(i) > c.budget && k.working > 1) k.bigRanWithOthers = true;
                if (costOf(i) <= c.budget)
                    k.maxCostWorking = std::max(k.maxCostWorking, k.costWorking);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            std::lock_guard lock(k.m);
            --k.working;
            k.costWorking -= costOf(i);
        };
        jobs.finish = [&](std::size_t i) {
            std::lock_guard lock(k.m);
            k.finished.push_back(i);
            k.finishedSoFar = k.finished.size();
            if (k.finished.size() == c.stopAfter) stop = 2;
        };
        const std::size_t n = RunInOrder(c.count, limits, jobs, stop);

        const std::string label = "threads " + std::to_string(c.threads) + " waiting " +
                                  std::to_string(c.maxWaiting) + " budget " +
                                  std::to_string(c.budget) + " stop " + std::to_string(c.stopAfter);
        EXPECT_EQ(n, std::min(c.count, c.stopAfter)) << label;
        std::vector<std::size_t> expected(n);
        for (std::size_t i = 0; i < n; ++i) expected[i] = i;
        EXPECT_EQ(k.finished, expected) << label;
        EXPECT_LE(k.maxWorking, c.threads) << label;
        EXPECT_FALSE(k.startedTooEarly) << label;
        EXPECT_FALSE(k.bigRanWithOthers) << label;
        EXPECT_LE(k.maxCostWorking, c.budget) << label;
        EXPECT_EQ(k.working, 0) << label;
    }
}

// A slow first item: the others' work goes on past the in-flight bound
// while their results wait, up to the waiting bound and no further.
TEST(Scheduler, ResultsWaitBehindASlowItem) {
    for (std::size_t waiting : {std::size_t{0}, std::size_t{20}}) {
        std::mutex m;
        std::size_t startedBeforeFirstDone = 0;
        bool firstDone = false;
        std::atomic<int> stop{0};
        SchedulerLimits limits{4, 6, 1000, waiting};
        SchedulerJobs jobs;
        jobs.cost = [](std::size_t) -> uint64_t { return 1; };
        jobs.work = [&](std::size_t i) {
            if (i == 0) {
                // Long enough for every other item that may start to end.
                for (int spin = 0; spin < 20000; ++spin) {
                    {
                        std::lock_guard lock(m);
                        if (startedBeforeFirstDone >= Window(limits) - 1) break;
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                std::lock_guard lock(m);
                firstDone = true;
                return;
            }
            std::lock_guard lock(m);
            if (!firstDone) ++startedBeforeFirstDone;
        };
        jobs.finish = [](std::size_t) {};
        EXPECT_EQ(RunInOrder(40, limits, jobs, stop), 40u);
        EXPECT_EQ(startedBeforeFirstDone, Window(limits) - 1) << "waiting " << waiting;
    }
}

// Items admitted at a small cost that find they need more (a header that
// lied, a file replaced after its admission): what they hold together never
// passes the budget, one that needs more than all of it holds it alone, the
// earliest of those waiting always gets its room, and nothing deadlocks.
TEST(Scheduler, AnItemThatNeedsMoreWaitsForRoomOrFails) {
    constexpr uint64_t kBudget = 100, kAdmitted = 10;
    for (int threads : {2, 4, 8}) {
        std::mutex m;
        uint64_t held = 0, maxHeld = 0;
        int working = 0;
        bool bigWithOthers = false, firstRefused = false;
        int granted = 0, refused = 0;
        std::atomic<int> stop{0};
        SchedulerLimits limits{threads, static_cast<std::size_t>(threads) + 2, kBudget};
        SchedulerJobs jobs;
        jobs.cost = [](std::size_t) { return kAdmitted; };
        jobs.work = [&](std::size_t i) {
            {
                std::lock_guard lock(m);
                held += kAdmitted;
                ++working;
            }
            uint64_t mine = kAdmitted;
            const uint64_t want = i % 9 == 0 ? 2 * kBudget : i % 3 == 0 ? 70 : kAdmitted;
            EXPECT_EQ(imaging::ShareOfThisPicture(), kAdmitted);
            const bool ok = imaging::NeedInAll(want);
            {
                std::lock_guard lock(m);
                if (want > kAdmitted) (ok ? granted : refused) += 1;
                if (!ok && i == 0) firstRefused = true;
                if (ok) {
                    held += want - mine;
                    mine = want;
                    maxHeld = std::max(maxHeld, want > kBudget ? 0 : held);
                    if (want > kBudget && working > 1) bigWithOthers = true;
                }
            }
            if (ok) {
                EXPECT_EQ(imaging::ShareOfThisPicture(), mine);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            std::lock_guard lock(m);
            held -= mine;
            --working;
        };
        jobs.finish = [](std::size_t) {};
        EXPECT_EQ(RunInOrder(60, limits, jobs, stop), 60u);
        EXPECT_LE(maxHeld, kBudget) << threads;
        EXPECT_FALSE(bigWithOthers) << threads;
        EXPECT_FALSE(firstRefused) << threads;
        EXPECT_GT(granted, 0) << threads;
        EXPECT_EQ(granted + refused, 20) << threads;  // the multiples of 3 below 60
    }
}

// A slow settle covers, in list order and exactly once, every item whose work
// has ended, before any of them is finished; the workers go on meanwhile, so
// the groups grow; after a stop nothing more is finished.
TEST(Scheduler, SettleGroupsWhatEndedMeanwhile) {
    for (Case c : {Case{1, 3, 1000, 40, 40, 12}, Case{4, 6, 1000, 80, 80, 24},
                   Case{8, 10, 1000, 80, 80, 40}, Case{4, 6, 1000, 80, 11, 24}}) {
        std::mutex m;
        std::vector<char> ended(c.count, 0), settled(c.count, 0);
        std::vector<std::size_t> finished;
        std::size_t settledUpTo = 0, biggestGroup = 0, workedDuringSettle = 0;
        bool settling = false, outOfOrder = false, settledUnended = false,
             finishedUnsettled = false;
        std::atomic<int> stop{0};
        const SchedulerLimits limits{c.threads, c.maxInFlight, c.budget, c.maxWaiting};
        SchedulerJobs jobs;
        jobs.cost = [](std::size_t) { return uint64_t{1}; };
        jobs.work = [&](std::size_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            std::lock_guard lock(m);
            ended[i] = 1;
            if (settling) ++workedDuringSettle;
        };
        jobs.settle = [&](std::size_t first, std::size_t end) {
            {
                std::lock_guard lock(m);
                if (first != settledUpTo || end <= first) outOfOrder = true;
                for (std::size_t i = first; i < end; ++i) {
                    if (!ended[i]) settledUnended = true;
                    settled[i] = 1;
                }
                settledUpTo = end;
                biggestGroup = std::max(biggestGroup, end - first);
                settling = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            std::lock_guard lock(m);
            settling = false;
        };
        jobs.finish = [&](std::size_t i) {
            std::lock_guard lock(m);
            if (!settled[i]) finishedUnsettled = true;
            finished.push_back(i);
            if (finished.size() == c.stopAfter) stop = 2;
        };
        const std::size_t n = RunInOrder(c.count, limits, jobs, stop);

        const std::string label =
            "threads " + std::to_string(c.threads) + " stop " + std::to_string(c.stopAfter);
        EXPECT_EQ(n, std::min(c.count, c.stopAfter)) << label;
        EXPECT_EQ(finished.size(), n) << label;
        for (std::size_t i = 0; i < finished.size(); ++i) EXPECT_EQ(finished[i], i) << label;
        EXPECT_FALSE(outOfOrder) << label;
        EXPECT_FALSE(settledUnended) << label;
        EXPECT_FALSE(finishedUnsettled) << label;
        EXPECT_GT(biggestGroup, 1u) << label;
        if (c.threads > 1) {
            EXPECT_GT(workedDuringSettle, 0u) << label;
        }
    }
}

// Once the end of the list is within the window (here from the start), the
// items left start by weight, largest first, while the finishing keeps to
// list order: every item of the heaviest class starts before any of the
// lightest.
TEST(Scheduler, TheLastItemsStartLargestFirst) {
    for (std::size_t count : {std::size_t{24}, std::size_t{30}}) {
        std::mutex m;
        std::vector<std::size_t> started, finished;
        std::atomic<int> stop{0};
        const SchedulerLimits limits{2, 4, 1000, 30};
        auto weightOf = [](std::size_t i) -> uint64_t { return (i * 7) % 3; };
        SchedulerJobs jobs;
        jobs.cost = [](std::size_t) { return uint64_t{1}; };
        jobs.weight = weightOf;
        jobs.work = [&](std::size_t i) {
            {
                std::lock_guard lock(m);
                started.push_back(i);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        jobs.finish = [&](std::size_t i) {
            std::lock_guard lock(m);
            finished.push_back(i);
        };
        ASSERT_EQ(RunInOrder(count, limits, jobs, stop), count);
        ASSERT_EQ(started.size(), count);
        for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(finished[i], i) << count;
        ASSERT_LE(count, Window(limits));
        std::size_t lastHeavy = 0, firstLight = count;
        for (std::size_t k = 0; k < started.size(); ++k) {
            if (weightOf(started[k]) == 2) lastHeavy = k;
            if (weightOf(started[k]) == 0) firstLight = std::min(firstLight, k);
        }
        EXPECT_LT(lastHeavy, firstLight) << count;
    }
}

// Costs are asked ahead of the items' starts, off the calling thread where it
// can: each item once, before its work, with the calling thread free to
// finish items meanwhile; a slow cost holds nothing but its own item.
TEST(Scheduler, CostsAreAskedAheadOnceEachBeforeTheWork) {
    for (const SchedulerLimits limits :
         {SchedulerLimits{4, 6, 1000, 24}, SchedulerLimits{3, 4, 3, 0}}) {
        constexpr std::size_t kCount = 200;
        std::mutex m;
        std::vector<int> asked(kCount, 0), weighed(kCount, 0);
        std::vector<char> working(kCount, 0);
        bool askedLate = false, offCaller = false;
        const std::thread::id caller = std::this_thread::get_id();
        std::atomic<int> stop{0};
        SchedulerJobs jobs;
        jobs.cost = [&](std::size_t i) {
            std::this_thread::sleep_for(std::chrono::microseconds(i % 5 == 0 ? 300 : 20));
            std::lock_guard lock(m);
            ++asked[i];
            askedLate = askedLate || working[i];
            offCaller = offCaller || std::this_thread::get_id() != caller;
            return uint64_t{1};
        };
        jobs.weight = [&](std::size_t i) {
            std::lock_guard lock(m);
            ++weighed[i];
            askedLate = askedLate || working[i];
            return uint64_t{i % 3};
        };
        jobs.work = [&](std::size_t i) {
            std::lock_guard lock(m);
            working[i] = 1;
        };
        std::vector<std::size_t> finished;
        jobs.finish = [&](std::size_t i) { finished.push_back(i); };
        ASSERT_EQ(RunInOrder(kCount, limits, jobs, stop), kCount);
        for (std::size_t i = 0; i < kCount; ++i) {
            EXPECT_EQ(asked[i], 1) << i;
            EXPECT_LE(weighed[i], 1) << i;
            EXPECT_EQ(finished[i], i);
        }
        EXPECT_FALSE(askedLate);
        EXPECT_TRUE(offCaller);
    }
}

}  // namespace
}  // namespace dorvane::driver
