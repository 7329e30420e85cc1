/*
 * Keeps an OAuth token between runs as a small JSON file. Saving encodes the token first, then
 * creates the folder, then replaces the file by way of a temporary one, so a token that cannot be
 * encoded leaves the disk untouched. Loading reads and decodes the file, and gives no token when
 * it is missing, unreadable or malformed. The path may be empty when no place for the file is
 * known, and both directions check for that first.
 */
#include "connectors/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/json.h"
#include "platform/log.h"

namespace vorn {
namespace {

// The order is part of the decoder: DecodeCachedToken takes indexes 0 to 2 as strings, 3 as the
// expiry and the rest as the integer. A new key needs a branch there and a line in
// EncodeCachedToken, which spells the keys out itself.
constexpr std::string_view kFields[] = {"access_token", "token_type", "refresh_token", "expiry",
                                        "expires_in"};

// The folder part of a path as a path join would give it: "." for a bare name.
std::string parentDir(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) return ".";
  return dir;
}

// Creates dir and every missing parent, each new one with mode 0700.
Status makeDirs(const std::string& dir) {
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder. Any failure of stat, not just a
  // missing path, goes on to mkdir, whose errno is then the one reported.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysError("mkdir", dir, ENOTDIR));
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  // The root is its own parent and a bare relative name has an empty one; either ends the
  // recursion.
  if (!parent.empty() && parent != dir) {
    if (Status s = makeDirs(parent); !s) return s;
  }
  // EEXIST is accepted because another process may create the folder between the stat above and
  // this call.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(SysError("mkdir", dir, errno));
  return Ok();
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // write may take fewer bytes than it was given: if 60 of 100 are taken, the next turn offers
    // the remaining 40.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Replaces path with data so that a reader (or a crash) sees the old or the new file whole.
Status writeFileAtomic(const std::string& path, std::string_view data) {
  std::filesystem::path p(path);
  // The temporary file lies in the target's own folder because rename cannot cross file systems.
  // For /a/t.json the template is /a/.t.json.tmp-XXXXXX; mkstemp fills in the last six characters
  // in place, so the later messages and the unlink use the real name.
  std::string tmp = (p.parent_path() / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file with mode 0600: the token is never readable by others.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Fail(SysError("open", tmp, errno));
  Status s = writeAll(fd, data, tmp);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file. s keeps the first error, which skips the later steps except close: that runs
  // in either case, so the descriptor is not leaked.
  if (s && ::fsync(fd) != 0) s = Fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0 && s) s = Fail(SysError("close", tmp, errno));
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0)
    s = Fail(SysError("rename", tmp + " " + path, errno));
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  // Make the rename itself durable; a failure here loses nothing already written.
  int dirFd = ::open(parentDir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
  return Ok();
}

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
  // The access token and the expiry are written even when empty or unset; the other fields are
  // left out when empty or zero, and decoding then leaves them as a new Token has them.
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
  // A file holding just null decodes to a default Token, so LoadTokenCache returns a token for it
  // rather than nullopt.
  if (doc->IsNull()) return t;
  if (doc->type != JsonValue::Type::Object)
    return Fail("want a JSON object, got {}", doc->TypeName());
  std::string* strings[] = {&t.AccessToken, &t.TokenType, &t.RefreshToken};
  for (const auto& [key, value] : doc->members) {
    int i = MatchField(key, kFields);
    if (i < 0 || value.IsNull()) continue;
    std::string_view name = kFields[static_cast<size_t>(i)];
    if (i <= 2) {
      if (value.type != JsonValue::Type::String)
        return Fail("{}: want a string, got {}", EncodeJsonString(name), value.TypeName());
      *strings[static_cast<size_t>(i)] = value.text;
    } else if (i == 3) {
      if (value.type != JsonValue::Type::String)
        return Fail("{}: want an RFC 3339 time string, got {}", EncodeJsonString(name),
                    value.TypeName());
      auto expiry = ParseRfc3339(value.text);
      if (!expiry) return Wrap(expiry.error(), "\"expiry\": {}", expiry.error());
      t.Expiry = *expiry;
    } else {
      if (value.type != JsonValue::Type::Number || !value.isInt64)
        return Fail("{}: want a 64-bit integer, got {}", EncodeJsonString(name), value.Describe());
      t.ExpiresIn = value.integer;
    }
  }
  return t;
}

std::optional<Token> LoadTokenCache(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = ReadWholeFile(path);
  // A read failure is not logged, whether the file is missing or cannot be opened; a warning comes
  // only for text that was read but does not decode.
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
    return Wrap(bytes.error(), "cannot encode the token: {}", bytes.error());
  }
  std::string dir = parentDir(path);
  if (Status s = makeDirs(dir); !s) {
    Logf("Warning: failed to create token cache directory {}: {}", dir, s.error());
    return s;
  }
  if (Status s = writeFileAtomic(path, *bytes); !s) {
    Logf("Warning: failed to write cached token to {}: {}", path, s.error());
    return s;
  }
  return Ok();
}

}  // namespace vorn
