// JSON reading and writing on top of nlohmann-json, with the rules this service needs that the
// library's DOM does not keep: members in document order (duplicate keys included), the exact
// text of numbers, and each value's position for error messages. Reading stops after the first
// value; whatever follows is the caller's business. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorn {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;      // a string's value, or a number as written
  bool isInt64 = false;  // a number written as an integer that fits in int64
  int64_t integer = 0;   // its value when isInt64
  std::vector<std::pair<std::string, JsonValue>> members;  // objects, in document order
  std::vector<JsonValue> items;                            // arrays
  size_t offset = 0;  // byte offset of the end of the value in the input

  // Defined out of line: clang instantiates the member vectors too early when the recursive
  // std::pair meets an inline default constructor, and the fuzz build uses clang.
  JsonValue();

  bool IsNull() const { return type == Type::Null; }
  // "string", "number", "object", ... for messages.
  std::string_view TypeName() const;
  // The value as a user would recognise it in a message: a string quoted, a number as
  // written, the other kinds by their type name.
  std::string Describe() const;
};

struct JsonParseOptions {
  bool allowTrailing = true;  // false: only white space may follow the value
  bool rejectBom = true;      // a UTF-8 byte-order mark is an error, not skipped
  // For a peer's answers: each byte inside a string that is not part of valid UTF-8 becomes
  // U+FFFD instead of failing the whole document. Bytes outside strings stay errors.
  bool replaceInvalidUtf8 = false;
  // For the service's own files (EncodeJsonBytes): an escape \udc80 to \udcff that no high
  // surrogate escape comes before stands for the single byte 80 to ff, so a string reads back as
  // the bytes it was written from, UTF-8 or not.
  bool byteEscapes = false;
};

// Reads one JSON value from the start of text. Blank or empty input fails with kind kEndOfInput.
// Messages read "<what went wrong> at line L, column C".
Result<JsonValue> ParseJson(std::string_view text, JsonParseOptions opts = {});

// 1-based line and column of a byte offset, for messages.
std::pair<size_t, size_t> LineColumn(std::string_view text, size_t offset);

// The one wording for a JSON value of the wrong kind, wherever JSON is read into a struct:
// "<what> must be <expected>, found <value as Describe gives it>", for example
// "\"access_token\" must be a string, found number 5".
std::unexpected<Error> WrongJsonType(std::string_view what, std::string_view expected,
                                     const JsonValue& found);

// Index of the field a key names: an exact match first, else one that ignores ASCII letter case;
// -1 when the key names no field.
int MatchField(std::string_view key, std::span<const std::string_view> fields);

// A JSON string literal, quotes included, escaped the way the service's JSON output must be:
// "<", ">", "&" as \u003c \u003e \u0026, U+2028/U+2029 as \u2028 \u2029, bytes that are not
// valid UTF-8 as \ufffd, other non-ASCII characters as they are.
std::string EncodeJsonString(std::string_view s);

// As EncodeJsonString, but byte-exact, for what the service writes to read back itself (state
// files) or prints for scripts to match against the disk (paths): each byte that is not part of
// valid UTF-8 is written as \udcXX, a lone low surrogate that no real text holds, which
// ParseJson with byteEscapes reads back as that byte.
std::string EncodeJsonBytes(std::string_view s);

}  // namespace vorn
