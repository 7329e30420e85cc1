/*
 * Exercises a CookieJar, which takes in Set-Cookie values for a URL and builds the Cookie header
 * for later requests, and ParseCookieDate, which reads Expires dates. The fixture's jar asks a
 * function for the time, so expiry is tested by moving the member now instead of sleeping.
 * Matching rules are tested by a table with a new jar per case; order, expiry and service cookies
 * use the fixture's jar. The last test shares one jar, made without a clock argument, between
 * threads.
 */
#include "net/cookie_jar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vorn {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The cookie values of one response and the URL it came from. A case lists several of these when a
// later response has to replace or delete what an earlier one set.
struct Set {
  const char* url;
  std::vector<std::string> values;
};

class CookieJarTest : public ::testing::Test {
 protected:
  system_clock::time_point now = system_clock::time_point(seconds(1'700'000'000));
  // The lambda captures this, not a copy of the time, so a change to now takes effect at the jar's
  // next call.
  CookieJar jar{[this] { return now; }};
};

// The default path is the URL's path up to its last slash: a cookie from /a/b/c gets /a/b, which
// covers /a/b and /a/b/d but neither /a/bc nor /a. A cookie is identified by name, domain and
// path; whether it is host-only is not part of that, so a Domain cookie for the same host replaces
// the host-only one. Name and value split at the first equals sign, so " a = b=c " gives name a
// and value b=c.
TEST_F(CookieJarTest, MatchesHostPathSchemeAndDomainAsRfc6265Says) {
  // want is the complete header and is compared exactly, so an extra cookie or a wrong order fails
  // a case as surely as a missing one.
  struct Case {
    const char* name;
    std::vector<Set> sets;
    const char* url;
    const char* want;
  } cases[] = {
      {"host-only to same host",
       {{"http://a.example.com/", {"x=1"}}},
       "http://a.example.com/p",
       "x=1"},
      {"host-only not to subdomain",
       {{"http://a.example.com/", {"x=1"}}},
       "http://b.a.example.com/",
       ""},
      {"host-only not to parent", {{"http://a.example.com/", {"x=1"}}}, "http://example.com/", ""},
      {"host compared without case",
       {{"http://A.Example.COM/", {"x=1"}}},
       "http://a.example.com/",
       "x=1"},
      {"port does not matter", {{"http://h:8080/", {"x=1"}}}, "http://h:9090/", "x=1"},
      {"domain to sibling",
       {{"http://a.example.com/", {"x=1; Domain=example.com"}}},
       "http://b.example.com/",
       "x=1"},
      {"domain with leading dot",
       {{"http://a.example.com/", {"x=1; domain=.EXAMPLE.com"}}},
       "http://example.com/",
       "x=1"},
      {"domain not covering host ignored",
       {{"http://a.example.com/", {"x=1; Domain=other.com"}}},
       "http://a.example.com/",
       ""},
      {"domain suffix of an IP ignored",
       {{"http://127.0.0.1/", {"x=1; Domain=0.0.1"}}},
       "http://127.0.0.1/",
       ""},
      {"domain equal to IP host",
       {{"http://127.0.0.1/", {"x=1; Domain=127.0.0.1"}}},
       "http://127.0.0.1/",
       "x=1"},
      {"domain not to a lookalike",
       {{"http://a.example.com/", {"x=1; Domain=example.com"}}},
       "http://badexample.com/",
       ""},
      {"default path covers itself", {{"http://h/a/b/c", {"x=1"}}}, "http://h/a/b", "x=1"},
      {"default path covers below", {{"http://h/a/b/c", {"x=1"}}}, "http://h/a/b/d", "x=1"},
      {"default path not a prefix word", {{"http://h/a/b/c", {"x=1"}}}, "http://h/a/bc", ""},
      {"default path not above", {{"http://h/a/b/c", {"x=1"}}}, "http://h/a", ""},
      {"default path of a top-level page", {{"http://h/index", {"x=1"}}}, "http://h/", "x=1"},
      {"path attr not covering root", {{"http://h/", {"x=1; Path=/Api"}}}, "http://h/", ""},
      {"path attr covers below", {{"http://h/", {"x=1; Path=/Api"}}}, "http://h/Api/v1?q=1", "x=1"},
      {"path attr is case sensitive", {{"http://h/", {"x=1; Path=/Api"}}}, "http://h/api", ""},
      {"path attr with slash end", {{"http://h/", {"x=1; Path=/Api/"}}}, "http://h/Api/x", "x=1"},
      {"relative path attr uses default",
       {{"http://h/a/b", {"x=1; Path=rel"}}},
       "http://h/a/z",
       "x=1"},
      {"secure not over http", {{"https://h/", {"x=1; Secure"}}}, "http://h/", ""},
      {"secure over https", {{"https://h/", {"x=1; secure"}}}, "https://h/", "x=1"},
      {"non-http url gets nothing", {{"http://h/", {"x=1"}}}, "ftp://h/", ""},
      {"non-http url sets nothing", {{"ftp://h/", {"x=1"}}}, "http://h/", ""},
      {"no equals sign ignored", {{"http://h/", {"novalue", "y=2"}}}, "http://h/", "y=2"},
      {"empty name ignored", {{"http://h/", {"=v", "y=2"}}}, "http://h/", "y=2"},
      {"empty value kept",
       {{"http://h/", {"RequestVerificationToken="}}},
       "http://h/",
       "RequestVerificationToken="},
      {"white space trimmed, value kept whole",
       {{"http://h/", {" a = b=c ;Path = / "}}},
       "http://h/",
       "a=b=c"},
      {"quoted value kept as sent", {{"http://h/", {"a=\"q\""}}}, "http://h/", "a=\"q\""},
      {"same name other path kept apart",
       {{"http://h/", {"x=1; Path=/"}}, {"http://h/", {"x=2; Path=/a"}}},
       "http://h/a/b",
       "x=2; x=1"},
      {"same name, domain and path replaced",
       {{"http://h/", {"x=1; Path=/"}}, {"http://h/", {"x=2; Path=/"}}},
       "http://h/",
       "x=2"},
      {"domain cookie replaces host-only one of the same domain",
       {{"http://a.example.com/", {"x=1"}},
        {"http://a.example.com/", {"x=2; Domain=a.example.com"}}},
       "http://a.example.com/",
       "x=2"},
      {"max-age 0 deletes",
       {{"http://h/", {"x=1"}}, {"http://h/", {"x=; Max-Age=0"}}},
       "http://h/",
       ""},
      {"negative max-age deletes",
       {{"http://h/", {"x=1"}}, {"http://h/", {"x=1; max-age=-5"}}},
       "http://h/",
       ""},
      {"past expires deletes",
       {{"http://h/", {"x=1"}}, {"http://h/", {"x=; Expires=Thu, 01 Jan 1970 00:00:00 GMT"}}},
       "http://h/",
       ""},
      {"max-age wins over expires",
       {{"http://h/", {"x=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=100"}}},
       "http://h/",
       "x=1"},
      {"malformed max-age ignored",
       {{"http://h/", {"x=1; Max-Age=abc; Max-Age=+5"}}},
       "http://h/",
       "x=1"},
      {"unreadable expires ignored", {{"http://h/", {"x=1; Expires=soon"}}}, "http://h/", "x=1"},
  };
  for (const auto& c : cases) {
    // Many cases set the name x on host h, so a shared jar would carry cookies from one case into
    // the next.
    CookieJar fresh{[this] { return now; }};
    for (const auto& s : c.sets) fresh.SetCookies(s.url, s.values);
    EXPECT_EQ(fresh.CookieHeader(c.url), c.want) << c.name;
  }
}

// For /x/y/z the longest path comes first: b (/x/y), c (/x), then a and d, which share / and fall
// back to the order they were created in.
TEST_F(CookieJarTest, OrdersByLongerPathThenCreationAndReplacementKeepsItsPlace) {
  jar.SetCookies("http://h/", {"a=1; Path=/", "b=1; Path=/x/y", "c=1; Path=/x", "d=1; Path=/"});
  EXPECT_EQ(jar.CookieHeader("http://h/x/y/z"), "b=1; c=1; a=1; d=1");
  // The new value of a keeps the old creation place. If replacing counted as creating, a would
  // move behind d.
  jar.SetCookies("http://h/", {"a=2; Path=/"});
  EXPECT_EQ(jar.CookieHeader("http://h/x/y/z"), "b=1; c=1; a=2; d=1");
  // The path /x/y does not cover /x, so b drops out and c, a and d remain.
  auto cookies = jar.Cookies("http://h/x");
  ASSERT_EQ(cookies.size(), 3u);
  EXPECT_EQ(cookies[0].name, "c");
  EXPECT_EQ(cookies[1].name, "a");
  EXPECT_EQ(cookies[1].value, "2");
}

// Both dated cookies end at the same second, 22:14:20, one through Max-Age=60 and the other
// through Expires, so the two ways of stating an end can be compared.
TEST_F(CookieJarTest, ExpiresWithTheClock) {
  jar.SetCookies("http://h/", {"age=1; Max-Age=60", "date=1; Expires=Tue, 14 Nov 2023 22:14:20 GMT",
                               "session=1"});
  // The clock stands at 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(jar.CookieHeader("http://h/"), "age=1; date=1; session=1");
  now += seconds(59);
  EXPECT_EQ(jar.CookieHeader("http://h/"), "age=1; date=1; session=1");
  // Now the clock equals the expiry time exactly, and the cookies are already gone: the end itself
  // is exclusive.
  now += seconds(1);
  EXPECT_EQ(jar.CookieHeader("http://h/"), "session=1");
  // More than three years on, the cookie without Max-Age or Expires is still sent; the jar sets no
  // age limit of its own.
  now += seconds(100'000'000);
  EXPECT_EQ(jar.CookieHeader("http://h/"), "session=1");
}

// SetCookie takes the host from the URL and disregards the cookie's domain field. The cookie is
// sent for /any/path although it was set under /base/, and neither the port nor the case of the
// host matters.
TEST_F(CookieJarTest, ServiceCookieIsHostOnlyAndReplacesTheServersOne) {
  Cookie c;
  c.name = ".AspNet.Identity";
  c.value = "tok1";
  c.domain = "ignored.example";
  jar.SetCookie("http://Store.local:8080/base/", c);
  EXPECT_EQ(jar.CookieHeader("http://store.local:1/any/path"), ".AspNet.Identity=tok1");
  EXPECT_EQ(jar.CookieHeader("http://sub.store.local/"), "");
  EXPECT_EQ(jar.CookieHeader("http://ignored.example/"), "");

  // Replacement must work both ways, server over service and then service over server. Two entries
  // under one name would put both values in the header and fail the exact comparison.
  jar.SetCookies("http://store.local/x", {".AspNet.Identity=fromServer; Path=/"});
  EXPECT_EQ(jar.CookieHeader("http://store.local/"), ".AspNet.Identity=fromServer");
  c.value = "tok2";
  jar.SetCookie("http://store.local/", c);
  EXPECT_EQ(jar.CookieHeader("http://store.local/"), ".AspNet.Identity=tok2");
}

TEST(ParseCookieDate, ReadsTheLenientForms) {
  // Builds the expected time point from calendar fields, in UTC like the dates being parsed.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return system_clock::time_point(std::chrono::sys_days(std::chrono::year(y) / mo / d)) +
           std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(s);
  };
  // Two-digit years split between 69 and 70: 69 becomes 2069 and 70 becomes 1970. The weekday is
  // not checked, since 1 January 2069 is not a Thursday. Days are checked against the month and
  // year: 29 February 2028 exists, 30 February does not. Hour 24, the year 1600, and a missing
  // date or time give no value.
  struct Case {
    const char* in;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", at(1994, 11, 6, 8, 49, 37)},
      {"Sun Nov  6 08:49:37 1994", at(1994, 11, 6, 8, 49, 37)},
      {"6 november 2030 1:2:3", at(2030, 11, 6, 1, 2, 3)},
      {"Thu, 01-Jan-69 00:00:00 GMT", at(2069, 1, 1, 0, 0, 0)},
      {"Thu, 01-Jan-70 00:00:00 GMT", at(1970, 1, 1, 0, 0, 0)},
      {"Tue, 29 Feb 2028 12:00:00 GMT", at(2028, 2, 29, 12, 0, 0)},
      {"Tue, 30 Feb 2028 12:00:00 GMT", std::nullopt},
      {"Tue, 01 Feb 1600 12:00:00 GMT", std::nullopt},
      {"Tue, 01 Feb 2028 24:00:00 GMT", std::nullopt},
      {"Tue, 01 Feb 2028", std::nullopt},
      {"08:49:37 1994", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCookieDate(c.in), c.want) << c.in;
}

// Each thread writes names no other thread uses and reads its own cookie straight back, so a store
// lost to a concurrent write is noticed at once.
TEST(CookieJarConcurrency, ManyThreadsSetAndReadWithoutLosingCookies) {
  CookieJar jar;
  constexpr int kThreads = 8, kPerThread = 100;
  std::vector<std::thread> threads;
  // Atomic because several threads may set it; the expectation itself runs on the main thread
  // after the joins.
  std::atomic<bool> sawBroken{false};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        jar.SetCookies("http://h/", {fmt::format("t{}_{}=v", t, i)});
        std::string h = jar.CookieHeader("http://h/");
        if (h.find(fmt::format("t{}_{}=v", t, i)) == std::string::npos) sawBroken = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(sawBroken);
  // All 8 * 100 = 800 cookies must still be there, which also catches one that was dropped after
  // its own read-back had succeeded.
  EXPECT_EQ(jar.Cookies("http://h/").size(), size_t{kThreads * kPerThread});
}

}  // namespace
}  // namespace vorn
