/*
 * Keeps one stop check per thread, swapped and restored by nested scopes.
 */
#include "imaging/stop.h"

namespace dorvane::imaging {
namespace {
thread_local StopCheck current;
}

StopCheck CurrentStop() { return current; }

StopScope::StopScope(StopCheck check) : previous_(current) { current = check; }

// Must run on the constructing thread, innermost scope first.
StopScope::~StopScope() { current = previous_; }

}  // namespace dorvane::imaging
