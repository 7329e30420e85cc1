// Lexical path helpers: no file system access, so the answers hold for paths that do not exist
// (yet). Free functions without state; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// The last element of a path, trailing separators ignored: "/a/b/" gives "b", "/" gives "/",
// "" gives ".". The view points into path, or at a literal.
std::string_view BaseName(std::string_view path);

// The folder part of a path, trailing separators ignored: "/a/b" gives "/a", "b" gives ".",
// "/b" gives "/". The view points into path, or at a literal.
std::string_view DirName(std::string_view path);

// The folder a path join would put the file in, as std::filesystem counts it: unlike DirName,
// a trailing separator names the folder itself ("/a/b/" gives "/a/b"); "." for a bare name.
// Kept apart from DirName because the token and state files rely on exactly this reading.
std::string ParentDir(const std::string& path);

// Lexical cleaning: repeated separators collapsed, "." dropped, ".." applied to the element
// before it (and dropped at the root), no trailing separator; "" gives ".".
std::string CleanPath(std::string_view path);

// Appends "/" and name, without doubling a trailing slash.
void AppendComponent(std::string& path, std::string_view name);

// True when path is base or lies beneath it.
bool PathWithin(std::string_view path, std::string_view base);

// The index of the innermost of folders that holds path beneath it (path itself not counted),
// or folders.size() when none does.
size_t InnermostFolder(const std::vector<std::string>& folders, const std::string& path);

}  // namespace vorn
