// Durations that come from configuration or from a peer (a request time limit, Retry-After, a
// token's lifetime, a polling interval) are saturated here before they are added to a clock:
// a huge value then means "not within this process's life" instead of wrapping around into the
// past. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace vorn {

// The longest duration the service puts on a clock: 2^31 - 1 seconds, about 68 years, the
// largest lifetime a token answer may give. Added to any clock reading before the year 2200 it
// stays far from the 64-bit nanosecond limit.
inline constexpr std::chrono::seconds kLongestDuration{std::numeric_limits<int32_t>::max()};

// Whole seconds clamped to [-kLongestDuration, kLongestDuration].
std::chrono::seconds SaturatedSeconds(int64_t seconds);

// Any duration of nanoseconds or a coarser unit clamped to [-kLongestDuration,
// kLongestDuration], in its own unit. The comparison runs in the finer unit, where the limit
// fits, so it cannot overflow.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Saturated(std::chrono::duration<Rep, Period> d) {
  using D = std::chrono::duration<Rep, Period>;
  if (d >= kLongestDuration) return std::chrono::duration_cast<D>(kLongestDuration);
  if (d <= -kLongestDuration) return std::chrono::duration_cast<D>(-kLongestDuration);
  return d;
}

}  // namespace vorn
