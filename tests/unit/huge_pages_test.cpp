// Advice for huge pages changes where memory comes from, never what it holds: an array
// advised before, while or after it is filled keeps every byte, whatever its alignment, and
// ranges too small for a huge page are left alone.
#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vorn {
namespace {

TEST(AdviseHugePages, KeepsWhatTheMemoryHolds) {
  constexpr size_t kBytes = 12u << 20;
  struct Range {
    size_t from, length;
  };
  // Aligned and not, covering one or more 2 MiB blocks, or too short to cover any.
  const std::vector<Range> ranges = {{0, kBytes},          {1, kBytes - 1},       {4095, 5u << 20},
                                     {2u << 20, 4u << 20}, {333, (2u << 20) + 7}, {0, 4096},
                                     {kBytes - 100, 100}};
  std::vector<uint8_t> bytes(kBytes);
  for (size_t i = 0; i < kBytes; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  for (const auto& r : ranges) {
    AdviseHugePages(bytes.data() + r.from, r.length);
    size_t wrong = 0;
    for (size_t i = 0; i < kBytes; ++i)
      wrong += bytes[i] != static_cast<uint8_t>(i * 131 + (i >> 12));
    EXPECT_EQ(wrong, 0u) << "advised " << r.length << " bytes from " << r.from;
  }
  // Before the first write, as the decoders advise their arrays.
  std::vector<uint64_t> fresh;
  fresh.reserve(kBytes / 8);
  AdviseHugePages(fresh.data(), kBytes);
  for (size_t i = 0; i < kBytes / 8; ++i) fresh.push_back(i * 7);
  for (size_t i = 0; i < fresh.size(); i += 4099) ASSERT_EQ(fresh[i], i * 7);
  AdviseHugePages(nullptr, kBytes);
}

}  // namespace
}  // namespace vorn
