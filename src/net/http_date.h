// Reads the three date forms of HTTP (RFC 9110 section 5.6.7): the IMF-fixdate
// ("Sun, 06 Nov 1994 08:49:37 GMT"), the obsolete RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT")
// and the asctime() form ("Sun Nov  6 08:49:37 1994"). Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace vorn {

// The instant the value names (UTC), trying the forms in the order above; the first form that
// matches the whole value wins. A two-digit RFC 850 year means 19YY from 69 on, else 20YY.
// None when no form matches or the date does not exist.
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view value);

}  // namespace vorn
