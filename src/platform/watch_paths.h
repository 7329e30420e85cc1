// Lexical path helpers of the watcher: absolute paths with "/" as separator, no file-system
// access. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorn {

// Cleans an absolute path: no ".", "..", repeated or trailing slashes.
std::string CleanAbsolute(std::string_view p);
// The last component; "/" for the root.
std::string_view BaseName(std::string_view path);
// Everything before the last component; "/" for a top-level entry.
std::string_view DirName(std::string_view path);
// Appends "/" and name, without doubling a trailing slash.
void AppendComponent(std::string& path, std::string_view name);

}  // namespace vorn
