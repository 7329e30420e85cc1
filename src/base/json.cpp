/*
 * Turns JSON text into a tree of values and writes string literals back out. Reading may first
 * rewrite the text, to replace invalid bytes or to set aside strings with byte escapes, and then
 * runs the library's SAX parser over it. A counter shared by the input iterator and the tree
 * builder ties each callback to a byte offset, which is also how the set-aside strings find their
 * way back into the tree. Rewriting has to finish before parsing starts, since offsets refer to
 * the text the parser actually reads.
 */
#include "base/json.h"

#include <fmt/format.h>

#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"

namespace vorn {
namespace {

// An input iterator that counts the bytes the parser has consumed, so SAX callbacks know where
// in the text they are.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, size_t* consumed) : p_(p), consumed_(consumed) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }
  bool operator!=(const CountingIterator& o) const { return p_ != o.p_; }

 private:
  const char* p_;
  // A pointer, not a count, because the parser works on copies of the iterator and all of them
  // must advance the same counter. It belongs to ParseJson and must outlive the parse.
  size_t* consumed_;
};

// Strings read byte-exact (see byteEscapesIn), by the offset just past their closing quote.
using ExactStrings = std::unordered_map<size_t, std::string>;

// Receives the parser's events and keeps the open containers on a stack. A finished value goes
// into the innermost open container, or becomes the root when none is open. Returning false from a
// callback stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(const size_t* consumed, const ExactStrings* exact)
      : consumed_(consumed), exact_(exact) {}

  bool null() override { return add(JsonValue{}); }
  bool boolean(bool v) override {
    JsonValue j;
    j.type = JsonValue::Type::Bool;
    j.boolean = v;
    return add(std::move(j));
  }
  bool number_integer(number_integer_t v) override {
    JsonValue j = number(std::to_string(v));
    j.isInt64 = true;
    j.integer = v;
    return add(std::move(j));
  }
  bool number_unsigned(number_unsigned_t v) override {
    JsonValue j = number(std::to_string(v));
    // An unsigned value above the int64 maximum, such as 9223372036854775808, stays a number with
    // its text but without isInt64, so callers must test that flag before using integer.
    if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      j.isInt64 = true;
      j.integer = static_cast<int64_t>(v);
    }
    return add(std::move(j));
  }
  // The converted double is ignored and the source text kept, so 1.50 stays "1.50" and no
  // precision is lost.
  bool number_float(number_float_t, const string_t& raw) override { return add(number(raw)); }
  bool string(string_t& v) override {
    JsonValue j;
    j.type = JsonValue::Type::String;
    j.text = exactOr(std::move(v));
    return add(std::move(j));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    JsonValue j;
    j.type = JsonValue::Type::Object;
    stack_.push_back(std::move(j));
    // Each open container gets a key slot, so a nested object's keys cannot overwrite the key its
    // parent is still waiting to use.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    keys_.back() = exactOr(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    JsonValue j;
    j.type = JsonValue::Type::Array;
    stack_.push_back(std::move(j));
    keys_.emplace_back();
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t pos, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] parse error at line 1, column 2: "
    // framing; the position is added back in the service's own form.
    if (auto colon = what.find(": "); colon != std::string::npos) what = what.substr(colon + 2);
    errorText = what;
    // The library counts the bytes read, including the offending one, so one less is the
    // zero-based offset of that byte.
    errorOffset = pos > 0 ? pos - 1 : 0;
    return false;
  }

  JsonValue root;
  bool done = false;
  std::string errorText;
  size_t errorOffset = 0;

 private:
  static JsonValue number(std::string raw) {
    JsonValue j;
    j.type = JsonValue::Type::Number;
    j.text = std::move(raw);
    return j;
  }
  // The parser has just read the closing quote of the string it hands over.
  std::string exactOr(std::string parsed) const {
    if (exact_ == nullptr || exact_->empty()) return parsed;
    auto it = exact_->find(*consumed_);
    // The stored string is copied, not moved, because the map is const here.
    return it == exact_->end() ? std::move(parsed) : it->second;
  }
  bool add(JsonValue v) {
    v.offset = *consumed_;
    if (stack_.empty()) {
      root = std::move(v);
      done = true;
    } else if (stack_.back().type == JsonValue::Type::Object) {
      // Appending without a lookup is what keeps duplicate keys and document order. The key is
      // moved out, and the next key event refills the slot.
      stack_.back().members.emplace_back(std::move(keys_.back()), std::move(v));
    } else {
      stack_.back().items.push_back(std::move(v));
    }
    return true;
  }
  // The container and its key slot must both be popped before add runs, so that add sees the
  // parent and the parent's pending key. add also sets the offset again, now to the end of the
  // closed container.
  bool close() {
    JsonValue v = std::move(stack_.back());
    stack_.pop_back();
    keys_.pop_back();
    return add(std::move(v));
  }

  const size_t* consumed_;
  const ExactStrings* exact_;
  // stack_ and keys_ have equal depth at all times. The slot of an array stays empty and unused.
  std::vector<JsonValue> stack_;
  std::vector<std::string> keys_;
};

// The text with every byte inside a string literal that is not part of valid UTF-8 replaced by
// U+FFFD (EF BF BD), one replacement per byte as the writer does; empty when nothing needs it.
std::string replaceInvalidInStrings(std::string_view text) {
  std::string out;
  bool inString = false;
  // Everything before this index is already in out. A replacement can happen only after an opening
  // quote, so copied is at least 2 once one was made, and 0 at the end means the text can be used
  // as it is.
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      inString = c == '"';
      ++i;
    } else if (c == '\\') {
      i += 2;  // the escaped character is ASCII in valid JSON; \u digits are plain ASCII
    } else if (c == '"') {
      inString = false;
      ++i;
    } else if (c < 0x80) {
      ++i;
    } else if (size_t n = Utf8SequenceLength(text, i); n > 0) {
      i += n;
    } else {
      out.append(text.substr(copied, i - copied));
      out += "\xEF\xBF\xBD";
      copied = ++i;
    }
  }
  if (copied == 0) return {};
  out.append(text.substr(copied));
  return out;
}

// The code unit of the \uXXXX escape whose backslash is at s[i], or -1 when there is none.
int escapeAt(std::string_view s, size_t i) {
  // The length test comes first, so any i up to the end of the text may be passed, as the
  // look-ahead for a low surrogate does.
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Encodes by range in one to four bytes: U+00E9 gives C0|3 and 80|29, that is C3 A9. No check for
// surrogates is made here.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The JSON parser refuses a lone surrogate escape. Each string literal holding byte escapes
// (\udc80 to \udcff, no high surrogate escape before) is decoded here into exact, by the offset
// past its closing quote, and the escapes are replaced by \ufffd, of the same length, for the
// parser; returns that text, or empty when nothing needs it. What else is malformed is left for
// the parser to report.
std::string byteEscapesIn(std::string_view text, ExactStrings& exact) {
  std::string out;
  bool inString = false, bytes = false;
  // Every string is decoded from its start, since a byte escape may turn up only near its end and
  // the stored value must be complete.
  std::string decoded;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
        bytes = false;
        decoded.clear();
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      ++i;
      // i is now just past the closing quote, which equals the parser's consumed count when it
      // reports this string or key. Strings without byte escapes are not stored and keep the
      // parser's own decoding.
      if (bytes) exact.insert_or_assign(i, decoded);
      continue;
    }
    if (c != '\\') {
      decoded.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char e = text[i + 1];
    if (e != 'u') {
      // The two views run in parallel, so the index of the letter finds its control character.
      // Quote, backslash and slash are not in the list and stand for themselves.
      constexpr std::string_view from = "bfnrt", to = "\b\f\n\r\t";
      const size_t k = from.find(e);
      decoded.push_back(k == std::string_view::npos ? e : to[k]);
      i += 2;
      continue;
    }
    const int v = escapeAt(text, i);
    if (v < 0) {
      i += 2;
      continue;
    }
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (const int low = escapeAt(text, i + 6); low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(decoded, 0x10000 + ((static_cast<uint32_t>(v) - 0xD800) << 10) +
                                (static_cast<uint32_t>(low) - 0xDC00));
        i += 12;
      } else {
        i += 6;
      }
      continue;
    }
    if (v >= 0xDC80 && v <= 0xDCFF) {
      decoded.push_back(static_cast<char>(v & 0xFF));
      bytes = true;
      if (out.empty()) out.assign(text);
      // Both forms are six bytes long, so the stored offsets and the positions in error messages
      // stay right. Only the copy changes; the loop goes on reading the original text.
      out.replace(i, 6, "\\ufffd");
    } else {
      appendUtf8(decoded, static_cast<uint32_t>(v));
    }
    i += 6;
  }
  return out;
}

bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

JsonValue::JsonValue() = default;

std::unexpected<Error> WrongJsonType(std::string_view what, std::string_view expected,
                                     const JsonValue& found) {
  return Fail("{} must be {}, found {}", what, expected, found.Describe());
}

std::string_view JsonValue::TypeName() const {
  switch (type) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Number:
      return "number";
    case Type::String:
      return "string";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "value";
}

std::string JsonValue::Describe() const {
  switch (type) {
    case Type::Number:
      return "number " + text;
    case Type::String:
      return "string " + EncodeJsonString(text);
    case Type::Bool:
      return boolean ? "bool true" : "bool false";
    default:
      return std::string(TypeName());
  }
}

std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < text.size(); i++) {
    if (text[i] == '\n') {
      line++;
      col = 1;
    } else {
      col++;
    }
  }
  return {line, col};
}

Result<JsonValue> ParseJson(std::string_view text, JsonParseOptions opts) {
  if (isBlank(text))
    return std::unexpected(Error("unexpected end of input", ErrorKind::kEndOfInput));
  // Checked here because the library would skip the mark silently.
  if (opts.rejectBom && text.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid byte-order mark before the JSON value at line 1, column 1");
  }
  // text may point into this string or into unescaped below, so both must live until the error
  // position has been worked out.
  std::string replaced;
  if (opts.replaceInvalidUtf8) {
    replaced = replaceInvalidInStrings(text);
    // Positions in messages then count in the replaced text; lines are the same.
    if (!replaced.empty()) text = replaced;
  }
  ExactStrings exact;
  std::string unescaped;
  if (opts.byteEscapes) {
    // Runs on the text as already replaced, since its offsets must match the very bytes the parser
    // will read.
    unescaped = byteEscapesIn(text, exact);
    if (!unescaped.empty()) text = unescaped;
  }
  size_t consumed = 0;
  TreeBuilder builder(&consumed, exact.empty() ? nullptr : &exact);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  bool ok = false;
  try {
    // The last argument is the library's strict flag: when set, anything but white space after the
    // value is an error. Syntax errors arrive through parse_error and a false result, while the
    // catch below handles what is thrown.
    ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                   !opts.allowTrailing);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  if (!ok || !builder.done) {
    auto [line, col] = LineColumn(text, builder.errorOffset);
    std::string what = builder.errorText.empty() ? "invalid JSON" : builder.errorText;
    return Fail("{} at line {}, column {}", what, line, col);
  }
  return std::move(builder.root);
}

// The exact pass covers all fields before letter case is ignored. With the fields "id" and "ID",
// the key "ID" gives 1, while "Id" gives 0, the first that fits.
int MatchField(std::string_view key, std::span<const std::string_view> fields) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  // Folds A to Z only and does not depend on the locale.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  for (size_t i = 0; i < fields.size(); i++) {
    std::string_view f = fields[i];
    if (f.size() != key.size()) continue;
    bool same = true;
    for (size_t k = 0; k < f.size() && same; k++) same = lower(f[k]) == lower(key[k]);
    if (same) return static_cast<int>(i);
  }
  return -1;
}

namespace {

// bytes: a byte that is not valid UTF-8 is written as \udcXX rather than \ufffd.
std::string encodeString(std::string_view s, bool bytes) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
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
        case '<':
          out += "\\u003c";
          break;
        case '>':
          out += "\\u003e";
          break;
        case '&':
          out += "\\u0026";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    // Anything malformed is escaped byte by byte.
    size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += bytes ? fmt::format("\\udc{:02x}", c) : std::string("\\ufffd");
      i++;
      continue;
    }
    std::string_view seq = s.substr(i, n);
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out.append(seq);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string EncodeJsonString(std::string_view s) { return encodeString(s, false); }

std::string EncodeJsonBytes(std::string_view s) { return encodeString(s, true); }

}  // namespace vorn
