/*
 * Builds text by hand for messages, mostly one byte at a time. Durations are composed from the
 * last character back to the first in a fixed buffer, with two helpers that take and return the
 * write position. Quoting rests on the UTF-8 check, which decides whether a non-ASCII run is
 * copied or escaped. Nothing is shared between calls.
 */
#include "base/format.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vorn {
namespace {

// Writes the fraction of v with prec digits into the end of buf, dropping trailing zeros.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Scanning starts at the last digit, so zeros seen before the first non-zero digit are the
  // trailing ones. v is left divided by 10^prec for the caller to print as the whole part: 1500000
  // with prec 6 writes ".5" and leaves 1. An all-zero fraction writes no point either.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Zero needs its own branch because the loop would write no digit, and "1h0m0s" depends on it.
size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

// i must be below s.size(). The lead byte gives the length, then every continuation byte must
// match 10xxxxxx. A stray continuation byte or a sequence cut off by the end yields 0.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  if (n == 2 && c < 0xC2) return 0;  // overlong
  if (n == 3) {
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;  // overlong, surrogate
  }
  if (n == 4) {
    auto c1 = static_cast<unsigned char>(s[i + 1]);
    // F0 followed by less than 90 is overlong, and F4 followed by 90 or more lies beyond U+10FFFF.
    if ((c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90)) return 0;
  }
  return n;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the smallest int64 value defined, whose magnitude does
  // not fit in int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // 90500000000 ns gives ".5" here and leaves 90, then 30 as seconds and 1 as minutes:
    // "1m30.5s".
    w = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        // Only one byte is consumed, so the next is judged afresh: C3 28 becomes \xc3 followed by
        // "(".
        out += fmt::format("\\x{:02x}", c);
        i++;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    i++;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view s) {
  // The cast matters where char is signed: bytes from 80 up would be negative and count as
  // controls.
  auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
  if (std::none_of(s.begin(), s.end(), isControl)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    if (!isControl(c)) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Items are not quoted, so one containing a space looks like two.
std::string FormatList(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

std::string PadRight(std::string_view s, size_t width) {
  size_t chars = 0;
  for (char c : s) {
    // Continuation bytes are not counted, so "né" is 2 characters in 3 bytes and gets 2 spaces at
    // width 4. Longer text is never cut.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) chars++;
  }
  std::string out(s);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::chrono::nanoseconds SecondsToDuration(long long seconds) {
  // The limit is 9223372036 whole seconds. It is checked before the conversion below, whose
  // multiplication by 10^9 would otherwise overflow.
  constexpr long long kMax = std::numeric_limits<int64_t>::max() / 1000000000LL;
  if (seconds > kMax) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::max());
  if (seconds < -kMax) return std::chrono::nanoseconds(std::numeric_limits<int64_t>::min());
  return std::chrono::seconds(seconds);
}

}  // namespace vorn
