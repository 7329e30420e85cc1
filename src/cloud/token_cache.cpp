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
#include "base/unique_fd.h"

namespace vorn {
namespace {

constexpr std::string_view kFields[] = {"access_token", "token_type", "refresh_token", "expiry",
                                        "expires_in"};

// Why a token cache must not be trusted, or "" when it may be. The file (file: its own status,
// not a link's target; null when there is none yet) must be a regular file of the service's user
// that no one else may write, and its folder must belong to that user or root and be closed to
// others' writes. Otherwise someone else could have put a token of theirs there, and every
// upload would go to their account.
std::string distrust(const struct stat* file, int dirFd, const std::string& dir) {
  const uid_t me = ::geteuid();
  if (file != nullptr) {
    if (S_ISLNK(file->st_mode)) return "it is a symbolic link";
    if (!S_ISREG(file->st_mode)) return "it is not a regular file";
    if (file->st_uid != me) {
      return fmt::format("it is owned by uid {}, not by the service's user (uid {})", file->st_uid,
                         me);
    }
    const mode_t writers = file->st_mode & (S_IWGRP | S_IWOTH);
    if (writers != 0) {
      return fmt::format("its mode {:04o} lets {} write to it", file->st_mode & 07777,
                         writers == S_IWOTH   ? "others"
                         : writers == S_IWGRP ? "its group"
                                              : "its group and others");
    }
  }
  struct stat folder {};
  if (::fstat(dirFd, &folder) != 0) return SysError("stat", dir, errno).text;
  if (folder.st_uid != me && folder.st_uid != 0) {
    return fmt::format(
        "its folder {} is owned by uid {}, neither the service's user (uid {}) nor root", dir,
        folder.st_uid, me);
  }
  // The sticky bit does not help: others may still add the file before it exists.
  if ((folder.st_mode & S_IWOTH) != 0) {
    return fmt::format("its folder {} lets others write to it (mode {:04o})", dir,
                       folder.st_mode & 07777);
  }
  return "";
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
  const std::string dir = ParentDir(path);
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.ok()) return std::nullopt;
  // The checks look at what was opened, not at the name again: nothing can be swapped in
  // between. A link is refused rather than followed; a FIFO put there must not hang the start.
  const std::string name(BaseName(path));
  UniqueFd fd(::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string why;
  struct stat st {};
  if (!fd.ok()) {
    if (errno != ELOOP) return std::nullopt;
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    why = distrust(&st, dirFd.get(), dir);
  } else {
    // A folder in its place cannot be read, as before: no token and nothing to say.
    if (::fstat(fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    why = distrust(&st, dirFd.get(), dir);
  }
  if (!why.empty()) {
    Logf("Warning: ignoring cached token file {}: {}", path, why);
    return std::nullopt;
  }
  auto text = ReadAllFrom(fd.get(), path);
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
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.ok()) {
    Error e = SysError("open", path, errno);
    Logf("Warning: failed to write cached token to {}: {}", path, e);
    return Fail(e);
  }
  // A place that a later start would not read from is no place for the token either.
  struct stat st {};
  const bool exists =
      ::fstatat(dirFd.get(), std::string(BaseName(path)).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  // A folder in its place fails the write below, with its own reason.
  if (std::string why = distrust(exists && !S_ISDIR(st.st_mode) ? &st : nullptr, dirFd.get(), dir);
      !why.empty()) {
    Logf("Warning: not saving the token to {}: {}", path, why);
    return Fail("{}", why);
  }
  if (Status s = WriteFileAtomicAt(dirFd.get(), path, *bytes); !s) {
    Logf("Warning: failed to write cached token to {}: {}", path, s.error());
    return s;
  }
  return Ok();
}

}  // namespace vorn
