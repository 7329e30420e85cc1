// Text forms shared by every message of the service: durations ("1h0m0s"), quoted strings
// with escapes, and lists in square brackets. Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// Hours, minutes and seconds with unit letters, leading zero units left out, a decimal
// fraction only when needed: 5s, 1.5s, 2m0s, 1h0m0s, 0s, -3s. Below one second the largest
// fitting unit of ms, µs, ns is used (1.5ms).
std::string FormatDuration(std::chrono::nanoseconds d);

// The string in double quotes, with backslash escapes for quotes, backslashes, control
// characters and bytes that are not valid UTF-8 (\x..); printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

// s with every C0 control character and DEL written as an escape: \n, \r, \t, else \xNN (two
// lower-case hex digits). What a log line or a command's message quotes passes through here, so
// that no value can break the line in two or steer a terminal. Every other byte stays as it is:
// backslashes and quotes, and bytes that are not UTF-8.
std::string EscapeControls(std::string_view s);

// Elements separated by single spaces inside square brackets: [a b]; an empty list is [].
std::string FormatList(const std::vector<std::string>& items);

// Length of the valid UTF-8 sequence starting at s[i] (1 for ASCII), or 0 when the bytes there
// are not valid UTF-8 (truncated, overlong, a surrogate, beyond U+10FFFF).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Pads s with spaces on the right to width characters (UTF-8 code points, not bytes).
std::string PadRight(std::string_view s, size_t width);

// Saturating conversion of whole seconds to a duration: values whose nanoseconds do not fit
// in 64 bits become the largest (or smallest) representable duration.
std::chrono::nanoseconds SecondsToDuration(long long seconds);

}  // namespace vorn
