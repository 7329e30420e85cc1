/*
 * Cuts a watched folder's path off the front of an absolute path and asks that folder's rules
 * about the rest. Each folder decides alone: a negated pattern in one does not undo an exclusion
 * by another. Paths are compared as text, so Add stores them cleaned and both lookups need cleaned
 * ones.
 */
#include "watch/exclude_set.h"

#include <unistd.h>

#include <climits>

#include "base/paths.h"

namespace vorn {
namespace {

// The part of path below folder ("" for folder itself), or nullopt when it lies outside it.
std::optional<std::string_view> below(std::string_view folder, std::string_view path) {
  // The root already ends in the slash that other folders lack: "/etc" gives "etc".
  if (folder == "/") return path.substr(1);
  if (!path.starts_with(folder)) return std::nullopt;
  if (path.size() == folder.size()) return std::string_view();
  // "/a/bc" starts with "/a/b" but is not below it.
  if (path[folder.size()] != '/') return std::nullopt;
  return path.substr(folder.size() + 1);
}

}  // namespace

std::string AbsoluteCleanPath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  std::string joined = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  AppendComponent(joined, path);
  return CleanPath(joined);
}

void ExcludeSet::Add(std::string_view folder, IgnoreRules rules) {
  if (rules.Empty()) return;
  std::string abs = AbsoluteCleanPath(folder);
  for (auto& f : folders) {
    if (f.path != abs) continue;
    for (const auto& p : rules.Patterns()) f.rules.Add(p);
    return;
  }
  folders.push_back(Folder{std::move(abs), std::move(rules)});
}

bool ExcludeSet::ExcludesEntry(std::string_view dirPath, std::string_view name, bool isDir) const {
  // One buffer per thread: the walk asks for every entry it reads.
  thread_local std::string rel;
  for (const auto& f : folders) {
    auto under = below(f.path, dirPath);
    if (!under) continue;
    rel.assign(*under);
    if (!rel.empty()) rel += '/';
    rel += name;
    const IgnorePattern* p = f.rules.Deciding(rel, isDir);
    if (p != nullptr && !p->negated) return true;
  }
  return false;
}

std::optional<ExcludeSet::Verdict> ExcludeSet::Excluding(std::string_view path, bool isDir) const {
  for (const auto& f : folders) {
    auto under = below(f.path, path);
    // A folder's own patterns never exclude the folder itself.
    if (!under || under->empty()) continue;
    // The pattern pointer leads into this set, so a later Add may invalidate it.
    if (const IgnorePattern* p = f.rules.Excluding(*under, isDir)) return Verdict{p, f.path};
  }
  return std::nullopt;
}

}  // namespace vorn
