// The parallel walk gives its workers' memory back while it joins their chunks into one
// listing: what it gives back must be only what is already copied. A tree whose names fill
// several MiB (the size from which chunks give memory back) lists the same with two workers
// as with one, and the release itself keeps every element from its end on.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "process.h"
#include "watch/big_allocator.h"
#include "watch/name_filter.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(BigAllocatorRelease, KeepsEveryElementFromTheEndOfTheRange) {
  using Array = std::vector<uint64_t, BigAllocator<uint64_t>>;
  // A huge-page mapping (24 MiB) and a plain one (800 KB), each released up to points on and
  // beside its block boundaries.
  for (size_t n : {size_t{3} << 20, size_t{100'000}}) {
    for (size_t to : {size_t{0}, size_t{1}, size_t{511}, size_t{512}, size_t{513}, size_t{262'143},
                      size_t{262'144}, size_t{262'145}, n / 3 + 7, n - 1, n}) {
      if (to > n) continue;
      Array a(n);
      for (size_t i = 0; i < n; ++i) a[i] = i + 1;
      BigAllocator<uint64_t>::Release(a.data(), a.capacity(), 0, to);
      size_t kept = 0;
      for (size_t i = to; i < n; ++i) kept += a[i] == i + 1;
      EXPECT_EQ(kept, n - to) << n << " elements released up to " << to;
    }
  }
}

std::map<std::string, int64_t> listed(unsigned workers, const std::string& root) {
  TreeWatcher w(workers);
  w.AddNameFilter(WatchedName);
  EXPECT_TRUE(w.AddRecursive(root));
  std::map<std::string, int64_t> out;
  w.VisitReference([&](const TreeWatcher::ListedEntry& e) { out[std::string(e.path)] = e.size; });
  return out;
}

TEST(ListingWalk, TwoWorkersListABigTreeAsOneDoes) {
  testing::TempDir dir;
  const std::string root = dir.str() + "/tree";
  // 48,000 names of 200 characters: some 9.6 MB of names over the workers' chunks.
  const std::string pad(190, 'n');
  for (int d = 0; d < 240; ++d) {
    const std::string folder = root + "/d" + std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < 200; ++f) {
      testing::WriteFile(folder + "/" + pad + std::to_string(1000 + f), std::string(f % 7, 'x'));
    }
  }
  const auto one = listed(1, root), two = listed(2, root);
  EXPECT_EQ(one.size(), 1u + 240u + 240u * 200u);
  EXPECT_TRUE(one == two) << "one worker: " << one.size() << " entries, two: " << two.size();
  // A second walk, sized by the first listing, joins its chunks the same way.
  TreeWatcher again(2);
  again.AddNameFilter(WatchedName);
  ASSERT_TRUE(again.AddRecursive(root));
  ASSERT_TRUE(again.Round([](const FileEvent& e) {
    ADD_FAILURE() << "no change, yet " << e.Path;
    return true;
  }));
  EXPECT_EQ(again.ReferenceEntries(), one.size());
}

}  // namespace
}  // namespace vorn
