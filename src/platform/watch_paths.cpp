/*
 * Splits paths at slashes and joins them again; BaseName and DirName rely on the form
 * CleanAbsolute returns, with a leading slash and no trailing one.
 */
#include "platform/watch_paths.h"

#include <vector>

namespace vorn {

std::string CleanAbsolute(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part == "..") {
      // At the root there is nothing left to drop, so "/a/../../b" becomes "/b".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  if (parts.empty()) return "/";
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

std::string_view BaseName(std::string_view path) {
  if (path == "/") return path;
  return path.substr(path.rfind('/') + 1);
}

std::string_view DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // For "/a" the slash is at 0, and the plain cut would give an empty string.
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

void AppendComponent(std::string& path, std::string_view name) {
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
}

}  // namespace vorn
