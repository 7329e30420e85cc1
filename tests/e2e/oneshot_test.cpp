// The one-shot account commands through the built binary, against the fake storage service and
// the fake identity provider.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "fake_identity_provider.h"
#include "fake_storage_service.h"
#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

// Fills both members of the RunAs used by the locked-folder case below. That case needs a user
// without root's rights, because root could write to the folder regardless of its permissions.
constexpr int kNobody = 65534;

// GoogleTest builds a new fixture for each test, so every test starts with its own folder and its
// own fake service. Request counts are therefore per test and can be compared with exact numbers.
class OneShotTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test goes on against a service
  // that did not start.
  void SetUp() override { ASSERT_TRUE(storage.Start()); }

  // The section is pasted in as raw JSON, so the caller must pass a complete object. Call it after
  // storage has started, since the sections embed its base URL.
  void writeConfig(const std::string& cloudSection) {
    WriteFile(dir.path() / "config.json",
              R"({"dstPath": "/nowhere", "vornCloud": )" + cloudSection + "}");
  }
  // The base URL ends in a slash here and has none in oauthSection. The tests expect requests at
  // the same path either way, so the joining of URL and path is covered for both forms.
  std::string staticSection() const {
    return R"({"baseUrl": ")" + storage.BaseUrl() + R"(/", "authToken": "static-tok"})";
  }
  // The static token is present but must lose to the OAuth2 one: the sign-in test expects the
  // cookie to carry the issued access token, not "unused". The token file lies in a "cache" folder
  // that the fixture does not create.
  std::string oauthSection(const FakeIdentityProvider& idp) const {
    return R"({"baseUrl": ")" + storage.BaseUrl() + R"(", "authToken": "unused",
               "oauth2": {"issuerUrl": ")" +
           idp.IssuerUrl() + R"(/", "realm": "vorn",
                          "clientId": "vorn-cli", "scopes": ["openid"],
                          "tokenFile": ")" +
           (dir.path() / "cache" / "token.json").string() + R"("}})";
  }
  // Adds a log file option to each command and checks that the file never appears: one-shot
  // commands report on stdout and stderr even when a log is named. The check is non-fatal, so the
  // result still reaches the caller.
  ProcessResult run(std::vector<std::string> args) {
    args.insert(args.end(), {"-l", "never.log"});
    auto r = RunBinary(args, dir.str(), {"HOME=" + dir.str()});
    EXPECT_FALSE(fs::exists(dir.path() / "never.log"));
    return r;
  }

  TempDir dir;
  FakeStorageService storage;
};

TEST_F(OneShotTest, FetchBucketsPrintsEscapedIndentedJson) {
  storage.Script("GET", "/Api/v1/Storage/Buckets",
                 {{200, {}, R"( [{"id": "b1", "NAME": "Tom & Jerry <x>", "encrypted": true},
                                 {"ID": "b2", "name": "line\u2028sep"}] )"}});
  writeConfig(staticSection());
  auto r = run({"-fetch-buckets"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[\n  {\n    \"id\": \"b1\",\n    \"name\": \"Tom \\u0026 Jerry \\u003cx\\u003e\",\n"
            "    \"encrypted\": true\n  },\n  {\n    \"id\": \"b2\",\n"
            "    \"name\": \"line\\u2028sep\",\n    \"encrypted\": false\n  }\n]\n");
  auto reqs = storage.Requests("GET", "/Api/v1/Storage/Buckets");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Cookie"), ".AspNet.Identity=static-tok");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "VornFileService/1.0");
}

// An empty list and a null one stay distinct: "[]" prints [] and "null" prints null, both with
// status 0.
TEST_F(OneShotTest, FetchBucketsEmptyAndNullLists) {
  struct Case {
    std::string body, out;
  } cases[] = {{"[]", "[]\n"}, {"null", "null\n"}};
  writeConfig(staticSection());
  for (const auto& c : cases) {
    storage.Script("GET", "/Api/v1/Storage/Buckets", {{200, {}, c.body}});
    auto r = run({"--fetch-buckets"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

// The body of the refused answer, "denied", ends up in the error line after the status, while
// stdout stays empty so that a reader of the bucket list gets no partial output.
TEST_F(OneShotTest, FetchBucketsFailureIsAnErrorWithStatusOne) {
  storage.Script("GET", "/Api/v1/Storage/Buckets", {{403, {}, "denied", "text/plain"}});
  writeConfig(staticSection());
  auto r = run({"-fetch-buckets"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(
      "ERROR: failed to fetch buckets: buckets request failed with status 403: denied\n"))
      << r.err;
}

TEST_F(OneShotTest, MissingSectionsEndWithoutAnyRequest) {
  WriteFile(dir.path() / "config.json", R"({"dstPath": "/x"})");
  for (const char* flag : {"-fetch-buckets", "-auth-only"}) {
    auto r = run({flag});
    EXPECT_EQ(r.status, 1);
    // Compares the whole of stderr, so any additional line before or after the error fails the
    // test.
    EXPECT_EQ(r.err, "ERROR: vornCloud section missing from config\n");
  }
  // This section has a static token but no oauth2 part. That token does not satisfy -auth-only,
  // which needs something to sign in with.
  writeConfig(staticSection());
  auto r = run({"-auth-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR: vornCloud.oauth2 section missing from config\n");
  // Covers all three runs above: the configuration is checked before anything is sent to the
  // storage service.
  EXPECT_EQ(storage.RequestCount(), 0u);
}

TEST_F(OneShotTest, AuthOnlySignsInSavesTokenAndTestsBuckets) {
  FakeIdentityProvider idp;
  idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(600, 1));
  // The bucket check after the sign-in is made to fail. The status must still be 0 and the token
  // kept, with the failure shown only as a warning.
  storage.Script("GET", "/Api/v1/Storage/Buckets", {{500, {}, "boom", "text/plain"}});
  writeConfig(oauthSection(idp));
  // -fetch-buckets alongside is ignored: only the sign-in command runs.
  auto r = run({"-auth-only", "-fetch-buckets"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("VornCloud Authentication Required"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WDJB-MJHT"), std::string::npos);
  EXPECT_EQ(r.out.find("["), std::string::npos);  // no bucket list
  EXPECT_TRUE(
      r.err.ends_with("WARNING: auth completed but bucket test failed: buckets request "
                      "failed with status 500: boom\nAuthentication complete. Token "
                      "saved.\n"))
      << r.err;
  std::string cache = ReadFile(dir.path() / "cache" / "token.json");
  EXPECT_TRUE(cache.starts_with("{\n  \"access_token\": \"" + FakeIdentityProvider::AccessToken(1)))
      << cache;
  // Masking with perms::all leaves the nine permission bits, which must be exactly 0600: the token
  // is readable and writable by its owner alone.
  EXPECT_EQ(fs::status(dir.path() / "cache" / "token.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto reqs = storage.Requests("GET", "/Api/v1/Storage/Buckets");
  // One request is the sign-in's own bucket test. Had -fetch-buckets run as well, there would be a
  // second.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("Cookie"), ".AspNet.Identity=" + FakeIdentityProvider::AccessToken(1));

  // A second run reuses the cached token: no prompt, no new token.
  storage.Script("GET", "/Api/v1/Storage/Buckets", {{200, {}, "[]"}});
  auto again = run({"-auth-only"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("Using cached OAuth2 token (still valid)\n"), std::string::npos);
  EXPECT_TRUE(again.err.ends_with("\nAuthentication complete. Token saved.\n"));
}

// Discovery fails, so the sign-in ends before a token exists. The cause is logged as a warning,
// the command then ends with its own error, and no token file may be left behind.
TEST_F(OneShotTest, AuthOnlyReportsAFailedSignInAsAnError) {
  FakeIdentityProvider idp;
  idp.SetDiscovery(404, "not here");
  writeConfig(oauthSection(idp));
  auto r = run({"-auth-only"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Warning: OAuth2 device flow initialization failed: OIDC discovery failed: "
                       "discovery endpoint returned HTTP 404"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(r.err.ends_with("ERROR: authentication failed: no token was saved\n")) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "cache" / "token.json"));
}

TEST_F(OneShotTest, AuthOnlyFailsWhenTheTokenCannotBeStored) {
  // A signed-in token that never reaches the cache is of no use to the service: an error.
  fs::create_directories(dir.path() / "locked");
  // Serves as the parent "folder" in the first case, so creating the token's folder fails with
  // "not a directory".
  WriteFile(dir.path() / "plain", "a regular file");
  struct Case {
    const char* name;
    std::string tokenFile;  // "" for the default under HOME
    // An entry without "=", as in the second case, stands for a variable that is unset rather than
    // set to empty.
    std::vector<std::string> env;
    RunAs as;
    std::string wantError;
  } cases[] = {
      {"tokenFile under a regular file",
       (dir.path() / "plain" / "token.json").string(),
       {"HOME=" + dir.str()},
       {},
       "ERROR: signed in, but the token was not saved to " +
           (dir.path() / "plain" / "token.json").string() + ": mkdir " +
           (dir.path() / "plain").string() + ": not a directory"},
      {"HOME unset and no tokenFile",
       "",
       {"HOME"},
       {},
       "ERROR: signed in, but the token was not saved: no token file: \"tokenFile\" is not set "
       "and HOME is unset or empty"},
      {"a folder the user cannot write",
       (dir.path() / "locked" / "token.json").string(),
       {"HOME=" + dir.str()},
       {kNobody, kNobody},
       "ERROR: signed in, but the token was not saved to " +
           (dir.path() / "locked" / "token.json").string() + ": open " +
           (dir.path() / "locked" / "token.json").string() + ": permission denied"},
  };
  // The unprivileged user reaches the configuration but not the locked folder.
  fs::permissions(dir.path(), fs::perms::others_exec | fs::perms::group_exec,
                  fs::perm_options::add);
  for (const auto& c : cases) {
    FakeIdentityProvider idp;
    idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(600, 1));
    std::string section = oauthSection(idp);
    std::string configured = (dir.path() / "cache" / "token.json").string();
    // Swaps the configured path for the case's own. With an empty tokenFile the key stays in the
    // JSON as "", which the expected error treats as not set.
    section.replace(section.find(configured), configured.size(), c.tokenFile);
    writeConfig(section);
    // Needed in each round after the file is written: the unprivileged user must be able to read
    // the configuration, or the run would fail before the sign-in.
    fs::permissions(dir.path() / "config.json", fs::perms::others_read, fs::perm_options::add);
    // Started directly rather than through run(), which always sets HOME to the test folder and
    // cannot switch user.
    BackgroundProcess proc({"-auth-only"}, dir.str(), c.env, c.as);
    int status = proc.Wait(std::chrono::seconds(60));
    // The skip returns from the whole test. The case that switches user comes last, so the others
    // have been checked by then.
    if (status == 126) GTEST_SKIP() << "cannot run the command as uid " << kNobody;
    EXPECT_EQ(status, 1) << c.name << "\n" << proc.Err();
    EXPECT_NE(proc.Out().find("WDJB-MJHT"), std::string::npos) << c.name;  // it did sign in
    // Escapes dots and backslashes so that they match literally: "token.json" becomes
    // "token\.json". An expected error with other regex characters, such as parentheses, would
    // need them added to the class.
    std::string pattern = std::regex_replace(c.wantError, std::regex("[.\\\\]"), "\\$&");
    EXPECT_TRUE(std::regex_search(proc.Err(), std::regex("\n" + pattern + "\n$"))) << c.name << "\n"
                                                                                   << proc.Err();
    EXPECT_EQ(proc.Err().find("Authentication complete"), std::string::npos) << c.name;
    // The test folder is HOME in two of the cases, so this also shows that a failed save to the
    // configured path does not create this folder there instead.
    EXPECT_FALSE(fs::exists(dir.path() / ".vornfileservice")) << c.name;
  }
}

}  // namespace
}  // namespace vorn::testing
