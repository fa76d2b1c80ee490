// Calling off work nobody waits for any more: the editor's preview starts a
// newer run while an older one is still resizing or encoding a large
// picture, and the older one should give its core back at once rather than
// finish.
//
// A caller names a counter and the value it had when the work began; the
// long loops of the decoders, the resampler and the encoders ask between
// rows (or bands of rows) whether the counter has moved on, and fail their
// step if it has. Work without a StopScope on its thread never stops.
#pragma once

#include <atomic>
#include <cstdint>

namespace dorvane::imaging {

struct StopCheck {
    const std::atomic<uint64_t>* counter = nullptr;
    uint64_t value = 0;
    bool Requested() const {
        return counter != nullptr && counter->load(std::memory_order_relaxed) != value;
    }
};

// The reason a step gives when it stops for a StopCheck.
inline constexpr const char* kCalledOff = "called off";

// The calling thread's check: the one of its innermost StopScope.
StopCheck CurrentStop();
inline bool StopRequested() { return CurrentStop().Requested(); }

// Puts `check` on the calling thread for the scope's life. Helper threads
// that share out a step's work take the check of the thread that started
// them (CurrentStop() before they start, a StopScope inside).
class StopScope {
  public:
    explicit StopScope(StopCheck check);
    StopScope(const std::atomic<uint64_t>& counter, uint64_t value)
        : StopScope(StopCheck{&counter, value}) {}
    ~StopScope();
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

  private:
    StopCheck previous_;
};

}  // namespace dorvane::imaging
