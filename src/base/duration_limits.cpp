/*
 * Clamps raw second counts symmetrically, so even the smallest int64_t becomes -2147483647.
 */
#include "base/duration_limits.h"

#include <algorithm>

namespace vorn {

std::chrono::seconds SaturatedSeconds(int64_t seconds) {
  const int64_t limit = kLongestDuration.count();
  return std::chrono::seconds(std::clamp(seconds, -limit, limit));
}

}  // namespace vorn
