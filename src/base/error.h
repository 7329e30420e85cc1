// Error values and results. Every operation that can fail returns Result<T> (or Status when it
// has no value); nothing is thrown across a module boundary. An Error carries the text a user
// reads and, where a caller must branch on it, a kind. Errors are plain values: copy them freely
// between threads.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

enum class ErrorKind {
  kOther,
  kNotExist,     // the system's "no such file or directory"
  kEndOfInput,   // a decoder found no value at all
  kRateLimited,  // the storage service answered 429; retryAfter says how long to wait
  kTimeout,      // a time limit or deadline ran out
  kRefused,      // not delivered because of what the entry is, not an outage (the text says
                 // why): a link that leads out of the watched folders, a name or size the
                 // mirror's disk cannot hold. Trying again changes nothing until the entry does.
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kOther;
  int sysErrno = 0;                        // errno of a system call, 0 otherwise
  std::chrono::nanoseconds retryAfter{0};  // only for kRateLimited

  Error() = default;
  explicit Error(std::string t, ErrorKind k = ErrorKind::kOther) : text(std::move(t)), kind(k) {}
  const std::string& Text() const { return text; }
  bool Is(ErrorKind k) const { return kind == k; }
};

// std::expected itself is not must-use in libstdc++ 12: these two are, so a caller that drops
// an error does not compile (the build turns -Wunused-result into an error).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}
};

class [[nodiscard]] Status : public std::expected<void, Error> {
 public:
  using std::expected<void, Error>::expected;
  Status(std::expected<void, Error> e) : std::expected<void, Error>(std::move(e)) {}
};

inline Status Ok() { return {}; }

// Builds an unexpected error from a fmt format: `return Fail("failed to fetch buckets: {}", err);`
template <class... Args>
[[nodiscard]] std::unexpected<Error> Fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}
[[nodiscard]] inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The inner error under a context, keeping its kind: Wrap(err, "failed to fetch buckets")
// reads "failed to fetch buckets: <err's text>".
[[nodiscard]] std::unexpected<Error> Wrap(const Error& inner, std::string_view context);

// The system's reason for errno in lower case, as in "no such file or directory".
std::string ErrnoText(int err);

// A failed system call on a path: "open /x: no such file or directory". ENOENT gives kNotExist.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace vorn

template <>
struct fmt::formatter<vorn::Error> : fmt::formatter<std::string_view> {
  auto format(const vorn::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text, ctx);
  }
};
