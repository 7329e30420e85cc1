// Exclude patterns with the rules of git's ignore files, matched against a path relative to the
// folder the patterns belong to ("src/a.o", "/" as separator, no leading "/").
//
// One line is one pattern: "#" starts a comment, trailing spaces are dropped unless escaped with
// "\", "!" re-includes, a trailing "/" matches folders only, a "/" at the start or in the middle
// anchors the pattern at the folder (otherwise it matches the base name at any depth), "*" and
// "?" match within one path element, "[...]" is a set (with "!" or "^" negating, ranges and
// "[:alpha:]" style classes), "**/" at the start, "/**" at the end and "/**/" in the middle cross
// folders, "\" makes the next character plain. The last pattern that matches decides, and
// nothing beneath an excluded folder can be re-included.
//
// Plain values: build them on one thread, then any number of threads may match concurrently.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

struct IgnorePattern {
  std::string text;    // the line as written, trailing spaces dropped
  std::string origin;  // where it was configured, for messages: "exclude of /data/in"
  std::string body;    // what is matched: no "!", no trailing "/", no leading "/"
  bool negated = false;
  bool folderOnly = false;  // written with a trailing "/"
  bool baseName = false;    // holds no "/": matched against the last path element
};

// Parses one line. Blank lines and comments give nothing. A line that can never match is an
// error saying why: an unclosed "[", a "\" with nothing after it, nothing left to match.
Result<std::optional<IgnorePattern>> ParseIgnorePattern(std::string_view line);

// Glob matching as git does it. pathname: "*", "?" and sets never match "/", and "**" between
// slashes crosses folders; otherwise "/" is an ordinary character.
bool GlobMatch(std::string_view pattern, std::string_view text, bool pathname);

class IgnoreRules {
 public:
  void Add(IgnorePattern pattern) { patterns.push_back(std::move(pattern)); }
  bool Empty() const { return patterns.empty(); }
  const std::vector<IgnorePattern>& Patterns() const { return patterns; }

  // The pattern that decides about relPath itself (the last one matching), or null when none
  // matches. Its parent folders are not looked at.
  const IgnorePattern* Deciding(std::string_view relPath, bool isDir) const;

  // The pattern that excludes relPath, looking at its parent folders first (a path beneath an
  // excluded folder is excluded by that folder's pattern), or null when it is not excluded.
  const IgnorePattern* Excluding(std::string_view relPath, bool isDir) const;

 private:
  std::vector<IgnorePattern> patterns;
};

}  // namespace vorn
