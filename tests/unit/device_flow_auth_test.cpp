/*
 * Drives a complete sign-in against a fake identity provider and checks what it returns, prints,
 * logs, saves and requests. Tests set up the provider, the configuration and perhaps a cached
 * token first, because New() runs discovery and then reuses the cached token, refreshes it or
 * polls through the device flow before it returns. GetAccessToken() is then called on the result
 * to check reuse, refreshing and saving. The prompt file, the cache file, the captured log and the
 * provider's request counts are separate witnesses, so a test can also prove that a step did not
 * happen.
 */
#include "cloud/device_flow_auth.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloud/token_cache.h"
#include "fake_identity_provider.h"
#include "log_capture.h"
#include "test_tls.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeIdentityProvider;
using testing::LogCapture;

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// A file that cannot be opened reads as an empty string, not as an error, so a test that cares
// whether the file exists has to check that separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The temporary stream is flushed and closed at the end of the
// statement, so the data can be read back at once. Missing parent folders are not created and a
// failed write is silent.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A negative expiresFromNow gives a token that has already expired: -1h puts Expiry one hour
// before the current wall clock time.
Token CachedToken(std::string access, std::string refresh, std::chrono::seconds expiresFromNow) {
  Token t;
  t.AccessToken = std::move(access);
  t.TokenType = "Bearer";
  t.RefreshToken = std::move(refresh);
  t.Expiry = ZonedTime::Local(system_clock::now() + expiresFromNow);
  return t;
}

// A fake identity provider, a cache file in a temporary folder, a prompt file and the log.
class DeviceFlowAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "vorn-auth-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    // The "cache" folder is deliberately absent at this point: saving a token has to create it,
    // and one test checks the mode it gets.
    cacheFile = dir + "/cache/token.json";
    promptFile = dir + "/prompt.txt";
    // O_APPEND matters to ClearPrompt(): after the file is cut to zero length the next write lands
    // at its new end. Without it the descriptor would keep its old offset and leave a gap of zero
    // bytes before the text.
    promptFd =
        ::open(promptFile.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(promptFd, 0);
    config.IssuerURL = idp.IssuerUrl();
    config.Realm = "vorn";
    config.ClientID = "vorn-cli";
    config.Scopes = {"openid", "offline_access"};
    config.TokenFile = cacheFile;
    options.requestTimeout = 20s;
    // Waits between polls return at once, so scripted pending and slow_down answers cost no test
    // time.
    options.sleep = [](std::chrono::nanoseconds) {};
    options.promptFd = promptFd;
  }
  void TearDown() override {
    ::close(promptFd);
    fs::remove_all(dir);
  }

  // Takes config and options as they stand at the call, so a test changes them beforehand. The
  // call does the whole sign-in, not just construction.
  Result<std::shared_ptr<DeviceFlowAuth>> New() { return NewDeviceFlowAuth(config, options); }
  void Cache(const Token& t) {
    fs::create_directories(fs::path(cacheFile).parent_path());
    WriteFile(cacheFile, EncodeCachedToken(t).value());
  }
  std::string Prompt() { return ReadFile(promptFile); }
  void ClearPrompt() { ASSERT_EQ(::ftruncate(promptFd, 0), 0); }
  // Decodes the file afresh on each call, so it shows what was saved rather than what the object
  // holds in memory.
  Result<Token> Cached() { return DecodeCachedToken(ReadFile(cacheFile)); }

  FakeIdentityProvider idp;
  LogCapture log;
  OAuth2DeviceFlowConfig config;
  DeviceFlowOptions options;
  std::string dir, cacheFile, promptFile;
  int promptFd = -1;
};

TEST_F(DeviceFlowAuthTest, ConfigurationIsCheckedFirstInOrder) {
  struct Case {
    std::string issuer, realm, client, want;
  } cases[] = {
      {"", "", "", "OAuth2 issuerUrl is required"},
      {"", "r", "c", "OAuth2 issuerUrl is required"},
      {"http://127.0.0.1:1", "", "", "OAuth2 realm is required"},
      {"http://127.0.0.1:1", "r", "", "OAuth2 clientId is required"},
  };
  // Rows with several values missing pin the order: with realm and client both missing, the realm
  // is the one reported. The error must come before any request or log line, which the checks
  // after the loop confirm.
  for (const auto& c : cases) {
    OAuth2DeviceFlowConfig cfg;
    cfg.IssuerURL = c.issuer;
    cfg.Realm = c.realm;
    cfg.ClientID = c.client;
    auto auth = NewDeviceFlowAuth(cfg, options);
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().text, c.want);
  }
  EXPECT_TRUE(idp.Requests().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DeviceFlowAuthTest, DiscoveryUrlDropsEveryTrailingSlash) {
  // Two slashes, because removing only one would still pass a test with a single slash.
  config.IssuerURL = idp.IssuerUrl() + "//";
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  EXPECT_EQ((*auth)->GetWellKnownURL(),
            idp.IssuerUrl() + "/realms/vorn/.well-known/openid-configuration");
  // The path as the provider received it, so the getter and the real request are both held to the
  // same form.
  EXPECT_EQ(idp.Requests().at(0).path, "/realms/vorn/.well-known/openid-configuration");
  EXPECT_EQ(log.Lines().at(0), "Discovering OIDC endpoints from: " + idp.IssuerUrl() +
                                   "/realms/vorn/.well-known/openid-configuration");
}

TEST_F(DeviceFlowAuthTest, DiscoveryFailures) {
  const std::string deviceMsg =
      "OIDC discovery failed: IdP does not support device authorization grant "
      "(device_authorization_endpoint missing from discovery document)";
  // The 201 row carries a complete document and still fails, so only status 200 counts as success.
  // The row with just an issuer lacks both endpoints and gets the device message, which fixes the
  // order of the two checks.
  struct Case {
    int status;
    std::string body;
    std::string want;  // prefix of the error
  } cases[] = {
      {404, "{}", "OIDC discovery failed: discovery endpoint returned HTTP 404"},
      {201, idp.DefaultDiscovery(), "OIDC discovery failed: discovery endpoint returned HTTP 201"},
      {204, "", "OIDC discovery failed: discovery endpoint returned HTTP 204"},
      {200, "<html>", "OIDC discovery failed: failed to parse discovery document: "},
      {200, R"({"token_endpoint":5})",
       "OIDC discovery failed: failed to parse discovery document: "},
      {200, R"({"issuer":"x"})", deviceMsg},
      {200, R"({"device_authorization_endpoint":"http://x/d"})",
       "OIDC discovery failed: token_endpoint missing from discovery document"},
  };
  for (const auto& c : cases) {
    idp.SetDiscovery(c.status, c.body);
    auto auth = New();
    ASSERT_FALSE(auth) << c.body;
    EXPECT_TRUE(auth.error().text.starts_with(c.want)) << auth.error().text;
    // A wanted text ending in ": " is followed by the parser's own detail. Its wording is not
    // fixed here, only that there is some.
    if (c.want.ends_with(": ")) {
      EXPECT_GT(auth.error().text.size(), c.want.size());
    }
  }
  // Nothing got past discovery.
  EXPECT_EQ(Prompt(), "");

  // A loopback port where nothing is expected to listen, so the connection itself fails and the
  // error carries the request's method and URL instead of an HTTP status.
  config.IssuerURL = "http://127.0.0.1:1";
  auto refused = New();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text.starts_with(
      "OIDC discovery failed: failed to fetch discovery document: Get \"http://127.0.0.1:1/"))
      << refused.error().text;
}

TEST_F(DeviceFlowAuthTest, DiscoveryDocumentWithAStrayByteIsRead) {
  // A byte that is not UTF-8 in a field sign-in does not even use must not stop it.
  std::string doc = idp.DefaultDiscovery();
  // The searched key with its colon is 9 characters long; adding 10 also steps over the opening
  // quote, so the byte becomes the first one inside the issuer's value and the JSON structure
  // stays whole.
  doc.insert(doc.find("\"issuer\":") + 10, "\xFF");
  idp.SetDiscovery(200, doc);
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  EXPECT_EQ((*auth)->GetAccessToken().value_or(""), FakeIdentityProvider::AccessToken(1));
}

TEST_F(DeviceFlowAuthTest, DeviceFlowPromptsPollsAndSaves) {
  // A code without lifetime: the prompt shows the zero time, and polling has no deadline.
  idp.SetDeviceAnswer(200, R"({"device_code":"dc-secret-1","user_code":"WDJB-MJHT",)"
                           R"("verification_uri":"https://id.example/device",)"
                           R"("verification_uri_complete":"https://id.example/device?c=WDJB"})");
  // Neither answer may end the polling. Once both are used up the fake grants the token, which is
  // why New() succeeds below.
  idp.ScriptPolls({"authorization_pending", "slow_down"});
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  // Values are padded to 39 columns: the 25 characters of the address get 14 spaces and the 9 of
  // the code get 30. One fixed space then precedes the border.
  EXPECT_EQ(Prompt(),
            "\n"
            "╔══════════════════════════════════════════════════╗\n"
            "║       VornCloud Authentication Required         ║\n"
            "╠══════════════════════════════════════════════════╣\n"
            "║  Visit:  https://id.example/device" +
                std::string(14, ' ') +
                " ║\n"
                "║  Code:   WDJB-MJHT" +
                std::string(30, ' ') +
                " ║\n"
                "╚══════════════════════════════════════════════════╝\n"
                "  Or open directly: https://id.example/device?c=WDJB\n"
                "  Code expires: Mon, 01 Jan 0001 00:00:00 UTC\n"
                "  Waiting for authorization to complete. After you are done, hit Enter to "
                "continue...\n"
                "\n");
  // The whole log is compared, so an additional warning or a line per poll would fail here too.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Discovering OIDC endpoints from: " + (*auth)->GetWellKnownURL(),
                             "Discovered token endpoint: " + idp.TokenUrl(),
                             "Discovered device authorization endpoint: " + idp.DeviceUrl(),
                             "OAuth2 device flow authentication successful",
                         }));
  auto saved = Cached();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->AccessToken, FakeIdentityProvider::AccessToken(1));
  EXPECT_EQ(saved->RefreshToken, "rt-1");
  EXPECT_EQ(saved->ExpiresIn, 3600);
  struct stat st {};
  ASSERT_EQ(::stat(cacheFile.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file holds tokens, so only
  // its owner may read it, and only the owner may enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(cacheFile).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A valid token is handed out without a request, and the cache is rewritten every time.
  const size_t requests = idp.Requests().size();
  // With the file gone, its presence after GetAccessToken() can only come from a new save.
  fs::remove(cacheFile);
  auto tok = (*auth)->GetAccessToken();
  ASSERT_TRUE(tok) << tok.error().text;
  EXPECT_EQ(*tok, FakeIdentityProvider::AccessToken(1));
  EXPECT_EQ(idp.Requests().size(), requests);
  EXPECT_TRUE(fs::exists(cacheFile));
  // Secrets never reach the log.
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("at-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("rt-1"), std::string::npos) << line;
    EXPECT_EQ(line.find("dc-secret"), std::string::npos) << line;
  }
}

TEST_F(DeviceFlowAuthTest, PromptPaddingCountsCharactersAndLongValuesPushTheBorder) {
  // The address has 44 characters, more than the 39 columns, so it gets no padding and moves the
  // border right. The code has 6 characters but 11 bytes in UTF-8: counting characters gives 33
  // spaces, counting bytes would give 28.
  idp.SetDeviceAnswer(200, R"({"device_code":"dc-secret-1","user_code":"ÄÖÜ-ÉÈ",)"
                           R"("verification_uri":"https://id.example/realms/vorn/device/verify",)"
                           R"("expires_in":600})");
  const auto before = system_clock::now();
  ASSERT_TRUE(New());
  std::string prompt = Prompt();
  EXPECT_NE(prompt.find("║  Visit:  https://id.example/realms/vorn/device/verify ║\n"),
            std::string::npos)
      << prompt;
  EXPECT_NE(prompt.find("║  Code:   ÄÖÜ-ÉÈ" + std::string(33, ' ') + " ║\n"), std::string::npos)
      << prompt;
  // The answer has no verification_uri_complete, so the line for opening it directly is left out.
  EXPECT_EQ(prompt.find("Or open directly"), std::string::npos);
  // The expiry line shows the code's end in UTC, 600 s after the request.
  std::vector<std::string> allowed;
  // The prompt shows whole seconds and the answer arrives a little after `before`, so a few
  // neighbouring seconds are accepted instead of one exact text.
  for (int s = 599; s <= 602; ++s)
    allowed.push_back("  Code expires: " +
                      FormatRfc1123Utc(ZonedTime::Utc(before + std::chrono::seconds(s))) + "\n");
  bool found = false;
  for (const auto& line : allowed) found = found || prompt.find(line) != std::string::npos;
  EXPECT_TRUE(found) << prompt;
}

TEST_F(DeviceFlowAuthTest, DeviceFlowFailures) {
  idp.SetDeviceAnswer(400, R"({"error":"unauthorized_client"})");
  auto auth = New();
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().text,
            "device authorization request failed: authorization server error "
            "\"unauthorized_client\"");
  // The provider refused before handing out a code, so there was nothing to show the user.
  EXPECT_EQ(Prompt(), "");

  idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer());
  // access_denied ends the polling, unlike the pending answer before it. By then the prompt has
  // been shown, but no token exists to be cached.
  idp.ScriptPolls({"authorization_pending", "access_denied"});
  auth = New();
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().text,
            "device token exchange failed (user may not have authorized in time): authorization "
            "server error \"access_denied\" \"fake says access_denied\"");
  EXPECT_NE(Prompt(), "");
  EXPECT_FALSE(fs::exists(cacheFile));
}

TEST_F(DeviceFlowAuthTest, AValidCachedTokenIsReusedAsItIs) {
  // Compact JSON: any rewrite would show as the canonical layout.
  fs::create_directories(fs::path(cacheFile).parent_path());
  Token t = CachedToken("cached-at", "cached-rt", 1h);
  const std::string original =
      R"({"access_token":"cached-at","refresh_token":"cached-rt","expiry":")" +
      FormatRfc3339(t.Expiry) + R"("})";
  WriteFile(cacheFile, original);
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  EXPECT_EQ(log.Lines().back(), "Using cached OAuth2 token (still valid)");
  EXPECT_EQ(Prompt(), "");
  EXPECT_EQ(idp.CountGrants(kDeviceGrant) + idp.CountGrants("refresh_token"), 0);
  // New() only read the file. The later GetAccessToken() call is what saves, and it changes the
  // layout while keeping the token.
  EXPECT_EQ(ReadFile(cacheFile), original);

  auto tok = (*auth)->GetAccessToken();
  ASSERT_TRUE(tok);
  EXPECT_EQ(*tok, "cached-at");
  EXPECT_NE(ReadFile(cacheFile), original);
  EXPECT_EQ(Cached()->AccessToken, "cached-at");
}

TEST_F(DeviceFlowAuthTest, AnUnusableCachedTokenIsRefreshed) {
  // Three separate reasons to refresh. The 5 s row has not expired yet but is too close to it, and
  // the last row has an hour left but no access token to hand out.
  struct Case {
    const char* name;
    Token token;
  } cases[] = {
      {"expired an hour ago", CachedToken("old", "cached-rt", -1h)},
      {"expires within the margin", CachedToken("old", "cached-rt", 5s)},
      {"no access token", CachedToken("", "cached-rt", 1h)},
  };
  for (const auto& c : cases) {
    // A new provider per case starts its numbering again, so each case can expect access token 1
    // and exactly one refresh.
    FakeIdentityProvider fresh;
    fresh.AcceptRefreshToken("cached-rt");
    fresh.SetRefresh(FakeIdentityProvider::Refresh::kOmit);
    config.IssuerURL = fresh.IssuerUrl();
    Cache(c.token);
    LogCapture caseLog;
    auto auth = New();
    ASSERT_TRUE(auth) << c.name << ": " << auth.error().text;
    auto lines = caseLog.Lines();
    // The first three lines come from discovery, which runs even when a cached token exists; the
    // refresh lines follow at 3 and 4.
    ASSERT_EQ(lines.size(), 5u) << c.name;
    EXPECT_EQ(lines[3], "Cached OAuth2 token expired, attempting refresh...") << c.name;
    EXPECT_EQ(lines[4], "OAuth2 token refreshed successfully") << c.name;
    EXPECT_EQ(Prompt(), "") << c.name;
    EXPECT_EQ(fresh.CountIssued("refresh_token"), 1) << c.name;
    // The answer had no refresh token: the one sent is kept.
    EXPECT_EQ(Cached()->AccessToken, FakeIdentityProvider::AccessToken(1)) << c.name;
    EXPECT_EQ(Cached()->RefreshToken, "cached-rt") << c.name;
    // Still token 1: the refreshed token is valid and is handed out as it is. A second refresh
    // would have produced token 2.
    EXPECT_EQ((*auth)->GetAccessToken().value_or(""), FakeIdentityProvider::AccessToken(1));
  }
}

TEST_F(DeviceFlowAuthTest, FallsBackToTheDeviceFlow) {
  struct Case {
    const char* name;
    Token token;
    bool wantRefreshLines;
  } cases[] = {
      {"refresh rejected", CachedToken("old", "revoked-rt", -1h), true},
      {"no refresh token", CachedToken("old", "", -1h), false},
  };
  for (const auto& c : cases) {
    // Overwrites the token that the previous case's sign-in saved; otherwise this case would find
    // a valid one and reuse it.
    Cache(c.token);
    // The prompt file is shared by the cases, so old text would satisfy the check for a prompt at
    // the end of the loop.
    ClearPrompt();
    LogCapture caseLog;
    ASSERT_TRUE(New()) << c.name;
    auto lines = caseLog.Lines();
    std::vector<std::string> refreshLines;
    for (const auto& l : lines)
      if (l.starts_with("Cached OAuth2") || l.starts_with("Token refresh failed"))
        refreshLines.push_back(l);
    // A rejected refresh is logged with its reason before the device flow starts. Without a
    // refresh token no attempt is made, so neither line may appear.
    if (c.wantRefreshLines) {
      EXPECT_EQ(refreshLines,
                (std::vector<std::string>{
                    "Cached OAuth2 token expired, attempting refresh...",
                    "Token refresh failed, falling back to device flow: authorization server error "
                    "\"invalid_grant\" \"fake says invalid_grant\""}))
          << c.name;
    } else {
      EXPECT_TRUE(refreshLines.empty()) << c.name;
    }
    EXPECT_EQ(lines.back(), "OAuth2 device flow authentication successful") << c.name;
    EXPECT_NE(Prompt(), "") << c.name;
  }
}

TEST_F(DeviceFlowAuthTest, ConcurrentCallersOnAnExpiredTokenShareOneRefresh) {
  // Tokens from the device flow live 5 s: inside the margin, so the first use refreshes.
  idp.SetExpiresIn(5);
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  // Refreshed tokens must outlive the margin again. With 5 s still in force, each waiting caller
  // would find the new token unusable too and refresh once more.
  idp.SetExpiresIn(3600);
  idp.SetTokenDelay(200ms);  // callers pile up behind the one refresh
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes only its own element
  // and no lock is needed.
  std::vector<std::string> got(16);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = (*auth)->GetAccessToken().value_or("error"); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(idp.CountGrants("refresh_token"), 1);
  // Token 1 came from the device flow, so 2 is the result of the single refresh. Each of the 16
  // callers gets it, including those that waited.
  for (const auto& g : got) EXPECT_EQ(g, FakeIdentityProvider::AccessToken(2));
  EXPECT_EQ(Cached()->AccessToken, FakeIdentityProvider::AccessToken(2));
  // The provider issued a new refresh token along with the access token, and that one has to
  // replace "rt-1" in the file.
  EXPECT_EQ(Cached()->RefreshToken, "rt-2");
}

TEST_F(DeviceFlowAuthTest, AFailedRefreshFailsTheCallAndTheNextOneTriesAgain) {
  idp.SetExpiresIn(5);
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  idp.SetRefreshError("invalid_grant");
  // Unlike New(), a failed refresh here does not fall back to the device flow: the caller gets the
  // error.
  auto tok = (*auth)->GetAccessToken();
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().text,
            "failed to get access token: authorization server error \"invalid_grant\" \"fake says "
            "invalid_grant\"");
  idp.SetRefreshError("");
  EXPECT_EQ((*auth)->GetAccessToken().value_or(""), FakeIdentityProvider::AccessToken(2));
  // One rejected request and one that succeeded. The rejected one issued nothing, which is why the
  // token above is number 2 and not 3.
  EXPECT_EQ(idp.CountGrants("refresh_token"), 2);
}

// Puts HOME back however the test ends.
class HomeGuard {
 public:
  // Copies the value, because the pointer from getenv may not survive a later change to the
  // environment. had_ keeps an unset HOME apart from an empty one, so the destructor restores the
  // right state.
  HomeGuard() : had_(std::getenv("HOME") != nullptr), old_(had_ ? std::getenv("HOME") : "") {}
  ~HomeGuard() {
    if (had_) {
      setenv("HOME", old_.c_str(), 1);
    } else {
      unsetenv("HOME");
    }
  }

 private:
  // Must stay declared before old_: members are initialized in declaration order, and old_'s
  // initializer reads had_.
  bool had_;
  std::string old_;
};

TEST_F(DeviceFlowAuthTest, WithoutHomeAndTokenFileNothingIsCached) {
  // Created before HOME is removed, so it records the real value and restores it even when an
  // ASSERT leaves the test early.
  HomeGuard guard;
  unsetenv("HOME");
  config.TokenFile = "";
  // Where a path built from an empty home would land: the file system root or the current
  // folder. Neither may appear.
  const std::vector<fs::path> strays = {"/.vornfileservice",
                                        fs::current_path() / ".vornfileservice"};
  // A folder left from elsewhere would make the final check fail for the wrong reason, so the test
  // stops here instead.
  for (const auto& p : strays) ASSERT_FALSE(fs::exists(p)) << p << " exists before the test";
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  ASSERT_TRUE((*auth)->GetAccessToken());
  EXPECT_EQ((*auth)->getTokenFilePath(), "");
  // Sign-in and token use work without a cache. That nothing was saved is reported only through
  // LastSave(), not as a warning in the log.
  Status saved = (*auth)->LastSave();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text,
            "no token file: \"tokenFile\" is not set and HOME is unset or empty");
  for (const auto& line : log.Lines()) EXPECT_FALSE(line.starts_with("Warning")) << line;
  for (const auto& p : strays) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST_F(DeviceFlowAuthTest, LastSaveTellsWhetherTheTokenReachedTheFile) {
  auto auth = New();
  ASSERT_TRUE(auth) << auth.error().text;
  EXPECT_TRUE((*auth)->LastSave());
  // The cache folder turns into a file: the next save cannot write.
  fs::remove_all(fs::path(cacheFile).parent_path());
  WriteFile(fs::path(cacheFile).parent_path().string(), "in the way");
  // A failed save does not fail the call: the caller still gets the token, and the reason is kept
  // for LastSave().
  ASSERT_TRUE((*auth)->GetAccessToken());
  Status saved = (*auth)->LastSave();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text,
            "mkdir " + fs::path(cacheFile).parent_path().string() + ": not a directory");
}

TEST(DeviceFlowAuthHttps, SignsInTrustingTheCaNamedBySslCertFile) {
  testing::TestTls tls;
  testing::MakeTestTls(tls);
  ASSERT_EQ(tls.error, "");
  const char* old = std::getenv("SSL_CERT_FILE");
  // Copied before setenv, which may invalidate the pointer. Afterwards `old` serves only to tell
  // whether the variable was set.
  std::string saved = old ? old : "";
  setenv("SSL_CERT_FILE", tls.caFile.c_str(), 1);
  FakeIdentityProvider idp("vorn", "vorn-cli", &tls);
  OAuth2DeviceFlowConfig config;
  config.IssuerURL = idp.IssuerUrl();
  config.Realm = "vorn";
  config.ClientID = "vorn-cli";
  config.TokenFile = tls.dir + "/token.json";
  DeviceFlowOptions options;
  options.sleep = [](std::chrono::nanoseconds) {};
  options.promptFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  LogCapture log;
  // All network traffic and prompting happen inside this call, so the descriptor can be closed and
  // the variable restored right after it. The result is asserted only after that, since an early
  // return would leave SSL_CERT_FILE changed for later tests.
  auto auth = NewDeviceFlowAuth(config, options);
  ::close(options.promptFd);
  if (old) {
    setenv("SSL_CERT_FILE", saved.c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  ASSERT_TRUE(auth) << auth.error().text;
  EXPECT_TRUE(idp.IssuerUrl().starts_with("https://"));
  // Answered from the token already held, so it no longer matters that SSL_CERT_FILE has its
  // former value again.
  EXPECT_EQ((*auth)->GetAccessToken().value_or(""), FakeIdentityProvider::AccessToken(1));
}

}  // namespace
}  // namespace vorn
