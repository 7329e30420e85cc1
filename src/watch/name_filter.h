// The name filter of the watch run: which base names are watched. It skips editor and tool
// leftovers ("notes.txt~", "#draft#", "build$", "name "), all of which end in an ASCII character
// outside the name class. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Whether a base name is watched: it ends in an ASCII letter, digit, "_", "-" or ".", or in a
// well-formed multi-byte UTF-8 sequence (a letter or digit of another script: "café", "写真").
bool WatchedName(std::string_view name);

// Why a base name is not watched ("ends in '~'"), or nullopt when it is.
std::optional<std::string> NameFilterReason(std::string_view name);

}  // namespace vorn
