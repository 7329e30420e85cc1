// What others control, through the built binary against the fakes on 127.0.0.1: a token cache
// someone else could have put in place, a peer reached over plain http, file names and answers
// that would write log lines of their own, and error answers too large to hold.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "fake_identity_provider.h"
#include "fake_storage_service.h"
#include "forwarding_proxy.h"
#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kOtherUid = 65534;

size_t countLines(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return countLines(lines, line) > 0;
}

size_t longestLine(const std::string& text) {
  size_t longest = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

// A token the identity provider would still take: it expires in 2099.
std::string cachedToken(const std::string& access) {
  return R"({"access_token": ")" + access + R"(", "expiry": "2099-01-01T00:00:00Z"})";
}

// Mode and owner are set after creation, so the umask does not matter.
void placeDir(const fs::path& p, mode_t mode, uid_t owner = 0) {
  fs::create_directories(p);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
}

void placeFile(const fs::path& p, const std::string& bytes, mode_t mode, uid_t owner = 0) {
  WriteFile(p, bytes);
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
}

// A configuration for the one-shot account commands.
void writeConfig(const fs::path& dir, const std::string& baseUrl, const std::string& oauth2 = "") {
  WriteFile(dir / "config.json", R"({"dstPath": "/nowhere", "vornCloud": {"baseUrl": ")" + baseUrl +
                                     R"(", "authToken": "static-tok")" +
                                     (oauth2.empty() ? "" : ", \"oauth2\": " + oauth2) + "}}");
}

std::string oauth2Section(const std::string& issuer, const std::string& tokenFile) {
  return R"({"issuerUrl": ")" + issuer + R"(", "realm": "vorn", "clientId": "vorn-cli",
             "tokenFile": ")" +
         tokenFile + R"("})";
}

ProcessResult runCommand(const TempDir& dir, const std::string& command,
                         std::vector<std::string> env = {}) {
  env.push_back("HOME=" + dir.str());
  return RunBinary({command, "-l", "never.log"}, dir.str(), env);
}

// The cached token is read only from a place where no one but the service's user could have put
// it; anywhere else it is ignored, the sign-in starts afresh, and the new token is not written
// there either.
TEST(TokenCacheTrust, AuthOnlyUsesACachedTokenOnlyFromASafePlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  TempDir dir;
  FakeStorageService storage;
  ASSERT_TRUE(storage.Start());
  const fs::path root = dir.path();
  // Another account's token, in that account's folder.
  const fs::path other = root / "other";
  placeDir(other, 0700, kOtherUid);
  placeFile(other / "token.json", cachedToken("other-account"), 0600, kOtherUid);
  const std::string foreignOwner = "it is owned by uid 65534, not by the service's user (uid 0)";

  struct Case {
    const char* name;
    std::function<fs::path()> place;  // sets up the place, returns the token file
    std::string reason;               // empty: the cached token is trusted
  } cases[] = {
      {"link planted in a world-writable folder",
       [&] {
         placeDir(root / "pub", 01777);
         fs::create_symlink(other / "token.json", root / "pub" / "token.json");
         return root / "pub" / "token.json";
       },
       "it is a symbolic link"},
      {"folder that is a link to another account's folder",
       [&] {
         placeDir(root / "pub2", 01777);
         fs::create_directory_symlink(other, root / "pub2" / "cache");
         return root / "pub2" / "cache" / "token.json";
       },
       foreignOwner},
      {"group-writable file",
       [&] {
         placeDir(root / "g", 0700);
         placeFile(root / "g" / "token.json", cachedToken("mine"), 0620);
         return root / "g" / "token.json";
       },
       "its mode 0620 lets its group write to it"},
      {"other-writable file",
       [&] {
         placeDir(root / "o", 0700);
         placeFile(root / "o" / "token.json", cachedToken("mine"), 0602);
         return root / "o" / "token.json";
       },
       "its mode 0602 lets others write to it"},
      {"0666 file in a 0777 folder",
       [&] {
         placeDir(root / "open", 0777);
         placeFile(root / "open" / "token.json", cachedToken("mine"), 0666);
         return root / "open" / "token.json";
       },
       "its mode 0666 lets its group and others write to it"},
      {"file of another user",
       [&] {
         placeDir(root / "f", 0700);
         placeFile(root / "f" / "token.json", cachedToken("other-account"), 0600, kOtherUid);
         return root / "f" / "token.json";
       },
       foreignOwner},
      {"folder others can write",
       [&] {
         placeDir(root / "w", 0777);
         placeFile(root / "w" / "token.json", cachedToken("mine"), 0600);
         return root / "w" / "token.json";
       },
       "its folder " + (root / "w").string() + " lets others write to it (mode 0777)"},
      {"sticky folder like /tmp",
       [&] {
         placeDir(root / "t", 01777);
         placeFile(root / "t" / "token.json", cachedToken("mine"), 0600);
         return root / "t" / "token.json";
       },
       "its folder " + (root / "t").string() + " lets others write to it (mode 1777)"},
      {"folder of another user",
       [&] {
         placeDir(root / "u", 0755, kOtherUid);
         placeFile(root / "u" / "token.json", cachedToken("mine"), 0600);
         return root / "u" / "token.json";
       },
       "its folder " + (root / "u").string() +
           " is owned by uid 65534, neither the service's user (uid 0) nor root"},
      {"private file in a private folder",
       [&] {
         placeDir(root / "p", 0700);
         placeFile(root / "p" / "token.json", cachedToken("mine"), 0600);
         return root / "p" / "token.json";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentityProvider idp;
    idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(600, 1));
    storage.ClearRecording();
    storage.Script("GET", "/Api/v1/Storage/Buckets", {{200, {}, "[]"}});
    const fs::path tokenFile = c.place();
    const std::string before = ReadFile(tokenFile);
    writeConfig(root, storage.BaseUrl(), oauth2Section(idp.IssuerUrl(), tokenFile.string()));

    auto r = runCommand(dir, "-auth-only");
    auto log = StripLogPrefix(r.err);
    if (c.reason.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(hasLine(log, "Using cached OAuth2 token (still valid)")) << r.err;
      EXPECT_EQ(r.out, "");  // no sign-in prompt
      auto buckets = storage.Requests("GET", "/Api/v1/Storage/Buckets");
      ASSERT_EQ(buckets.size(), 1u);
      EXPECT_EQ(buckets[0].Header("Cookie"), ".AspNet.Identity=mine");
      continue;
    }
    const std::string where = tokenFile.string() + ": " + c.reason;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(hasLine(log, "Warning: ignoring cached token file " + where)) << r.err;
    EXPECT_FALSE(hasLine(log, "Using cached OAuth2 token (still valid)")) << r.err;
    EXPECT_NE(r.out.find("WDJB-MJHT"), std::string::npos) << "no fresh sign-in\n" << r.out;
    EXPECT_TRUE(hasLine(log, "Warning: not saving the token to " + where)) << r.err;
    EXPECT_TRUE(
        r.err.ends_with("\nERROR: signed in, but the token was not saved to " + where + "\n"))
        << r.err;
    // Nothing was written there, and nothing went out with the planted token.
    EXPECT_EQ(ReadFile(tokenFile), before);
    EXPECT_EQ(ReadFile(other / "token.json"), cachedToken("other-account"));
    for (const auto& req : storage.Requests())
      EXPECT_EQ(req.Header("Cookie").find("other-account"), std::string::npos) << req.target;
  }
}

// A peer on plain http works, but the start says once that its traffic, the token with it, is
// readable on the way; this machine's loopback is exempt. The peers stand under names that are
// not loopback, behind a proxy on 127.0.0.1.
TEST(PlainHttp, WarnsOnceForEachPeerOutsideThisMachineAndStillWorks) {
  TempDir dir;
  FakeStorageService storage;
  ASSERT_TRUE(storage.Start());
  storage.ScriptSignedIn();
  storage.Script("GET", "/Api/v1/Storage/Buckets", {{200, {}, "[]"}});
  FakeIdentityProvider idp;
  idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(600, 1));
  ForwardingProxy proxy;
  const std::string storageName = "http://vorn-storage.test";
  const std::string idpName = "http://vorn-id.test";
  proxy.Map("vorn-storage.test",
            std::stoi(storage.BaseUrl().substr(storage.BaseUrl().rfind(':') + 1)));
  proxy.Map("vorn-id.test", std::stoi(idp.IssuerUrl().substr(idp.IssuerUrl().rfind(':') + 1)));
  ASSERT_TRUE(proxy.Start());
  const std::string storageWarning =
      "Warning: vornCloud.baseUrl " + storageName +
      " is plain http: the sign-in cookie and the uploaded files cross the network unencrypted; "
      "use https";
  const std::string idpWarning = "Warning: vornCloud.oauth2.issuerUrl " + idpName +
                                 " is plain http: the sign-in and its tokens cross the network "
                                 "unencrypted; use https";
  const std::string tokenFile = (dir.path() / "cache" / "token.json").string();

  struct Case {
    const char* name;
    std::string command, baseUrl, issuer;  // issuer empty: no oauth2 section
    std::vector<std::string> warnings;
  } cases[] = {
      {"storage service on a network name", "-fetch-buckets", storageName, "", {storageWarning}},
      {"identity provider on a network name",
       "-auth-only",
       storage.BaseUrl(),
       idpName,
       {idpWarning}},
      {"both", "-auth-only", storageName, idpName, {storageWarning, idpWarning}},
      {"both on loopback", "-auth-only", storage.BaseUrl(), idp.IssuerUrl(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "cache");
    writeConfig(dir.path(), c.baseUrl, c.issuer.empty() ? "" : oauth2Section(c.issuer, tokenFile));
    auto r = runCommand(dir, c.command, {"http_proxy=" + proxy.Url(), "no_proxy=127.0.0.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto log = StripLogPrefix(r.err);
    for (const auto& w : c.warnings) EXPECT_EQ(countLines(log, w), 1u) << r.err;
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) { return l.find("plain http") != l.npos; }),
              static_cast<long>(c.warnings.size()))
        << r.err;
  }
  // The named peers were reached through the proxy: plain http still works.
  auto targets = proxy.Targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), storageName + "/Api/v1/Storage/Buckets"),
            targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(),
                      idpName + "/realms/vorn/.well-known/openid-configuration"),
            targets.end());
}

// A watch run over <tmp>/data/in that uploads to its own fake storage service, with every file
// that is there at start delivered once (initialSync).
class CloudWatchRun {
 public:
  CloudWatchRun() {
    fs::create_directories(in);
    started = storage.Start();
  }
  void launch(const std::string& baseUrl, const std::string& cloudKeys,
              const std::vector<std::string>& env = {}) {
    WriteFile(dir.path() / "config.json",
              R"({"workDir": ")" + (dir.path() / "data").string() + R"(", "initialSync": true,
                  "vornCloud": {"baseUrl": ")" +
                  baseUrl + R"(", "authToken": "t",
                  "bucketMappings": [{"folder": ")" +
                  in.string() + R"(", "bucketId": "b1"}])" + cloudKeys + "}}");
    std::vector<std::string> all{"HOME=" + dir.str()};
    all.insert(all.end(), env.begin(), env.end());
    proc = std::make_unique<BackgroundProcess>(std::vector<std::string>{"-d"}, dir.str(), all);
  }
  std::vector<std::string> lines() const { return StripLogPrefix(proc->Err()); }
  bool waitLine(const std::function<bool(const std::string&)>& match) const {
    return WaitFor(
        [&] {
          auto all = lines();
          return std::any_of(all.begin(), all.end(), match);
        },
        60s);
  }
  bool waitLog(const std::string& line) const {
    return waitLine([&](const std::string& l) { return l == line; });
  }

  TempDir dir;
  fs::path in = dir.path() / "data" / "in";
  FakeStorageService storage;
  bool started = false;
  std::unique_ptr<BackgroundProcess> proc;
};

class HostileWatchRun : public ::testing::Test, public CloudWatchRun {
 protected:
  void SetUp() override { ASSERT_TRUE(started); }
};

// The plain-http warning comes once per run, not once per request.
TEST_F(HostileWatchRun, PlainHttpIsSaidOnceAndUploadsStillGo) {
  ForwardingProxy proxy;
  proxy.Map("vorn-storage.test",
            std::stoi(storage.BaseUrl().substr(storage.BaseUrl().rfind(':') + 1)));
  ASSERT_TRUE(proxy.Start());
  storage.ScriptSignedIn("b1", {{201, {}, R"({"cgid": "c", "targetPath": "x"})"}});
  WriteFile(in / "a.txt", "a");
  WriteFile(in / "b.txt", "b");
  launch("http://vorn-storage.test", "", {"http_proxy=" + proxy.Url(), "no_proxy=127.0.0.1"});
  ASSERT_TRUE(
      WaitFor([&] { return storage.Requests("POST", "/Api/v1/Storage/b1").size() == 2; }, 60s))
      << proc->Err();
  auto log = lines();
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("plain http") != l.npos; }),
            1)
      << proc->Err();
}

// A file name or a server's answer with a line break in it stays on its own line: it cannot
// write a line that looks like the service's.
TEST_F(HostileWatchRun, NamesAndAnswersCannotWriteLinesOfTheirOwn) {
  // Under systemd each line is a journal entry of its own, with the journal's date: a line
  // without the log's prefix passes for one of the service's.
  const std::string forgedUpload = "Successfully uploaded to VornCloud: CGID=x, Path=/etc/passwd";
  const std::string forgedEvent = "File Deletion Detected: important.txt";
  storage.ScriptSignedIn("b1",
                         {{500, {}, "oops\r\n2026/01/01 00:00:00 " + forgedUpload, "text/plain"}});
  const std::string name = "a\n" + forgedEvent;
  WriteFile(in / name, "x");
  ASSERT_TRUE(fs::exists(in / name));
  // A name with a line break is never uploaded; this one meets the server's answer.
  WriteFile(in / "b.txt", "y");
  launch(storage.BaseUrl(), R"(, "retryCount": 1)");
  const std::string escapedPath = in.string() + "/a\\n" + forgedEvent;
  struct Case {
    const char* name;
    std::string escaped;  // the line the value belongs to, with the value escaped
    std::string forged;   // the line it would have written
  } cases[] = {
      {"file name", "File Event Detected: " + escapedPath, forgedEvent},
      {"server answer",
       "Failed to upload file to VornCloud: upload failed after 1 attempts: upload failed with "
       "status 500: oops\\r\\n2026/01/01 00:00:00 " +
           forgedUpload,
       forgedUpload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(waitLog(c.escaped)) << proc->Err();
    EXPECT_FALSE(hasLine(lines(), c.forged)) << proc->Err();
  }
  // Every line the service wrote starts with its own date and time.
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .*)");
  std::istringstream raw(proc->Err());
  for (std::string l; std::getline(raw, l);) EXPECT_TRUE(std::regex_match(l, prefix)) << l;
}

TEST(OneShotMessages, QuoteServerAnswersOnOneLine) {
  TempDir dir;
  FakeStorageService storage;
  ASSERT_TRUE(storage.Start());
  FakeIdentityProvider idp;
  const std::string forged = "Authentication complete. Token saved.";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string command, oauth2;
    bool onStdout;
    std::string escaped;  // a part of the output that shows the value escaped
  } cases[] = {
      {"bucket list error",
       [&] {
         storage.Script("GET", "/Api/v1/Storage/Buckets",
                        {{403, {}, "denied\n" + forged, "text/plain"}});
       },
       "-fetch-buckets", "", false,
       "ERROR: failed to fetch buckets: buckets request failed with status 403: denied\\n" +
           forged + "\n"},
      {"sign-in prompt",
       [&] {
         auto answer = idp.DefaultDeviceAnswer(600, 1);
         const std::string code = "\"WDJB-MJHT\"";
         answer.replace(answer.find(code), code.size(), "\"WDJB\\n" + forged + "\\u001b[2J\"");
         idp.SetDeviceAnswer(200, answer);
       },
       "-auth-only", oauth2Section(idp.IssuerUrl(), (dir.path() / "t" / "token.json").string()),
       true, "WDJB\\n" + forged + "\\x1b[2J"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    writeConfig(dir.path(), storage.BaseUrl(), c.oauth2);
    auto r = runCommand(dir, c.command);
    const std::string& text = c.onStdout ? r.out : r.err;
    EXPECT_NE(text.find(c.escaped), std::string::npos) << text;
    EXPECT_EQ(text.find("\n" + forged), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  }
}

// An error answer of any size costs the same small memory and one short line: reading stops
// early and the connection is dropped, and the line quotes only the answer's start.
TEST(LargeErrorAnswers, AreCutWhereTheyAreReadAndWhereTheyAreLogged) {
  constexpr uint64_t kHuge = 60 << 20;
  const std::string cutMark = " [cut: first 1024 of more than 65536 bytes]";
  const std::string excerpt = std::string(1024, 'e') + cutMark;
  // The service's own footprint is about 13 MiB; holding such an answer whole took 77 (the
  // discovery document) to 253 MiB (an upload's answer, copied into its error and log line).
  constexpr long kPeakKiB = 40 << 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' own memory (freed blocks held back, shadow) would be measured too.
  constexpr bool kChecksPeak = false;
#else
  constexpr bool kChecksPeak = true;
#endif
  constexpr size_t kLongestLine = 4096;
  struct Case {
    const char* name;
    std::string command;  // "" for a watch run that uploads a file
    std::function<void(FakeStorageService&, FakeIdentityProvider&)> script;
    std::string wanted;  // a line of the output
  } cases[] = {
      {"upload answer", "",
       [&](FakeStorageService& s, FakeIdentityProvider&) {
         s.ScriptSignedIn("b1", {{500, {}, "", "text/plain", kHuge}});
       },
       "Failed to upload file to VornCloud: upload failed after 2 attempts: upload failed with "
       "status 500: " +
           excerpt},
      {"bucket list answer", "-fetch-buckets",
       [&](FakeStorageService& s, FakeIdentityProvider&) {
         s.Script("GET", "/Api/v1/Storage/Buckets", {{403, {}, "", "text/plain", kHuge}});
       },
       "ERROR: failed to fetch buckets: buckets request failed with status 403: " + excerpt},
      {"discovery answer", "-auth-only",
       [&](FakeStorageService&, FakeIdentityProvider& idp) { idp.FillDiscovery(500, kHuge); },
       "Warning: OAuth2 device flow initialization failed: OIDC discovery failed: discovery "
       "endpoint returned HTTP 500"},
      {"device authorization answer", "-auth-only",
       [&](FakeStorageService&, FakeIdentityProvider& idp) {
         idp.FillDeviceAnswer(400, kHuge, "text/html");
       },
       "Warning: OAuth2 device flow initialization failed: device authorization request failed: "
       "authorization server answered 400 Bad Request: " +
           excerpt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CloudWatchRun run;
    ASSERT_TRUE(run.started);
    FakeIdentityProvider idp;
    c.script(run.storage, idp);
    std::string output;
    long peakKiB = -1;
    if (c.command.empty()) {
      WriteFile(run.in / "a.txt", "a");
      run.launch(run.storage.BaseUrl(), R"(, "retryCount": 2)");
      EXPECT_TRUE(run.waitLog(c.wanted)) << run.proc->Err().substr(0, 4096);
      run.proc->Kill();
      output = run.proc->Err();
      peakKiB = run.proc->MaxRssKiB();
    } else {
      writeConfig(
          run.dir.path(), run.storage.BaseUrl(),
          c.command != "-auth-only"
              ? ""
              : oauth2Section(idp.IssuerUrl(), (run.dir.path() / "t" / "token.json").string()));
      auto r = runCommand(run.dir, c.command);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(hasLine(StripLogPrefix(r.err), c.wanted)) << r.err.substr(0, 4096);
      output = r.err;
      peakKiB = r.maxRssKiB;
    }
    EXPECT_GT(peakKiB, 0);
    if (kChecksPeak) {
      EXPECT_LT(peakKiB, kPeakKiB);
    }
    EXPECT_LT(longestLine(output), kLongestLine);
  }
}

}  // namespace
}  // namespace vorn::testing
