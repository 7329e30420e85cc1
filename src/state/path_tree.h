// Ranges of an ordered container keyed by absolute paths that cover one path and everything
// beneath it, in O(log n + entries in the range). Keys "d", "d-x" and "d/x" sort in that order,
// so the tree of "d" is the key "d" itself plus the contiguous run of keys that begin with "d/"
// (which ends before "d0", '0' being the character after '/'). Plain functions; safe wherever
// the container is.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vorn {

// The bounds [lower, upper) of the keys strictly beneath base.
inline std::pair<std::string, std::string> BeneathBounds(const std::string& base) {
  std::string lower = base;
  if (!lower.ends_with('/')) lower += '/';
  std::string upper = lower;
  upper.back() = static_cast<char>('/' + 1);
  return {lower, upper};
}

// Calls fn(iterator) for base (when present) and every key beneath it. fn must not invalidate
// the iterators of other keys of the range (erasing the visited one is not allowed either; use
// EraseTree for that).
template <class Map, class Fn>
void ForEachInTree(Map& map, const std::string& base, Fn&& fn) {
  if (auto it = map.find(base); it != map.end()) fn(it);
  auto [lower, upper] = BeneathBounds(base);
  for (auto it = map.lower_bound(lower), end = map.lower_bound(upper); it != end; ++it) fn(it);
}

// The keys of base's tree, in order.
template <class Map>
std::vector<std::string> KeysInTree(const Map& map, const std::string& base) {
  std::vector<std::string> out;
  ForEachInTree(map, base, [&](auto it) { out.push_back(it->first); });
  return out;
}

// Erases base and every key beneath it; returns how many.
template <class Map>
size_t EraseTree(Map& map, const std::string& base) {
  size_t n = map.erase(base);
  auto [lower, upper] = BeneathBounds(base);
  auto first = map.lower_bound(lower), last = map.lower_bound(upper);
  for (auto it = first; it != last; ++it) ++n;
  map.erase(first, last);
  return n;
}

}  // namespace vorn
