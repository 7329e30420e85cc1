/*
 * Builds Error values from other errors and from errno, carrying the fields callers branch on
 * beside the text.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace vorn {

std::unexpected<Error> Wrap(const Error& inner, std::string_view context) {
  Error e(fmt::format("{}: {}", context, inner.text), inner.kind);
  // The constructor sets only text and kind, so the remaining fields are copied by hand; a field
  // added to Error needs a line here.
  e.sysErrno = inner.sysErrno;
  e.retryAfter = inner.retryAfter;
  return std::unexpected(std::move(e));
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* msg = strerror_r(err, buf, sizeof buf);
  std::string text(msg);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  Error e(fmt::format("{} {}: {}", op, path, ErrnoText(err)),
          err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kOther);
  e.sysErrno = err;
  return e;
}

}  // namespace vorn
