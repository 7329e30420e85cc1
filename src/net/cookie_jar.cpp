/*
 * Keeps cookies in memory and picks the ones that go with a request. A URL is first reduced by
 * parseTarget to host, path and whether it is https; one that fails there neither sets nor gets
 * cookies. Set-Cookie headers pass through parseSetCookie into store, and cookies set directly are
 * checked by SetCookie before they reach it too. CookieHeader builds its text from Cookies, which
 * calls match. store and match use the shared list without locking, so their callers take mu_
 * first.
 */
#include "net/cookie_jar.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <memory>

namespace vorn {

using std::chrono::system_clock;

// Stands outside the unnamed namespace because CookieJar::match takes it as a parameter.
struct CookieTarget {
  std::string host;  // lower case
  std::string path;  // without query
  bool secure = false;
};

namespace {

constexpr std::string_view kWsp = " \t";

// The result is a view into s and lives no longer than the text behind it.
std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kWsp);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kWsp);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7F may be; hence the
  // cast.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(a) == lower(b);
}

// Scheme, host and path of an http or https URL; none for anything else or a URL that does
// not parse, so such URLs neither receive nor set cookies.
std::optional<CookieTarget> parseTarget(std::string_view url);

bool isIpAddress(std::string_view host) {
  // An IPv6 host in a URL is written in brackets, which inet_pton would not accept.
  if (host.starts_with('[')) return true;
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// RFC 6265 section 5.1.3.
bool domainMatch(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !isIpAddress(host);
}

// RFC 6265 section 5.1.4.
bool pathMatch(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // requestPath is longer than cookiePath here, so the index is in range. /docs matches /docs/a
  // but not /docsets.
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

// The request path up to its last slash, without it: /a/b gives /a, and /a gives "/".
std::string defaultPath(std::string_view uriPath) {
  if (uriPath.empty() || uriPath[0] != '/') return "/";
  size_t last = uriPath.rfind('/');
  if (last == 0) return "/";
  return std::string(uriPath.substr(0, last));
}

// The colon (0x3A) is not in these ranges, so a time such as 10:18:14 stays one token.
bool isCookieDelimiter(unsigned char c) {
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

// Reads 1 to maxDigits digits at the start of s that are not followed by another digit.
std::optional<int> leadingNumber(std::string_view& s, size_t minDigits, size_t maxDigits) {
  size_t n = 0;
  while (n < s.size() && std::isdigit(static_cast<unsigned char>(s[n]))) ++n;
  // s is left as it was when the count of digits does not fit, so the caller can try the same
  // token as something else.
  if (n < minDigits || n > maxDigits) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  s.remove_prefix(n);
  return v;
}

std::optional<CookieTarget> parseTarget(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return std::nullopt;
  std::string s(url);
  // With no flags set, a URL without a scheme is refused and not given a guessed one.
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto get = [&](CURLUPart part) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u.get(), part, &p, 0) != CURLUE_OK) return std::nullopt;
    // Copied before curl_free, because the text belongs to libcurl's allocation.
    std::string v(p);
    curl_free(p);
    return v;
  };
  auto scheme = get(CURLUPART_SCHEME);
  auto host = get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return std::nullopt;
  std::string sch = lower(*scheme);
  if (sch != "http" && sch != "https") return std::nullopt;
  CookieTarget t;
  t.host = lower(*host);
  t.path = get(CURLUPART_PATH).value_or("/");
  if (t.path.empty()) t.path = "/";
  t.secure = sch == "https";
  return t;
}

system_clock::time_point addSeconds(system_clock::time_point now, long long secs) {
  using std::chrono::duration_cast;
  // Adding a very large Max-Age to now would overflow the clock, so anything at or beyond the room
  // left becomes the latest time there is.
  auto limit = system_clock::time_point::max() - now;
  auto limitSecs = duration_cast<std::chrono::seconds>(limit).count();
  if (secs >= limitSecs) return system_clock::time_point::max();
  return now + std::chrono::seconds(secs);
}

}  // namespace

// Cuts the text into tokens and gives each to the first field still open that it fits, tried in
// the order time, day, month, year. In "Wed, 09 Jun 2027 10:18:14 GMT", 09 becomes the day, Jun
// the month and 2027 the year; Wed and GMT fit nothing and are dropped.
std::optional<system_clock::time_point> ParseCookieDate(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  std::optional<int> hour, minute, second, day, month, year;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isCookieDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    size_t start = i;
    while (i < s.size() && !isCookieDelimiter(static_cast<unsigned char>(s[i]))) ++i;
    if (i == start) break;
    std::string_view token = s.substr(start, i - start);

    if (!hour) {
      std::string_view t = token;
      auto h = leadingNumber(t, 1, 2);
      if (h && t.starts_with(':')) {
        t.remove_prefix(1);
        auto m = leadingNumber(t, 1, 2);
        if (m && t.starts_with(':')) {
          t.remove_prefix(1);
          auto sec = leadingNumber(t, 1, 2);
          if (sec) {
            // The three are set together, so testing hour alone tells later whether there was a
            // time.
            hour = h, minute = m, second = sec;
            continue;
          }
        }
      }
    }
    if (!day) {
      std::string_view t = token;
      // 2027 has too many digits for a day and falls through to the year.
      if (auto d = leadingNumber(t, 1, 2)) {
        day = d;
        continue;
      }
    }
    if (!month && token.size() >= 3) {
      // Only the first three letters count, so "June" is read like "jun".
      std::string prefix = lower(token.substr(0, 3));
      auto it = std::find(kMonths.begin(), kMonths.end(), prefix);
      if (it != kMonths.end()) {
        month = static_cast<int>(it - kMonths.begin()) + 1;
        continue;
      }
    }
    if (!year) {
      std::string_view t = token;
      if (auto y = leadingNumber(t, 2, 4)) {
        year = y;
        continue;
      }
    }
  }
  if (!hour || !day || !month || !year) return std::nullopt;
  int y = *year;
  // Two-digit years: 94 becomes 1994 and 26 becomes 2026. Values from 100 to 1600 stay as they are
  // and are refused below.
  if (y >= 70 && y <= 99) y += 1900;
  if (y >= 0 && y <= 69) y += 2000;
  if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y),
                                  std::chrono::month(static_cast<unsigned>(*month)),
                                  std::chrono::day(static_cast<unsigned>(*day))};
  // Catches days their month does not have, such as 30 February, which the range test above lets
  // through.
  if (!ymd.ok()) return std::nullopt;
  // system_clock counts nanoseconds in 64 bits: dates past 2262 are as good as never.
  auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
  // 106000 days are about 9.158e18 nanoseconds, below the 64-bit limit of about 9.223e18, with
  // room for the time of day added below.
  constexpr long long kMaxDays = 106'000;
  if (days > kMaxDays) return system_clock::time_point::max();
  if (days < -kMaxDays) return system_clock::time_point::min();
  return system_clock::time_point(std::chrono::sys_days(ymd)) + std::chrono::hours(*hour) +
         std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

namespace {

// A Max-Age value: when the cookie expires (at once for zero or less), or none when the value is
// not a number and the attribute is ignored.
std::optional<system_clock::time_point> maxAgeExpiry(std::string_view val,
                                                     system_clock::time_point now) {
  if (val.empty() || !(std::isdigit(static_cast<unsigned char>(val[0])) || val[0] == '-'))
    return std::nullopt;
  bool negative = val[0] == '-';
  std::string_view digits = negative ? val.substr(1) : val;
  // A lone "-" leaves no digits and is ignored like any other text that is not a number.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char ch) {
        return std::isdigit(static_cast<unsigned char>(ch));
      }))
    return std::nullopt;
  long long secs = 0;
  for (char ch : digits) {
    // Tested before multiplying: up to this bound secs * 10 + 9 still fits. A longer number is
    // held at the maximum, which addSeconds turns into the latest time.
    if (secs > (std::numeric_limits<long long>::max() - 9) / 10) {
      secs = std::numeric_limits<long long>::max();
      break;
    }
    secs = secs * 10 + (ch - '0');
  }
  // The earliest time counts as expired against the current one, so store only deletes the cookie
  // of that name.
  if (negative || secs == 0) return system_clock::time_point::min();
  return addSeconds(now, secs);
}

// The attributes after a Set-Cookie header's name=value, the last of each kind counting.
struct SetCookieAttributes {
  // Held apart because Max-Age wins over Expires whichever comes first in the header.
  std::optional<system_clock::time_point> maxAge, expires;
  std::optional<std::string> domain, path;
  bool secure = false, httpOnly = false;
};

SetCookieAttributes parseAttributes(std::string_view rest, system_clock::time_point now,
                                    std::string_view requestPath) {
  SetCookieAttributes attrs;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    std::string_view av = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    size_t aeq = av.find('=');
    std::string_view an = trim(av.substr(0, aeq));
    std::string_view val =
        aeq == std::string_view::npos ? std::string_view{} : trim(av.substr(aeq + 1));
    if (iequals(an, "expires")) {
      // A date that cannot be read leaves the value of an earlier Expires standing.
      if (auto t = ParseCookieDate(val)) attrs.expires = t;
    } else if (iequals(an, "max-age")) {
      if (auto t = maxAgeExpiry(val, now)) attrs.maxAge = t;
    } else if (iequals(an, "domain")) {
      if (val.empty()) continue;
      // .example.com and example.com mean the same. A lone dot leaves an empty domain, which
      // parseSetCookie treats as none given.
      if (val.starts_with('.')) val.remove_prefix(1);
      attrs.domain = lower(val);
    } else if (iequals(an, "path")) {
      // A path that does not start with a slash falls back to the request's default and still
      // replaces an earlier Path.
      attrs.path = (val.empty() || val[0] != '/') ? defaultPath(requestPath) : std::string(val);
    } else if (iequals(an, "secure")) {
      attrs.secure = true;
    } else if (iequals(an, "httponly")) {
      attrs.httpOnly = true;
    }
  }
  return attrs;
}

// The cookie one Set-Cookie header sets for target, or none when the header is malformed or
// names a domain the target is not in.
std::optional<Cookie> parseSetCookie(std::string_view header, const CookieTarget& target,
                                     system_clock::time_point now) {
  std::string_view rest = header;
  size_t semi = rest.find(';');
  std::string_view pair = rest.substr(0, semi);
  rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
  // Only the first "=" separates, so a=b=c gives the name a and the value b=c.
  size_t eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view name = trim(pair.substr(0, eq));
  if (name.empty()) return std::nullopt;

  Cookie c;
  c.name = std::string(name);
  c.value = std::string(trim(pair.substr(eq + 1)));
  SetCookieAttributes attrs = parseAttributes(rest, now, target.path);
  c.secure = attrs.secure;
  c.httpOnly = attrs.httpOnly;
  // With neither attribute expires stays unset, and such a cookie is not dropped for its age.
  if (attrs.maxAge) {
    c.expires = attrs.maxAge;
  } else if (attrs.expires) {
    c.expires = attrs.expires;
  }
  if (attrs.domain && !attrs.domain->empty()) {
    if (!domainMatch(target.host, *attrs.domain)) return std::nullopt;
    c.hostOnly = false;
    c.domain = *attrs.domain;
  } else {
    c.hostOnly = true;
    c.domain = target.host;
  }
  c.path = attrs.path ? *attrs.path : defaultPath(target.path);
  return c;
}

}  // namespace

void CookieJar::SetCookies(std::string_view url, const std::vector<std::string>& values) {
  auto target = parseTarget(url);
  if (!target) return;
  MutexLock lock(mu_);
  // One time for all the headers, so their Max-Age values count from the same moment.
  auto now = clock_();
  for (const std::string& header : values) {
    if (auto c = parseSetCookie(header, *target, now)) store(std::move(*c), now);
  }
}

void CookieJar::SetCookie(std::string_view url, Cookie c) {
  auto target = parseTarget(url);
  if (!target) return;
  // A host-only cookie takes the URL's host, even if the caller filled in another domain.
  if (c.hostOnly || c.domain.empty()) {
    c.hostOnly = true;
    c.domain = target->host;
  } else {
    c.domain = lower(c.domain);
    if (!domainMatch(target->host, c.domain)) return;
  }
  if (c.path.empty() || c.path[0] != '/') c.path = defaultPath(target->path);
  MutexLock lock(mu_);
  store(std::move(c), clock_());
}

// The caller holds mu_. At most one cookie is kept for each name, domain and path; hostOnly is not
// part of that key, so a host-only cookie and a domain cookie that agree in all three replace each
// other.
void CookieJar::store(Cookie c, system_clock::time_point now) {
  c.creationIndex = nextIndex_++;
  auto old = std::find_if(cookies_.begin(), cookies_.end(), [&](const Cookie& o) {
    return o.name == c.name && o.domain == c.domain && o.path == c.path;
  });
  if (old != cookies_.end()) {
    // A replaced cookie keeps its place in the send order.
    c.creationIndex = old->creationIndex;
    // The old entry goes before the expiry test below, which is how an expired cookie deletes it.
    cookies_.erase(old);
  }
  // An already expired cookie only deletes the one it replaces.
  if (c.expires && *c.expires <= now) return;
  cookies_.push_back(std::move(c));
}

// The caller holds mu_. Expired cookies are erased from the jar here, not just skipped, so reading
// changes the list.
std::vector<Cookie> CookieJar::match(const CookieTarget& t, system_clock::time_point now) {
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expires && *c.expires <= now; });
  std::vector<Cookie> out;
  for (const Cookie& c : cookies_) {
    bool hostOk = c.hostOnly ? t.host == c.domain : domainMatch(t.host, c.domain);
    // A secure cookie goes only to https, while one without the flag goes to both.
    if (!hostOk || !pathMatch(t.path, c.path) || (c.secure && !t.secure)) continue;
    out.push_back(c);
  }
  // Longer paths go first, so a cookie for /docs comes before one for "/"; among equal lengths the
  // one created earlier leads.
  std::stable_sort(out.begin(), out.end(), [](const Cookie& a, const Cookie& b) {
    if (a.path.size() != b.path.size()) return a.path.size() > b.path.size();
    return a.creationIndex < b.creationIndex;
  });
  return out;
}

// Returns copies, which stay valid after the lock is released and the jar changes.
std::vector<Cookie> CookieJar::Cookies(std::string_view url) {
  auto target = parseTarget(url);
  if (!target) return {};
  MutexLock lock(mu_);
  return match(*target, clock_());
}

std::string CookieJar::CookieHeader(std::string_view url) {
  std::string header;
  // Cookies takes the lock and hands over copies, so the text is built without holding it. Two
  // matches give "a=1; b=2", none gives an empty string.
  for (const Cookie& c : Cookies(url)) {
    if (!header.empty()) header += "; ";
    header += c.name;
    header += '=';
    header += c.value;
  }
  return header;
}

}  // namespace vorn
