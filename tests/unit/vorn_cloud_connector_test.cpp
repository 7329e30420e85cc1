// The storage client against the fake storage service: construction, the sign-in cookie, the
// anti-forgery token, the connection test and the bucket list.
#include "cloud/vorn_cloud_connector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "cloud/device_flow_auth.h"
#include "fake_identity_provider.h"
#include "fake_storage_service.h"
#include "log_capture.h"
#include "test_tls.h"

// Designated initializers below leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn {
namespace {

using testing::FakeResponse;
using testing::FakeStorageService;
using testing::LogCapture;

// Index answers two operations below: the connection test reads its status, and the anti-forgery
// fetch reads the cookie it sets.
constexpr const char* kIndex = "/Api/v1/Storage/Index";
constexpr const char* kBuckets = "/Api/v1/Storage/Buckets";

// The cookie string goes into the header as given, so each case decides the path, the Secure flag
// and the spelling of the name for itself.
FakeResponse indexWithCookie(const std::string& setCookie) {
  return {.status = 200,
          .headers = {{"Set-Cookie", setCookie}},
          .body = "<html></html>",
          .contentType = "text/html"};
}

// A device-flow sign-in stand-in: hands out tokens from a list, or fails.
struct FakeSignIn {
  // Answers are used in order and the last one repeats: with two entries, calls 0, 1 and 2 get
  // entries 0, 1 and 1. The list must hold at least one entry, since size() - 1 would wrap around
  // on an empty one.
  std::vector<Result<std::string>> answers;
  size_t calls = 0;
  // The returned function keeps a pointer to this object, so the object must outlive the connector
  // that uses it. In return a test can read calls, or swap answers, after the connector has been
  // built.
  AccessTokenSource Source() {
    return [this]() -> Result<std::string> {
      auto& a = answers[std::min(calls, answers.size() - 1)];
      ++calls;
      return a;
    };
  }
};

class ConnectorTest : public ::testing::Test {
 protected:
  // Several tests send more than one Index request against this single scripted answer. A test
  // that needs another status or cookie scripts the same path again.
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    fake.Script("GET", kIndex, {indexWithCookie("RequestVerificationToken=csrf-1; Path=/")});
  }
  // An empty token means no static sign-in at all, which differs from leaving the argument out.
  VornCloudConfig config(const std::string& token = "static-tok") {
    VornCloudConfig c;
    c.BaseURL = fake.BaseUrl();
    c.BucketID = "b-default";
    c.AuthToken = token;
    return c;
  }
  // A connector whose "oauth2" subsection signs in through signIn (or fails to set up).
  std::shared_ptr<VornCloudConnector> withSignIn(VornCloudConfig c, FakeSignIn* signIn) {
    // The factory below ignores the configuration it is given, so the issuer address has no effect
    // on the answers; the section merely has to be present for the device-flow path to be taken.
    c.OAuth2 = OAuth2DeviceFlowConfig{.IssuerURL = "http://127.0.0.1:1", .Realm = "r"};
    VornCloudConnectorOptions opts;
    // A null signIn makes the setup itself fail, whereas a FakeSignIn whose first answer is an
    // error sets up well and fails at the first token. The connector treats the two differently:
    // the first falls back to the static token, the second does not.
    opts.newDeviceFlowAuth = [signIn](const OAuth2DeviceFlowConfig&) -> Result<AccessTokenSource> {
      if (signIn == nullptr) return Fail("discovery failed: boom");
      return signIn->Source();
    };
    return NewVornCloudConnector(c, opts);
  }
  // Needs at least one recorded request, because back() on an empty list is undefined.
  std::string lastCookie() { return fake.Requests().back().Header("Cookie"); }

  FakeStorageService fake;
  // Capturing starts before the test body, so lines logged while a connector is built are recorded
  // too. Tests that compare the whole log clear it first or count those lines in.
  LogCapture log;
};

// Zero and negative values select the defaults of 30 seconds and 3 retries, while positive values
// are taken as they are, with the timeout in seconds: 45 becomes 45 s.
TEST(ConnectorConstruction, StoresTimeoutAndRetryCount) {
  struct Case {
    int64_t timeout, retry;
    std::chrono::milliseconds wantTimeout;
    int64_t wantRetry;
  } cases[] = {
      {0, 0, std::chrono::seconds(30), 3},
      {-5, -2, std::chrono::seconds(30), 3},
      {45, 7, std::chrono::seconds(45), 7},
      {1, 1, std::chrono::seconds(1), 1},
  };
  for (const auto& c : cases) {
    VornCloudConfig cfg;
    cfg.BaseURL = "http://127.0.0.1:1";
    cfg.BucketID = "bk";
    cfg.Timeout = c.timeout;
    cfg.RetryCount = c.retry;
    auto conn = NewVornCloudConnector(cfg);
    EXPECT_EQ(conn->Timeout(), c.wantTimeout) << c.timeout;
    EXPECT_EQ(conn->Config().RetryCount, c.wantRetry) << c.retry;
    // The two settings are kept differently. A timeout of -5 stays -5 in the stored configuration
    // and just Timeout() reports 30 s, but a retry count of -2 is stored as 3.
    EXPECT_EQ(conn->Config().Timeout, c.timeout);
    EXPECT_EQ(conn->GetBucketID(), "bk");
  }
}

TEST_F(ConnectorTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  // The fixture scripts Index at the root alone; the suffixes with a base path need an answer
  // under /base as well, or their connection test would not see a 200.
  fake.Script("GET", "/base" + std::string(kIndex), {{.status = 200}});
  for (std::string suffix : {"", "/", "///", "/base", "/base//"}) {
    auto c = config();
    c.BaseURL += suffix;
    auto conn = NewVornCloudConnector(c);
    ASSERT_TRUE(conn->TestConnection()) << suffix;
    // For "/base//" this gives "/base/Api/v1/Storage/Index", and for "///" it gives the plain
    // Index path. A slash left over would show up as a double slash in the recorded target.
    std::string want =
        (suffix.find("base") != std::string::npos ? "/base" : "") + std::string(kIndex);
    EXPECT_EQ(fake.Requests().back().target, want) << suffix;
  }
}

TEST_F(ConnectorTest, ConnectionTestLogsTheStatusAndSendsTheStaticCookie) {
  auto conn = NewVornCloudConnector(config());
  ASSERT_TRUE(conn->TestConnection());
  auto req = fake.Requests().back();
  EXPECT_EQ(req.Header("User-Agent"), "VornFileService/1.0");
  EXPECT_EQ(req.Header("Cookie"), ".AspNet.Identity=static-tok");
  // The bare status comes first, as a line of its own, and the sentence follows after success.
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"200", "Connection test to VornCore: Status 200 OK"}));
  // The test does not touch the anti-forgery token, though the jar keeps the cookie.
  EXPECT_EQ(conn->CSRFToken(), "");
  // The sign-in cookie was stored at construction and the other arrived with the response, which
  // is why the request above carried just the first. Both go out from the next request on.
  EXPECT_EQ(conn->Jar().CookieHeader(fake.BaseUrl()),
            ".AspNet.Identity=static-tok; RequestVerificationToken=csrf-1");

  // The status is logged even when the test fails, but the response body "who?" is left out of the
  // error. FetchBuckets differs here and appends the body.
  fake.Script("GET", kIndex, {{.status = 401, .body = "who?"}});
  auto st = conn->TestConnection();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "connection test failed with status 401 (expected 200 OK)");
  EXPECT_TRUE(log.Has("401"));
}

TEST_F(ConnectorTest, TransportFailuresAreWrapped) {
  // The address is taken while the service still runs, so the URL stays well formed and the
  // failure comes from the connection and not from parsing.
  auto c = config();
  fake.Stop();
  auto conn = NewVornCloudConnector(c);
  auto st = conn->TestConnection();
  ASSERT_FALSE(st);
  // Only the start is compared, since the tail is the transport's own wording. Each operation puts
  // its own prefix before the shared "Get" part, which tells the reader of a log which step
  // failed.
  EXPECT_TRUE(st.error().text.starts_with("failed to connect to VornCore: Get \"" + c.BaseURL +
                                          kIndex + "\": "))
      << st.error().text;
  auto csrf = conn->FetchCSRFToken();
  ASSERT_FALSE(csrf);
  EXPECT_TRUE(csrf.error().text.starts_with("failed to fetch CSRF token: Get "))
      << csrf.error().text;
  auto b = conn->FetchBuckets();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text.starts_with("failed to fetch buckets: Get ")) << b.error().text;
}

// Construction still yields a connector for a bad address. The error then surfaces from each
// operation, with the prefix of the step that tried to build a request.
TEST_F(ConnectorTest, UnparsableBaseUrlFailsBeforeAnyRequest) {
  auto c = config("tok");
  c.BaseURL = "::not a url";
  auto conn = NewVornCloudConnector(c);
  auto lines = log.Lines();
  // The one warning comes from storing the static token, which needs a parsed URL to attach the
  // cookie to.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("Warning: failed to parse base URL for auth cookie: parse "
                           "\"::not a url\": "))
      << lines[0];
  auto t = conn->TestConnection();
  ASSERT_FALSE(t);
  // The quoted text shows that the path is appended before parsing: the base and the Index path
  // appear as one string.
  EXPECT_TRUE(t.error().text.starts_with("failed to create test request: parse \"::not a url" +
                                         std::string(kIndex) + "\": "))
      << t.error().text;
  auto b = conn->FetchBuckets();
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().text.starts_with("failed to create buckets request: ")) << b.error().text;
  // This path exists on Linux without any setup, so a missing file cannot be the cause of the
  // failure. The message is nested because an upload first fetches the anti-forgery token, and
  // that step fails while creating its request.
  auto u = conn->UploadFileToBucket("/proc/self/status", "t", "b1");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().text.starts_with(
      "failed to retrieve CSRF token: failed to create CSRF token request: "))
      << u.error().text;
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST_F(ConnectorTest, SignInCookieFollowsTheConfiguration) {
  {  // Neither oauth2 nor a token: no cookie and no message.
    auto conn = NewVornCloudConnector(config(""));
    ASSERT_TRUE(conn->TestConnection());
    EXPECT_FALSE(fake.Requests().back().HasHeader("Cookie"));
    EXPECT_FALSE(conn->HasDeviceFlowAuth());
  }
  {  // A sign-in that cannot be set up falls back to the static token.
    log.Clear();
    auto conn = withSignIn(config("static-tok"), nullptr);
    // Two lines are expected: the cause, and then the fallback. The second is worded "if
    // available" and is logged before it is known to the reader whether a static token exists.
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "Warning: OAuth2 device flow initialization failed: discovery "
                               "failed: boom",
                               "Falling back to static AuthToken if available"}));
    ASSERT_TRUE(conn->TestConnection());
    EXPECT_EQ(lastCookie(), ".AspNet.Identity=static-tok");
  }
  {  // ... and with an empty token goes without a cookie.
    auto conn = withSignIn(config(""), nullptr);
    ASSERT_TRUE(conn->TestConnection());
    EXPECT_FALSE(fake.Requests().back().HasHeader("Cookie"));
  }
}

// The four answers are spent in order: construction takes the error, the first two connection
// tests take at-1 and at-2, and whatever asks later gets "offline", which repeats as the last
// entry.
TEST_F(ConnectorTest, DeviceFlowTokenIsRenewedPerOperationAndNeverFallsBack) {
  FakeSignIn signIn{.answers = {std::unexpected(Error("token endpoint said no")), "at-1", "at-2",
                                std::unexpected(Error("offline"))}};
  log.Clear();
  auto conn = withSignIn(config("static-tok"), &signIn);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Warning: failed to set initial auth cookie from OAuth2: failed to "
                             "refresh OAuth2 access token: token endpoint said no"}));
  EXPECT_TRUE(conn->HasDeviceFlowAuth());
  // The jar is empty although a static token is configured: once the device flow is set up, a
  // failed token request does not bring the static one back.
  EXPECT_EQ(conn->Jar().CookieHeader(fake.BaseUrl()), "");

  ASSERT_TRUE(conn->TestConnection());
  EXPECT_EQ(lastCookie(), ".AspNet.Identity=at-1");
  ASSERT_TRUE(conn->TestConnection());
  // The anti-forgery cookie came with the first response, so it appears from the second request
  // on. at-2 replaces at-1 under the same name instead of being added beside it.
  EXPECT_EQ(lastCookie(), ".AspNet.Identity=at-2; RequestVerificationToken=csrf-1");
  // A failed refresh only warns before the test; the jar keeps the last token.
  ASSERT_TRUE(conn->TestConnection());
  EXPECT_EQ(lastCookie(), ".AspNet.Identity=at-2; RequestVerificationToken=csrf-1");
  EXPECT_TRUE(log.Has(
      "Warning: auth token refresh failed before connection test: failed to refresh OAuth2 access "
      "token: offline"));
  // ... but stops the bucket list before any request.
  size_t before = fake.RequestCount();
  auto b = conn->FetchBuckets();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text,
            "auth token refresh failed: failed to refresh OAuth2 access token: offline");
  // Comparing counts shows that the refresh comes before the request: a bucket list sent with the
  // old at-2 would have raised the number by one.
  EXPECT_EQ(fake.RequestCount(), before);
  // The anti-forgery fetch does not renew the token.
  size_t calls = signIn.calls;
  // It succeeds while the sign-in is still failing, because it goes out with the cookie already in
  // the jar.
  ASSERT_TRUE(conn->FetchCSRFToken());
  EXPECT_EQ(signIn.calls, calls);
}

TEST_F(ConnectorTest, RealDeviceFlowSignInSuppliesTheCookie) {
  // An expired cached token with a refresh token: sign-in refreshes it without a prompt.
  testing::FakeIdentityProvider idp;
  // The provider must know the refresh token in the cache file, or the silent refresh would be
  // refused.
  idp.AcceptRefreshToken("cached-rt");
  // mkdtemp replaces the six X characters in place, so afterwards tmpl holds the name of the
  // directory that was created.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-conn-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  std::string cacheFile = tmpl + "/token.json";
  // The expiry lies in the past, so "old" must not be used as it stands; the cookie check below
  // would fail if it were sent.
  std::ofstream(cacheFile) << R"({"access_token":"old","refresh_token":"cached-rt",)"
                           << R"("expiry":"2001-01-01T00:00:00Z"})";
  VornCloudConfig c = config("static-tok");
  c.OAuth2 = OAuth2DeviceFlowConfig{.IssuerURL = idp.IssuerUrl(),
                                    .Realm = "vorn",
                                    .ClientID = "vorn-cli",
                                    .Scopes = {"openid"},
                                    .TokenFile = cacheFile};
  auto conn = NewVornCloudConnector(c);
  EXPECT_TRUE(conn->HasDeviceFlowAuth());
  ASSERT_TRUE(conn->TestConnection());
  EXPECT_EQ(lastCookie(), ".AspNet.Identity=" + testing::FakeIdentityProvider::AccessToken(1));
  // Construction and the connection test each need a token, yet one refresh is counted: the token
  // obtained first is still valid and is used again.
  EXPECT_EQ(idp.CountIssued("refresh_token"), 1);
  std::filesystem::remove_all(tmpl);
}

// The static token is put into the jar once, at construction, and is not written again before each
// request. A cookie the server sets under the same name, for the same path, therefore stays in
// force.
TEST_F(ConnectorTest, ServerCookieOfTheSameNameReplacesTheStaticOne) {
  fake.Script("GET", kIndex,
              {indexWithCookie(".AspNet.Identity=server-said; Path=/"), {.status = 200}});
  auto conn = NewVornCloudConnector(config());
  ASSERT_TRUE(conn->TestConnection());
  // The first request had left before the server's cookie arrived, so it still carries the
  // configured token.
  EXPECT_EQ(lastCookie(), ".AspNet.Identity=static-tok");
  ASSERT_TRUE(conn->TestConnection());
  EXPECT_EQ(lastCookie(), ".AspNet.Identity=server-said");
}

// The token is looked up as the cookie the jar would send to the base URL, not read from the
// response headers. So Path=/Api hides t2 when the base is the root, although the Index request
// lies under /Api, and the same path is found when the base is /Api/. Cookies set along a redirect
// count too, and with base /v the cookie for /v wins over the one for the root.
TEST_F(ConnectorTest, CsrfTokenIsFoundThroughTheJar) {
  struct Case {
    const char* name;
    std::vector<FakeResponse> index;
    std::vector<FakeResponse> landing;
    std::string baseSuffix;
    // An empty string is a different outcome from none: a cookie with an empty value counts as
    // found, and the fetch succeeds with an empty token.
    std::optional<std::string> want;  // none: not found
  } cases[] = {
      {"plain", {indexWithCookie("RequestVerificationToken=t1; Path=/; HttpOnly")}, {}, "", "t1"},
      {"path not covering the base",
       {indexWithCookie("RequestVerificationToken=t2; Path=/Api")},
       {},
       "",
       std::nullopt},
      {"path covering the base path",
       {indexWithCookie("RequestVerificationToken=t3; Path=/Api")},
       {},
       "/Api/",
       "t3"},
      {"empty value", {indexWithCookie("RequestVerificationToken=; Path=/")}, {}, "", ""},
      {"missing",
       {{.status = 200, .headers = {{"Set-Cookie", "Other=x; Path=/"}}}},
       {},
       "",
       std::nullopt},
      {"name case counts",
       {indexWithCookie("requestverificationtoken=t4; Path=/")},
       {},
       "",
       std::nullopt},
      {"set by the redirect",
       {{.status = 302,
         .headers = {{"Location", "/Landing"},
                     {"Set-Cookie", "RequestVerificationToken=t5; Path=/"}}}},
       {{.status = 200}},
       "",
       "t5"},
      {"set by the redirect target",
       {{.status = 302, .headers = {{"Location", "/Landing"}}}},
       {indexWithCookie("RequestVerificationToken=t6; Path=/")},
       "",
       "t6"},
      {"longer path wins",
       {{.status = 200,
         .headers = {{"Set-Cookie", "RequestVerificationToken=root; Path=/"},
                     {"Set-Cookie", "RequestVerificationToken=deep; Path=/v"}}}},
       {},
       "/v",
       "deep"},
  };
  for (const auto& c : cases) {
    // A service and a connector of its own for each case keep cookies of one case from satisfying
    // the next.
    FakeStorageService own;
    ASSERT_TRUE(own.Start());
    // The connector drops the trailing slash before it appends the Index path, so base "/Api/"
    // leads to a request for "/Api/Api/v1/Storage/Index", and the script has to sit there.
    std::string prefix = c.baseSuffix == "/Api/" ? "/Api" : c.baseSuffix;
    own.Script("GET", prefix + kIndex, c.index);
    own.Script("GET", "/Landing", c.landing);
    VornCloudConfig cfg;
    cfg.BaseURL = own.BaseUrl() + c.baseSuffix;
    auto conn = NewVornCloudConnector(cfg);
    log.Clear();
    auto st = conn->FetchCSRFToken();
    if (c.want) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().text;
      EXPECT_EQ(conn->CSRFToken(), *c.want) << c.name;
      EXPECT_EQ(log.Lines(),
                std::vector<std::string>{"Successfully retrieved CSRF token from Storage Index"});
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text, "RequestVerificationToken cookie not found in Index response")
          << c.name;
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

// The token is replaced on success alone, so a passing failure leaves the earlier value in place.
TEST_F(ConnectorTest, FailedCsrfFetchKeepsTheEarlierToken) {
  auto conn = NewVornCloudConnector(config());
  ASSERT_TRUE(conn->FetchCSRFToken());
  EXPECT_EQ(conn->CSRFToken(), "csrf-1");
  fake.Script("GET", kIndex, {{.status = 403, .body = "forbidden"}});
  auto st = conn->FetchCSRFToken();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "CSRF token request failed with status 403 (expected 200 OK)");
  EXPECT_EQ(conn->CSRFToken(), "csrf-1");
}

// The result has two levels: an error, or an optional list. A body of "null" is a success without
// a list, while "[]" is a success with an empty one, and the caller can tell them apart.
TEST_F(ConnectorTest, FetchBucketsReadsTheListOrExplainsTheFailure) {
  struct Case {
    FakeResponse answer;
    // The 0 in the failing rows is not compared, since the loop moves on after checking the error.
    std::optional<size_t> wantCount;  // none: no list
    std::string wantError;            // prefix; empty on success
  } cases[] = {
      {{.status = 200, .body = R"([{"id":"b1","name":"Photos","encrypted":true},{"ID":"b2"}])"},
       2,
       ""},
      {{.status = 200, .body = "[]"}, 0, ""},
      {{.status = 200, .body = "null"}, std::nullopt, ""},
      {{.status = 200, .body = "{}"},
       0,
       "failed to parse buckets response: the bucket list must be an array of buckets, found object"},
      {{.status = 200, .body = "[1, 2]"},
       0,
       "failed to parse buckets response: bucket 0 must be an object"},
      {{.status = 403, .body = "no buckets for you\n"},
       0,
       "buckets request failed with status 403: no buckets for you\n"},
  };
  auto conn = NewVornCloudConnector(config());
  for (const auto& c : cases) {
    fake.Script("GET", kBuckets, {c.answer});
    log.Clear();
    auto got = conn->FetchBuckets();
    EXPECT_EQ(fake.Requests().back().Header("Cookie"), ".AspNet.Identity=static-tok");
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got) << c.answer.body;
      EXPECT_TRUE(got.error().text.starts_with(c.wantError)) << got.error().text;
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    ASSERT_EQ(got->has_value(), c.wantCount.has_value());
    // A missing list counts as zero here, as it does in the log line, so "null" and "[]" both
    // report "Fetched 0 bucket(s)".
    size_t n = *got ? (*got)->size() : 0;
    if (c.wantCount) {
      EXPECT_EQ(n, *c.wantCount);
    }
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{fmt::format("Fetched {} bucket(s) from VornCloud", n)});
  }
  fake.Script("GET", kBuckets, {cases[0].answer});
  auto list = conn->FetchBuckets();
  ASSERT_TRUE(list && *list);
  // The second bucket was sent with the key "ID", so the spelling of that key in capitals is
  // accepted as well.
  EXPECT_EQ((**list)[1].ID, "b2");
  // Writing the list back normalizes it: keys come out in lower case and in a fixed order, and the
  // fields the second bucket lacked appear as an empty name and false.
  EXPECT_EQ(
      MarshalBucketsIndent(*list),
      "[\n  {\n    \"id\": \"b1\",\n    \"name\": \"Photos\",\n    \"encrypted\": true\n  },\n"
      "  {\n    \"id\": \"b2\",\n    \"name\": \"\",\n    \"encrypted\": false\n  }\n]");
}

TEST(ConnectorTls, TalksHttpsThroughATrustedTestCa) {
  testing::TestTls tls;
  testing::MakeTestTls(tls);
  ASSERT_TRUE(tls.error.empty()) << tls.error;
  FakeStorageService fake(tls.certFile, tls.keyFile);
  ASSERT_TRUE(fake.Start());
  // A Secure cookie is sent over https only, so finding it in the last request also shows that the
  // jar treats this base URL as secure.
  fake.Script("GET", kIndex, {indexWithCookie("RequestVerificationToken=sec; Path=/; Secure")});
  VornCloudConfig cfg;
  cfg.BaseURL = fake.BaseUrl() + "/";
  cfg.AuthToken = "t";
  const char* old = std::getenv("SSL_CERT_FILE");
  // The value is copied because setenv may invalidate the pointer getenv returned. After this, old
  // serves just to tell whether the variable was set.
  std::string saved = old ? old : "";
  {
    // Without the CA the certificate is refused.
    setenv("SSL_CERT_FILE", "/nonexistent-ca.pem", 1);
    auto conn = NewVornCloudConnector(cfg);
    EXPECT_FALSE(conn->TestConnection());
  }
  setenv("SSL_CERT_FILE", tls.caFile.c_str(), 1);
  // A new connector is built after the variable changes, so the outcome does not depend on whether
  // the certificate file is read at construction or at the first request.
  auto conn = NewVornCloudConnector(cfg);
  LogCapture log;
  EXPECT_TRUE(conn->TestConnection());
  ASSERT_TRUE(conn->FetchCSRFToken());
  EXPECT_EQ(conn->CSRFToken(), "sec");
  EXPECT_EQ(fake.Requests().back().Header("Cookie"),
            ".AspNet.Identity=t; RequestVerificationToken=sec");
  // The environment belongs to the whole process, so it is put back for the tests that run after
  // this one; a variable that was unset is removed rather than left empty.
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

// Header names as sent, without the peer address entries the server library adds.
std::set<std::string> sentHeaderNames(const testing::RecordedRequest& r) {
  // A set drops values, order and repeats, so this checks which names were sent and not how often.
  std::set<std::string> out;
  for (const auto& [name, value] : r.headers) {
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT")
      continue;
    out.insert(name);
  }
  return out;
}

TEST_F(ConnectorTest, RequestsCarryOnlyTheirOwnHeadersAndHttps) {
  fake.Script("GET", kBuckets, {{.body = "[]"}});
  fake.Script("POST", "/Api/v1/Storage/b1", {{.status = 201, .body = "{}"}});
  auto conn = NewVornCloudConnector(config());
  ASSERT_TRUE(conn->TestConnection());
  ASSERT_TRUE(conn->FetchBuckets());
  ASSERT_TRUE(conn->UploadFileToBucket("/proc/self/status", "t", "b1"));
  using Names = std::set<std::string>;
  // The sets are compared for equality, so an extra header added by the HTTP library fails the
  // test just as a missing one does.
  const Names get = {"Host", "User-Agent", "Cookie"};
  const Names post = {"Host",         "User-Agent",     "Cookie",
                      "Content-Type", "Content-Length", "X-CSRF-TOKEN"};
  auto reqs = fake.Requests();
  // Three calls make four requests, because the upload fetches the anti-forgery token before it
  // posts.
  ASSERT_EQ(reqs.size(), 4u);  // connection test, bucket list, anti-forgery fetch, upload
  for (const auto& r : reqs) {
    EXPECT_EQ(sentHeaderNames(r), r.method == "GET" ? get : post) << r.method << " " << r.target;
  }

  // Discovery goes out bare as well: no Accept the caller did not ask for.
  testing::FakeIdentityProvider idp;
  // A refused discovery ends the sign-in after its first request, which leaves exactly one
  // recorded request to inspect.
  idp.SetDiscovery(404, "no");
  OAuth2DeviceFlowConfig oc{.IssuerURL = idp.IssuerUrl(), .Realm = "vorn", .ClientID = "c"};
  ASSERT_FALSE(NewDeviceFlowAuth(oc));
  ASSERT_EQ(idp.Requests().size(), 1u);
  EXPECT_EQ(idp.Requests()[0].accept, "");
}

TEST_F(ConnectorTest, TokenThatWouldBreakTheCookieHeaderIsNeverSent) {
  fake.Script("GET", kBuckets, {{.body = "[]"}});
  // The reason names the first character that cannot go: "tok\r\nX-Injected: 1" is reported for
  // its carriage return. The space in "tok en;x" is passed over and the semicolon named. The case
  // with a zero byte gives its length, as a plain literal would end at that byte.
  struct Case {
    std::string token, reason;
  } cases[] = {
      {"tok en;x", "a semicolon (\";\")"},
      {"tok\r\nX-Injected: 1", "a control character (\"\\r\")"},
      {"tok\nx", "a control character (\"\\n\")"},
      {std::string("t\0k", 3), "a control character (\"\\x00\")"},
      {"t\x01k", "a control character (\"\\x01\")"},
      {"t\x7fk", "a control character (\"\\x7f\")"},
  };
  for (const auto& c : cases) {
    const std::string why = "it holds " + c.reason + ", which cannot go into a Cookie header";
    // A static token: a warning at start, and every request goes without it.
    fake.ClearRecording();
    log.Clear();
    auto conn = NewVornCloudConnector(config(c.token));
    EXPECT_TRUE(log.Has("Warning: the static authToken is not used: " + why +
                        "; requests go without a sign-in cookie"))
        << ::testing::PrintToString(log.Lines());
    ASSERT_TRUE(conn->TestConnection());
    ASSERT_TRUE(conn->FetchBuckets());

    // An access token: the operation that needs it fails and says why.
    FakeSignIn signIn{{std::string("good")}};
    // Building the connector already takes one token, so it starts with "good" and the list is
    // swapped afterwards. The bucket list then asks for a second token and meets the bad one,
    // which puts the failure in that operation and not in construction.
    auto oauth = withSignIn(config(""), &signIn);
    signIn.answers = {c.token};
    auto buckets = oauth->FetchBuckets();
    ASSERT_FALSE(buckets) << c.reason;
    EXPECT_EQ(buckets.error().text,
              "auth token refresh failed: the access token from the identity provider is not "
              "sent: " +
                  why);
    // The recording was cleared at the start of the case, so this covers the requests of both
    // connectors. A line break let through would have split the Cookie header and shown up as a
    // header of its own.
    for (const auto& r : fake.Requests()) {
      EXPECT_EQ(r.Header("Cookie").find(c.token), std::string::npos) << c.reason;
      EXPECT_FALSE(r.HasHeader("X-Injected"));
    }
  }
}

}  // namespace
}  // namespace vorn
