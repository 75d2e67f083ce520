// How long a test waits for something that must happen: only a safety net
// against a hang, far past what a loaded two-core machine under the
// sanitizers needs. Never a measure of speed.
#pragma once

#include <chrono>

namespace kestrune::testing {

inline constexpr int kWaitLimitMs = 60000;
inline constexpr std::chrono::milliseconds kWaitLimit{kWaitLimitMs};

}  // namespace kestrune::testing
