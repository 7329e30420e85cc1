#include "platform/cookie_jar.h"

namespace vorn {

// Filled in by the storage client work.
void CookieJar::SetCookies(std::string_view, const std::vector<std::string>&) {}
void CookieJar::SetCookie(std::string_view, Cookie) {}
std::vector<Cookie> CookieJar::Cookies(std::string_view) { return {}; }
std::string CookieJar::CookieHeader(std::string_view) { return {}; }

}  // namespace vorn
