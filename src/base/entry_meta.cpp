/*
 * Converts between timespec and a signed nanosecond count, saturating one way and flooring the
 * other.
 */
#include "base/entry_meta.h"

#include <limits>

namespace vorn {

int64_t ToNanos(const struct timespec& ts) {
  int64_t ns;
  if (__builtin_mul_overflow(static_cast<int64_t>(ts.tv_sec), int64_t{1'000'000'000}, &ns) ||
      __builtin_add_overflow(ns, static_cast<int64_t>(ts.tv_nsec), &ns)) {
    return ts.tv_sec < 0 ? std::numeric_limits<int64_t>::min()
                         : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

struct timespec FromNanos(int64_t ns) {
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Division truncates toward zero, but tv_nsec must not be negative: -1 ns becomes second -1 plus
  // 999,999,999 ns.
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(sec);
  ts.tv_nsec = static_cast<long>(rem);
  return ts;
}

}  // namespace vorn
