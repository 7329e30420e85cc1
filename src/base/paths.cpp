/*
 * Cuts, cleans and compares slash-separated paths purely as text. CleanPath rebuilds a path from a
 * stack of its elements, while PathWithin compares prefixes and InnermostFolder builds on it.
 * Since "/a/./b" and "/a/b" don't match as text, both sides of a comparison should be cleaned
 * first.
 */
#include "base/paths.h"

#include <filesystem>
#include <vector>

namespace vorn {

std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // A path of slashes alone has shrunk to "/" by now; the cut below would leave it empty.
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ParentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return ".";
  return dir;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view elem = path.substr(0, slash);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Only a real name is popped: "../../a" keeps both "..", "a/../b" becomes "b", and "/../a"
      // becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

void AppendComponent(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

bool PathWithin(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base == "/") return path.starts_with('/');
  // The slash test keeps "/a/bc" from counting as beneath "/a/b".
  return path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/';
}

size_t InnermostFolder(const std::vector<std::string>& folders, const std::string& path) {
  size_t best = folders.size();
  for (size_t f = 0; f < folders.size(); ++f) {
    if (path == folders[f] || !PathWithin(path, folders[f])) continue;
    // Every folder that matches is a prefix of path, so the longest is the innermost; of
    // duplicates the first wins.
    if (best == folders.size() || folders[f].size() > folders[best].size()) best = f;
  }
  return best;
}

}  // namespace vorn
