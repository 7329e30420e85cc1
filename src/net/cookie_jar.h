// An RFC 6265 cookie jar kept in memory. Safe for concurrent use: every operation takes the
// jar's one mutex. The HTTP client asks it for the Cookie header before each request (and each
// redirect hop) and hands it every Set-Cookie of each response.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"

namespace vorn {

struct CookieTarget;

struct Cookie {
  std::string name;
  std::string value;
  std::string domain;  // host for host-only cookies
  std::string path = "/";
  bool hostOnly = true;
  bool secure = false;
  bool httpOnly = false;
  std::optional<std::chrono::system_clock::time_point> expires;  // none: session cookie
  uint64_t creationIndex = 0;  // order of creation, for the RFC 6265 sort
};

class CookieJar {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  CookieJar() = default;
  // A jar that reads the time from clock (tests move time forward without waiting).
  explicit CookieJar(Clock clock) : clock_(std::move(clock)) {}

  // Stores the cookies of a response to url: one Set-Cookie header value each. Values that
  // RFC 6265 says to ignore (no name-value pair, a Domain the host does not match, a URL that
  // is not http or https) are dropped silently.
  void SetCookies(std::string_view url, const std::vector<std::string>& setCookieValues)
      EXCLUDES(mu_);
  // Stores a cookie made by the service itself for url's host (host-only unless c.hostOnly is
  // false), replacing one of the same name, domain and path. c.domain is ignored for host-only
  // cookies; c.creationIndex is assigned by the jar.
  void SetCookie(std::string_view url, Cookie c) EXCLUDES(mu_);
  // The cookies the jar would send to url, longest path first, then earliest created.
  std::vector<Cookie> Cookies(std::string_view url) EXCLUDES(mu_);
  // The Cookie header value for url ("a=b; c=d"), empty when there is none.
  std::string CookieHeader(std::string_view url) EXCLUDES(mu_);

 private:
  void store(Cookie c, std::chrono::system_clock::time_point now) REQUIRES(mu_);
  std::vector<Cookie> match(const CookieTarget& t, std::chrono::system_clock::time_point now)
      REQUIRES(mu_);

  Mutex mu_;
  Clock clock_ = [] { return std::chrono::system_clock::now(); };
  std::vector<Cookie> cookies_ GUARDED_BY(mu_);
  uint64_t nextIndex_ GUARDED_BY(mu_) = 0;
};

// Parses a cookie date the lenient way RFC 6265 section 5.1.1 asks for (used for Expires).
std::optional<std::chrono::system_clock::time_point> ParseCookieDate(std::string_view s);

}  // namespace vorn
