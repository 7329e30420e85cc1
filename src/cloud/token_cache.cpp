#include "cloud/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace vorn {
namespace {

constexpr std::string_view kFields[] = {"access_token", "token_type", "refresh_token", "expiry",
                                        "expires_in"};

}  // namespace

std::string TokenCachePath(std::string_view tokenFile) {
  if (!tokenFile.empty()) return std::string(tokenFile);
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  std::string joined =
      (std::filesystem::path(home) / ".vornfileservice" / "oauth2_token.json").lexically_normal();
  return joined;
}

Result<std::string> EncodeCachedToken(const Token& t) {
  std::string expiry = FormatRfc3339(t.Expiry);
  // Four-digit years only: anything else would not read back as RFC 3339.
  if (expiry.size() < 5 || expiry[0] < '0' || expiry[0] > '9' || expiry[4] != '-')
    return Fail("expiry {} is outside the years 0000-9999", expiry);
  std::string out = "{\n  \"access_token\": " + EncodeJsonString(t.AccessToken);
  if (!t.TokenType.empty()) out += ",\n  \"token_type\": " + EncodeJsonString(t.TokenType);
  if (!t.RefreshToken.empty()) out += ",\n  \"refresh_token\": " + EncodeJsonString(t.RefreshToken);
  out += ",\n  \"expiry\": " + EncodeJsonString(expiry);
  if (t.ExpiresIn != 0) out += ",\n  \"expires_in\": " + std::to_string(t.ExpiresIn);
  out += "\n}";
  return out;
}

Result<Token> DecodeCachedToken(std::string_view text) {
  auto doc = ParseJson(text, {.allowTrailing = false});
  if (!doc) return Fail(doc.error());
  Token t;
  if (doc->IsNull()) return t;
  if (doc->type != JsonValue::Type::Object)
    return WrongJsonType("the token cache", "an object", *doc);
  std::string* strings[] = {&t.AccessToken, &t.TokenType, &t.RefreshToken};
  for (const auto& [key, value] : doc->members) {
    int i = MatchField(key, kFields);
    if (i < 0 || value.IsNull()) continue;
    std::string_view name = kFields[static_cast<size_t>(i)];
    if (i <= 2) {
      if (value.type != JsonValue::Type::String)
        return WrongJsonType(EncodeJsonString(name), "a string", value);
      *strings[static_cast<size_t>(i)] = value.text;
    } else if (i == 3) {
      if (value.type != JsonValue::Type::String)
        return WrongJsonType(EncodeJsonString(name), "an RFC 3339 time string", value);
      auto expiry = ParseRfc3339(value.text);
      if (!expiry) return Wrap(expiry.error(), "\"expiry\"");
      t.Expiry = *expiry;
    } else {
      if (value.type != JsonValue::Type::Number || !value.isInt64)
        return WrongJsonType(EncodeJsonString(name), "a 64-bit integer", value);
      t.ExpiresIn = value.integer;
    }
  }
  return t;
}

std::optional<Token> LoadTokenCache(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  auto tok = DecodeCachedToken(*text);
  if (!tok) {
    Logf("Warning: failed to parse cached token file {}: {}", path, tok.error());
    return std::nullopt;
  }
  return *tok;
}

Status SaveTokenCache(const std::string& path, const Token& t) {
  if (path.empty()) {
    return Fail("no token file: \"tokenFile\" is not set and HOME is unset or empty");
  }
  auto bytes = EncodeCachedToken(t);
  if (!bytes) {
    Logf("Warning: failed to serialize token for caching: {}", bytes.error());
    return Wrap(bytes.error(), "cannot encode the token");
  }
  std::string dir = ParentDir(path);
  if (Status s = MakeDirs(dir); !s) {
    Logf("Warning: failed to create token cache directory {}: {}", dir, s.error());
    return s;
  }
  if (Status s = WriteFileAtomic(path, *bytes); !s) {
    Logf("Warning: failed to write cached token to {}: {}", path, s.error());
    return s;
  }
  return Ok();
}

}  // namespace vorn
