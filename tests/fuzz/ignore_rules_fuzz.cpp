// Fuzz target: exclude patterns. The input is pattern lines, then a line holding only "--",
// then paths one a line (a trailing "/" marks a folder). Invariants: nothing crashes, the answer
// for a path does not change when asked again, a path beneath an excluded folder is excluded,
// a pattern without glob characters matches exactly its own text, and an excluding pattern is
// never a negation.
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "watch/ignore_rules.h"

namespace {

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn;
  IgnoreRules rules;
  bool paths = false;
  for (std::string_view line : lines(FuzzText(data, size))) {
    if (!paths) {
      if (line == "--") {
        paths = true;
        continue;
      }
      auto parsed = ParseIgnorePattern(line);
      if (!parsed || !*parsed) continue;
      const IgnorePattern& p = **parsed;
      FUZZ_CHECK(!p.body.empty());
      if (p.body.find_first_of("*?[\\") == std::string::npos &&
          p.body.find('\0') == std::string::npos) {
        FUZZ_CHECK(GlobMatch(p.body, p.body, true));
        FUZZ_CHECK(GlobMatch(p.body, p.body, false));
      }
      rules.Add(**parsed);
      continue;
    }
    const bool dir = line.ends_with('/');
    std::string rel(dir ? line.substr(0, line.size() - 1) : line);
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string::npos) continue;
    const IgnorePattern* first = rules.Excluding(rel, dir);
    FUZZ_CHECK(first == rules.Excluding(rel, dir));
    FUZZ_CHECK(rules.Deciding(rel, dir) == rules.Deciding(rel, dir));
    if (first != nullptr) {
      FUZZ_CHECK(!first->negated);
      if (dir) FUZZ_CHECK(rules.Excluding(rel + "/x", false) != nullptr);
    }
  }
  return 0;
}
