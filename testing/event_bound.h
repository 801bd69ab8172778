#pragma once
// How long a test waits for an event that must come. The bound only ends a test that went wrong:
// a machine starved of CPU (two busy cores, a quota, a sanitizer) can take minutes for what takes
// milliseconds on a quiet one, and a wait that runs out there fails a sound test. A test that
// asserts that something does not happen waits a time of its own, not this one.

#include <chrono>

namespace testing_waits {

inline constexpr std::chrono::minutes kEventBound{10};

}  // namespace testing_waits
