/*
 * Judges a base name by its final character alone; the reason function asks WatchedName first, so
 * a reason exists exactly when the name is refused.
 */
#include "watch/name_filter.h"

#include <fmt/format.h>

namespace vorn {
namespace {

bool nameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

// Whether name ends in a complete, well-formed UTF-8 sequence of two to four bytes (no overlong
// form, no surrogate, nothing above U+10FFFF).
bool endsInMultiByte(std::string_view name) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(name[i]); };
  size_t n = name.size();
  size_t cont = 0;
  while (cont < 3 && cont < n && (byte(n - 1 - cont) & 0xC0) == 0x80) ++cont;
  // Without a byte before the continuation run, n - 1 - cont would wrap around. For "é" (C3 A9),
  // cont is 1 and lead is C3.
  if (cont == 0 || cont == n) return false;
  const unsigned char lead = byte(n - 1 - cont);
  const unsigned char second = byte(n - cont);
  switch (cont) {
    case 1:
      return lead >= 0xC2 && lead <= 0xDF;
    case 2:
      if ((lead & 0xF0) != 0xE0) return false;
      // E0 80..9F would re-encode code points below U+0800; ED A0..BF would be surrogates.
      if (lead == 0xE0) return second >= 0xA0;
      if (lead == 0xED) return second < 0xA0;
      return true;
    // Here cont is 3; a fourth continuation byte would be taken as lead and fail the range.
    default:
      if (lead < 0xF0 || lead > 0xF4) return false;
      if (lead == 0xF0) return second >= 0x90;
      if (lead == 0xF4) return second < 0x90;
      return true;
  }
}

}  // namespace

bool WatchedName(std::string_view name) {
  if (name.empty()) return false;
  return nameByte(static_cast<unsigned char>(name.back())) || endsInMultiByte(name);
}

std::optional<std::string> NameFilterReason(std::string_view name) {
  if (WatchedName(name)) return std::nullopt;
  if (name.empty()) return "empty name";
  const unsigned char c = static_cast<unsigned char>(name.back());
  if (c >= 0x80) return "ends in a byte that completes no UTF-8 character";
  if (c < 0x20 || c == 0x7F) return fmt::format("ends in control character 0x{:02x}", c);
  // Only printable ASCII, space included, gets this far, so the message stays valid text.
  return fmt::format("ends in '{}'", static_cast<char>(c));
}

}  // namespace vorn
