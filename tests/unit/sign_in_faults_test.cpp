// Device-flow sign-in against an identity provider that fails, seen from the storage client:
// a token endpoint that never answers (within a short request limit), refreshes that are
// rejected, and a token cache that cannot be written. Sign-in problems must never stop
// uploads: the client falls back to the static token, or keeps sending the cookie it has.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "cloud/device_flow_auth.h"
#include "cloud/token_cache.h"
#include "cloud/vorn_cloud_connector.h"
#include "fake_identity_provider.h"
#include "fake_storage_service.h"
#include "fault_env.h"
#include "faulty_server.h"
#include "log_capture.h"
#include "process.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeIdentityProvider;
using testing::FakeStorageService;
using testing::LogCapture;

constexpr const char* kUpload = "/Api/v1/Storage/b1";
constexpr auto kRequestLimit = 500ms;
// What the HTTP client reports when the limit above runs out before any answer.
constexpr const char* kTimedOut =
    R"(Post "http://127\.0\.0\.1:\d+/oauth/token": Operation timed out after \d+ milliseconds with 0 bytes received)";

// Refresh requests as they arrived (a held request counts at once).
int refreshRequests(FakeIdentityProvider& idp) {
  int n = 0;
  for (const auto& r : idp.Requests()) {
    auto it = r.form.find("grant_type");
    n += it != r.form.end() && it->second == "refresh_token";
  }
  return n;
}

std::string cookieWith(const std::string& token) {
  return ".AspNet.Identity=" + token + "; RequestVerificationToken=csrf-1";
}

class SignInFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage.Start());
    storage.ScriptSignedIn("b1", {{.status = 201, .body = R"({"cgid":"cg-1"})"}});
    file = tmp.str() + "/a.txt";
    testing::WriteFile(file, "payload");
    cacheFile = tmp.str() + "/cache/token.json";
    promptFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  void TearDown() override { ::close(promptFd); }

  // A storage client that signs in at idp with the device flow, every identity provider
  // request limited to kRequestLimit, and a static token to fall back on.
  std::shared_ptr<VornCloudConnector> connector(FakeIdentityProvider& idp) {
    VornCloudConfig cfg;
    cfg.BaseURL = storage.BaseUrl();
    cfg.AuthToken = "static-tok";
    cfg.OAuth2 = OAuth2DeviceFlowConfig{.IssuerURL = idp.IssuerUrl(),
                                        .Realm = "vorn",
                                        .ClientID = "vorn-cli",
                                        .TokenFile = cacheFile};
    DeviceFlowOptions options{.requestTimeout = kRequestLimit,
                              .sleep = [](std::chrono::nanoseconds) {},
                              .promptFd = promptFd};
    VornCloudConnectorOptions opts;
    opts.sleep = [](std::chrono::nanoseconds) {};
    opts.newDeviceFlowAuth =
        [options](const OAuth2DeviceFlowConfig& oc) -> Result<AccessTokenSource> {
      auto auth = NewDeviceFlowAuth(oc, options);
      if (!auth) return std::unexpected(auth.error());
      return AccessTokenSource([a = *auth] { return a->GetAccessToken(); });
    };
    return NewVornCloudConnector(cfg, opts);
  }

  // Uploads the file once and returns the cookie that the upload carried.
  std::string uploadCookie(VornCloudConnector& conn) {
    storage.ClearRecording();
    auto r = conn.UploadFileToBucket(file, "in/a.txt", "b1");
    EXPECT_TRUE(r) << r.error().text;
    auto ups = storage.Requests("POST", kUpload);
    return ups.size() == 1 ? ups[0].Header("Cookie") : "<" + std::to_string(ups.size()) + ">";
  }

  std::optional<Token> cached() { return LoadTokenCache(cacheFile); }

  testing::TempDir tmp;
  FakeStorageService storage;
  LogCapture log;
  std::string file, cacheFile;
  int promptFd = -1;
};

TEST_F(SignInFaultsTest, SilentTokenEndpointAtStartFallsBackToTheStaticToken) {
  FakeIdentityProvider idp;
  // An expired cached token: its refresh and then the device flow's polling both go unanswered.
  Token old{.AccessToken = "at-old", .TokenType = "Bearer", .RefreshToken = "rt-old"};
  old.Expiry = ZonedTime::Local(std::chrono::system_clock::now() - 1h);
  ASSERT_TRUE(SaveTokenCache(cacheFile, old));
  idp.AcceptRefreshToken("rt-old");
  idp.SetTokenDelay(60s);
  log.Clear();

  auto conn = connector(idp);
  EXPECT_FALSE(conn->HasDeviceFlowAuth());
  const std::regex want[] = {
      std::regex("Cached OAuth2 token expired, attempting refresh\\.\\.\\."),
      std::regex(std::string("Token refresh failed, falling back to device flow: ") + kTimedOut),
      std::regex(std::string("Warning: OAuth2 device flow initialization failed: device token "
                             "exchange failed \\(user may not have authorized in time\\): ") +
                 kTimedOut),
      std::regex("Falling back to static AuthToken if available"),
  };
  auto lines = log.Lines();
  size_t at = 0;
  for (const auto& re : want) {
    while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
    ASSERT_LT(at, lines.size()) << "missing in order; log:\n"
                                << fmt::format("{}", fmt::join(lines, "\n"));
  }
  EXPECT_EQ(uploadCookie(*conn), cookieWith("static-tok"));
  // The unanswered sign-in changed nothing on disk.
  ASSERT_TRUE(cached());
  EXPECT_EQ(cached()->AccessToken, "at-old");
}

TEST_F(SignInFaultsTest, DiscoveryDocumentCutShortIsAReadFailure) {
  testing::FaultyServer idp(testing::FaultyServer::Fault::kResetMidAnswer);
  ASSERT_TRUE(idp.Start());
  auto auth = NewDeviceFlowAuth(
      {.IssuerURL = idp.BaseUrl(), .Realm = "vorn", .ClientID = "vorn-cli", .TokenFile = cacheFile},
      {.requestTimeout = kRequestLimit, .promptFd = promptFd});
  ASSERT_FALSE(auth);
  const std::regex want("OIDC discovery failed: failed to read discovery response: Get \"" +
                        std::regex_replace(idp.BaseUrl(), std::regex("\\."), "\\.") +
                        "/realms/vorn/\\.well-known/openid-configuration\": "
                        "(Recv failure: Connection reset by peer|transfer closed with \\d+ "
                        "bytes remaining to read)");
  EXPECT_TRUE(std::regex_match(auth.error().text, want)) << auth.error().text;
}

TEST_F(SignInFaultsTest, FailingRefreshesKeepUploadsGoingWithTheLastCookie) {
  struct Case {
    const char* name;
    std::function<void(FakeIdentityProvider&)> fault, heal;
    std::string wantWhy;  // pattern of the refresh failure
  } cases[] = {
      {"refresh rejected", [](auto& idp) { idp.SetRefreshError("invalid_grant"); },
       [](auto& idp) { idp.SetRefreshError(""); },
       R"(authorization server error "invalid_grant" "fake says invalid_grant")"},
      {"refresh unanswered", [](auto& idp) { idp.SetTokenDelay(60s); },
       [](auto& idp) { idp.SetTokenDelay(0ms); }, kTimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(cacheFile).parent_path());
    FakeIdentityProvider idp;
    // Tokens live 5 s, inside the 10 s margin: every access-token request refreshes.
    idp.SetExpiresIn(5);
    auto conn = connector(idp);
    ASSERT_TRUE(conn->HasDeviceFlowAuth());
    // The device flow issued at-1, building the client refreshed it to at-2, the upload to at-3.
    ASSERT_EQ(uploadCookie(*conn), cookieWith(FakeIdentityProvider::AccessToken(3)));
    const std::string last = FakeIdentityProvider::AccessToken(3);

    c.fault(idp);
    const int refreshesBefore = refreshRequests(idp);
    const std::regex warning(
        "Warning: auth token refresh failed: failed to refresh OAuth2 access token: failed to get "
        "access token: " +
        c.wantWhy);
    for (int i = 0; i < 3; ++i) {
      log.Clear();
      EXPECT_EQ(uploadCookie(*conn), cookieWith(last)) << i;
      auto lines = log.Lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [&](const std::string& l) { return std::regex_match(l, warning); }),
                1)
          << fmt::format("{}", fmt::join(lines, "\n"));
    }
    // Each upload asked again; none of the failures touched the cache.
    EXPECT_EQ(refreshRequests(idp), refreshesBefore + 3);
    ASSERT_TRUE(cached());
    EXPECT_EQ(cached()->AccessToken, last);

    c.heal(idp);
    log.Clear();
    const std::string renewed = uploadCookie(*conn);
    EXPECT_NE(renewed, cookieWith(last));
    ASSERT_TRUE(cached());
    EXPECT_EQ(renewed, cookieWith(cached()->AccessToken));
    for (const auto& l : log.Lines()) EXPECT_FALSE(l.starts_with("Warning")) << l;
  }
}

TEST_F(SignInFaultsTest, UnwritableTokenCacheOnlyWarns) {
  struct Case {
    const char* name;
    bool tmpfs;   // a read-only mount; else a folder without write permission
    bool nested;  // the cache file's folder is still to be made
    std::string wantWhy;
  } cases[] = {
      {"no write permission", false, false, "permission denied"},
      {"no write permission, folder to make", false, true, "permission denied"},
      // Last: a skip for want of mount permission leaves the other cases done.
      {"read-only tmpfs", true, false, "read-only file system"},
      {"read-only tmpfs, folder to make", true, true, "read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ro = tmp.str() + "/ro";
    fs::create_directories(ro);
    std::unique_ptr<testing::TmpfsMount> mount;
    std::unique_ptr<testing::ScopedNoPermissionOverride> noOverride;
    if (c.tmpfs) {
      mount = std::make_unique<testing::TmpfsMount>(ro, "1m");
      if (!mount->error().empty()) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << mount->error();
      }
      ASSERT_TRUE(mount->SetReadOnly(true)) << mount->error();
    } else {
      fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
      noOverride = std::make_unique<testing::ScopedNoPermissionOverride>();
      ASSERT_EQ(noOverride->error(), "");
    }
    cacheFile = c.nested ? ro + "/cache/token.json" : ro + "/token.json";
    const std::string wantWarning = c.nested
                                        ? "Warning: failed to create token cache directory " + ro +
                                              "/cache: mkdir " + ro + "/cache: " + c.wantWhy
                                        : "Warning: failed to write cached token to " + cacheFile +
                                              ": open " + cacheFile + ": " + c.wantWhy;
    log.Clear();
    FakeIdentityProvider idp;
    auto conn = connector(idp);
    ASSERT_TRUE(conn->HasDeviceFlowAuth());
    EXPECT_EQ(uploadCookie(*conn), cookieWith(FakeIdentityProvider::AccessToken(1)));
    // One warning per save: after the device flow, at construction and for the upload.
    std::vector<std::string> warnings;
    for (const auto& l : log.Lines()) {
      if (l.starts_with("Warning")) warnings.push_back(l);
    }
    ASSERT_EQ(warnings.size(), 3u) << fmt::format("{}", fmt::join(log.Lines(), "\n"));
    for (const auto& w : warnings) {
      EXPECT_TRUE(w.starts_with(wantWarning)) << w;
      EXPECT_TRUE(w.ends_with(c.wantWhy)) << w;
    }
    EXPECT_TRUE(fs::is_empty(ro));
    noOverride.reset();
    mount.reset();
    fs::permissions(ro, fs::perms::owner_all);
    fs::remove_all(ro);
  }
}

}  // namespace
}  // namespace vorn
