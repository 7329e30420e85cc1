// The exclude patterns in force for every watched folder, and the answer to "is this entry left
// out". An excluded entry is not listed at all: no event of its own, and an excluded folder is
// neither read nor watched. Built once at start, then only read: any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watch/ignore_rules.h"

namespace vorn {

class ExcludeSet {
 public:
  struct Folder {
    std::string path;  // absolute and clean
    IgnoreRules rules;
  };
  // The pattern that excludes a path and the watched folder it belongs to.
  struct Verdict {
    const IgnorePattern* pattern;
    std::string folder;
  };

  // folder is made absolute (against the current directory) and clean, as the watcher does.
  // Adding the same folder again adds its patterns after the earlier ones.
  void Add(std::string_view folder, IgnoreRules rules);
  bool Empty() const { return folders.empty(); }
  const std::vector<Folder>& Folders() const { return folders; }

  // For a walk that never descends into an excluded folder: whether the entry name inside the
  // folder dirPath (absolute, clean) is excluded by the patterns of a watched folder holding
  // it. Parent folders are not looked at.
  bool ExcludesEntry(std::string_view dirPath, std::string_view name, bool isDir) const;

  // Whether the absolute, clean path is excluded, its parent folders included.
  std::optional<Verdict> Excluding(std::string_view path, bool isDir) const;

 private:
  std::vector<Folder> folders;
};

// path made absolute against the current directory and cleaned.
std::string AbsoluteCleanPath(std::string_view path);

}  // namespace vorn
