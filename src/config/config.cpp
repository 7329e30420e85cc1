/*
 * Turns configuration text into a Config: ParseJson builds a tree, and Decoder walks it, writing
 * into one record after another. Each record has a table of key names whose positions are the case
 * numbers of its switch, and forMembers ties the two together. Small readers check each value's
 * type before storing it. The first error stops the walk and comes back with the value's path and
 * position, so a caller gets either a whole Config or an error.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "base/json.h"

namespace vorn {
namespace {

// Walks the ordered JSON tree into the records. Later duplicate keys decode over earlier ones:
// scalars and lists replace, objects (sections and list elements) fill in only what they name.
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}

  Status decodeConfig(const JsonValue& v, Config& c) {
    // A top-level null is accepted and leaves each field at its default.
    if (v.IsNull()) return Ok();
    // The order matters: a name's position is its case number below, so "stateDir" at position 4
    // is read by case 4. Inserting a name in the middle shifts the cases after it.
    static constexpr std::array<std::string_view, 15> kFields = {
        "folders",           "workDir",       "dstPath",   "vornCloud",   "stateDir",
        "maxEventsPerRound", "initialSync",   "watchMode", "exclude",     "excludeFrom",
        "keepModes",         "rescanSeconds", "keepLinks", "versionsDir", "keepVersionsDays"};
    return forMembers(v, "", kFields, [&](int f, const JsonValue& m, const std::string& path) {
      switch (f) {
        case 0:
          return stringList(m, path, c.Folders);
        case 1:
          return string(m, path, c.WorkingDirectory);
        case 2:
          return string(m, path, c.Dst);
        case 3:
          return section(m, path, c.VornCloud, &Decoder::decodeCloud);
        case 4:
          return string(m, path, c.StateDir);
        case 5:
          return integer(m, path, c.MaxEventsPerRound);
        case 6:
          return boolean(m, path, c.InitialSync);
        case 7:
          return watchMode(m, path, c.WatchMode);
        case 8:
          return patternList(m, path, c.Exclude);
        case 9:
          return string(m, path, c.ExcludeFrom);
        case 10:
          return boolean(m, path, c.KeepModes);
        case 11:
          return rescanSeconds(m, path, c.RescanSeconds);
        case 12:
          return boolean(m, path, c.KeepLinks);
        case 13:
          return string(m, path, c.VersionsDir);
        // Stands for position 14, "keepVersionsDays". A name appended to the table needs a case of
        // its own, or it would be decoded as this field.
        default:
          return keepVersionsDays(m, path, c.KeepVersionsDays);
      }
    });
  }

 private:
  // Needs no null check of its own, since section has dealt with null before calling it; the same
  // holds for decodeOAuth2.
  Status decodeCloud(const JsonValue& v, const std::string& at, VornCloudConfig& c) {
    static constexpr std::array<std::string_view, 7> kFields = {
        "baseUrl", "bucketId", "authToken", "oauth2", "timeout", "retryCount", "bucketMappings"};
    return forMembers(v, at, kFields, [&](int f, const JsonValue& m, const std::string& path) {
      switch (f) {
        case 0:
          return string(m, path, c.BaseURL);
        case 1:
          return string(m, path, c.BucketID);
        case 2:
          return string(m, path, c.AuthToken);
        case 3:
          return section(m, path, c.OAuth2, &Decoder::decodeOAuth2);
        case 4:
          return integer(m, path, c.Timeout);
        case 5:
          return integer(m, path, c.RetryCount);
        default:
          return mappings(m, path, c.BucketMappings);
      }
    });
  }

  Status decodeOAuth2(const JsonValue& v, const std::string& at, OAuth2DeviceFlowConfig& c) {
    static constexpr std::array<std::string_view, 5> kFields = {"issuerUrl", "realm", "clientId",
                                                                "scopes", "tokenFile"};
    return forMembers(v, at, kFields, [&](int f, const JsonValue& m, const std::string& path) {
      switch (f) {
        case 0:
          return string(m, path, c.IssuerURL);
        case 1:
          return string(m, path, c.Realm);
        case 2:
          return string(m, path, c.ClientID);
        case 3:
          return stringList(m, path, c.Scopes);
        default:
          return string(m, path, c.TokenFile);
      }
    });
  }

  Status decodeMapping(const JsonValue& v, const std::string& at, BucketMapping& m) {
    // A null list element changes nothing: a new mapping stays empty, and one decoded under an
    // earlier duplicate key keeps its values.
    if (v.IsNull()) return Ok();
    static constexpr std::array<std::string_view, 4> kFields = {"folder", "bucketId", "exclude",
                                                                "excludeFrom"};
    return forMembers(v, at, kFields, [&](int f, const JsonValue& mv, const std::string& path) {
      switch (f) {
        case 0:
          return string(mv, path, m.Folder);
        case 1:
          return string(mv, path, m.BucketID);
        case 2:
          return patternList(mv, path, m.Exclude);
        default:
          return string(mv, path, m.ExcludeFrom);
      }
    });
  }

  // Calls fn for each known member in document order, which is what lets a later duplicate key
  // win. The path passed on is used in error messages: inside "vornCloud", the member "retryCount"
  // gets "vornCloud.retryCount", while at the top level, where at is empty, the name stands alone.
  template <size_t N, class Fn>
  Status forMembers(const JsonValue& v, const std::string& at,
                    const std::array<std::string_view, N>& fields, Fn&& fn) {
    if (v.type != JsonValue::Type::Object) return typeError(v, at, "an object");
    for (const auto& [key, member] : v.members) {
      int f = MatchField(key, fields);
      // Keys that match no field are skipped without an error.
      if (f < 0) continue;
      std::string path = at.empty() ? std::string(fields[static_cast<size_t>(f)])
                                    : at + "." + std::string(fields[static_cast<size_t>(f)]);
      if (auto st = fn(f, member, path); !st) return st;
    }
    return Ok();
  }

  // Null discards the whole section, including what an earlier duplicate key set. An empty object
  // still makes the section present, with its fields at their defaults.
  template <class T>
  Status section(const JsonValue& v, const std::string& path, std::optional<T>& out,
                 Status (Decoder::*decode)(const JsonValue&, const std::string&, T&)) {
    if (v.IsNull()) {
      out.reset();
      return Ok();
    }
    if (v.type != JsonValue::Type::Object) return typeError(v, path, "an object");
    // An existing section is kept so that a repeated key adds to it: {"timeout": 5} followed by
    // {"retryCount": 2} ends with both values set.
    if (!out) out.emplace();
    return (this->*decode)(v, path, *out);
  }

  // Null keeps the current value, be it the default or one from an earlier duplicate key; the
  // number and boolean readers do the same.
  Status string(const JsonValue& v, const std::string& path, std::string& out) {
    if (v.IsNull()) return Ok();
    if (v.type != JsonValue::Type::String) return typeError(v, path, "a string");
    out = v.text;
    return Ok();
  }

  Status watchMode(const JsonValue& v, const std::string& path, std::string& out) {
    // Only strings are judged here. Null and other types go on to string, which keeps the current
    // mode for null and reports the rest as not being a string.
    if (v.type == JsonValue::Type::String && v.text != "auto" && v.text != "poll") {
      return typeError(v, path, "\"auto\" or \"poll\"");
    }
    return string(v, path, out);
  }

  Status integer(const JsonValue& v, const std::string& path, int64_t& out) {
    if (v.IsNull()) return Ok();
    if (v.type != JsonValue::Type::Number || !v.isInt64) {
      return typeError(v, path, "a whole number in the 64-bit range");
    }
    out = v.integer;
    return Ok();
  }

  // Past 68 years a period means nothing, and seconds beyond it overflow a duration.
  Status rescanSeconds(const JsonValue& v, const std::string& path, int64_t& out) {
    if (v.IsNull()) return Ok();
    // The type and isInt64 are tested before v.integer is compared. Both ends of the range are
    // accepted, so 2147483647 passes and 2147483648 is an error.
    if (v.type != JsonValue::Type::Number || !v.isInt64 || v.integer < 0 ||
        v.integer > kMaxRescan) {
      return typeError(v, path, "a whole number of seconds from 0 to 2147483647");
    }
    out = v.integer;
    return Ok();
  }
  // The error text above spells this limit out, so the two must change together.
  static constexpr int64_t kMaxRescan = 2147483647;

  // No "for ever": a version kept that long is a file nobody looks after (a large number keeps
  // them for centuries, which is as good).
  Status keepVersionsDays(const JsonValue& v, const std::string& path, int64_t& out) {
    if (v.IsNull()) return Ok();
    if (v.type != JsonValue::Type::Number || !v.isInt64 || v.integer < 1 ||
        v.integer > kMaxKeepVersionsDays) {
      return typeError(v, path,
                       fmt::format("a whole number of days from 1 to {}", kMaxKeepVersionsDays));
    }
    out = v.integer;
    return Ok();
  }

  Status boolean(const JsonValue& v, const std::string& path, bool& out) {
    if (v.IsNull()) return Ok();
    if (v.type != JsonValue::Type::Bool) return typeError(v, path, "true or false");
    out = v.boolean;
    return Ok();
  }

  // Unlike the scalar readers, null here empties the list.
  Status stringList(const JsonValue& v, const std::string& path, std::vector<std::string>& out) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (v.type != JsonValue::Type::Array) return typeError(v, path, "a list of strings");
    // Resizing keeps the strings already there, and a null element leaves its slot alone: ["a",
    // "b"] followed by a repeated key with [null] gives ["a"].
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); i++) {
      if (auto st = string(v.items[i], fmt::format("{}[{}]", path, i), out[i]); !st) return st;
    }
    return Ok();
  }

  // Like a list of strings, each kept with its line for messages about the pattern.
  Status patternList(const JsonValue& v, const std::string& path, std::vector<PatternLine>& out) {
    // Decoding into a fresh list means a null element becomes an empty pattern instead of keeping
    // an earlier one, and a type error leaves out as it was.
    std::vector<std::string> texts;
    if (auto st = stringList(v, path, texts); !st) return st;
    out.clear();
    // texts has one entry per item of v, so the index fits both; for null it is empty and v.items
    // is not touched.
    for (size_t i = 0; i < texts.size(); ++i) {
      out.push_back(PatternLine{std::move(texts[i]),
                                static_cast<int64_t>(LineColumn(text_, v.items[i].offset).first)});
    }
    return Ok();
  }

  Status mappings(const JsonValue& v, const std::string& path, std::vector<BucketMapping>& out) {
    if (v.IsNull()) {
      out.clear();
      return Ok();
    }
    if (v.type != JsonValue::Type::Array) return typeError(v, path, "a list of objects");
    // Elements that exist already are decoded over, so a repeated key fills them in.
    out.resize(v.items.size());
    // With [{"folder": "/a"}] and then [{"bucketId": "b"}] under the same key, the single mapping
    // ends with both fields; a shorter second list drops the surplus mappings.
    for (size_t i = 0; i < v.items.size(); i++) {
      if (auto st = decodeMapping(v.items[i], fmt::format("{}[{}]", path, i), out[i]); !st) {
        return st;
      }
    }
    return Ok();
  }

  // Builds the error shared by the readers. It converts to Status, so a caller can return it
  // directly.
  std::unexpected<Error> typeError(const JsonValue& v, const std::string& path,
                                   std::string_view expected) {
    auto [line, col] = LineColumn(text_, v.offset);
    std::string where = path.empty() ? "the top level" : path;
    return Fail("invalid configuration: {} must be {}, found {} (near line {}, column {})", where,
                expected, v.Describe(), line, col);
  }

  // A view, not a copy: it must be the very text the tree was parsed from, because value offsets
  // are turned into lines and columns with it, and it must outlive the decoder.
  std::string_view text_;
};

}  // namespace

Result<Config> DecodeConfig(std::string_view contents) {
  auto root = ParseJson(contents);
  if (!root) {
    // Passed on unwrapped, so a caller can tell text without any value from malformed JSON by the
    // error's kind.
    if (root.error().Is(ErrorKind::kEndOfInput)) return std::unexpected(root.error());
    return Wrap(root.error(), "invalid configuration");
  }
  Config config;
  Decoder decoder(contents);
  // On failure the partly filled config is dropped and only the error is returned.
  if (auto st = decoder.decodeConfig(*root, config); !st) return std::unexpected(st.error());
  return config;
}

}  // namespace vorn
