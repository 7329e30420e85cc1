// Fuzz target: the Retry-After reader and the HTTP date reader under it. The first eight bytes
// pick "now" within the years 1970-2255; the rest is the header value.
#include <chrono>
#include <cstring>

#include "cloud/vorn_cloud_connector.h"
#include "fuzz_check.h"
#include "base/duration_limits.h"
#include "net/http_date.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  uint64_t pick = 0;
  size_t head = std::min<size_t>(size, sizeof pick);
  std::memcpy(&pick, data, head);
  constexpr uint64_t kSpanNs = uint64_t{9'000'000'000} * 1'000'000'000;  // 1970..2255
  system_clock::time_point now{nanoseconds(static_cast<int64_t>(pick % kSpanNs))};
  std::string_view header = vorn::FuzzText(data + head, size - head);

  auto date = vorn::ParseHttpDate(header);
  auto wait = vorn::parseRetryAfter(header, now);
  if (date && header.find_first_not_of("+-0123456789") != std::string_view::npos) {
    // A date ahead of now means waiting until then, a date behind it the default five seconds.
    // Dates reach the year 9999, beyond nanosecond time points, so compare in seconds.
    auto nowSecs = floor<seconds>(now);
    if (*date > nowSecs) {
      FUZZ_CHECK(wait > nanoseconds::zero());
      if (wait == vorn::kLongestDuration) {
        FUZZ_CHECK(*date - nowSecs >= vorn::kLongestDuration);
      } else {
        FUZZ_CHECK(duration_cast<seconds>(wait + (now - nowSecs)) == *date - nowSecs);
      }
    } else {
      FUZZ_CHECK(wait == seconds(5));
    }
  }
  return 0;
}
