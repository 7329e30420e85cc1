// The watch run through the built binary: local mirroring, cloud uploads against the fake
// storage service, and the device-flow sign-in at start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>

#include "fake_identity_provider.h"
#include "fake_storage_service.h"
#include "process.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A watch run over <tmp>/data/in with working directory <tmp>/data and mirror <tmp>/mirror.
class WatchRunTest : public WatchRunFixture {
 protected:
  void start(const std::string& cloudExtra, const std::string& bucket = "b1") {
    writeConfig("", cloudExtra, bucket);
    launch();
    waitUntilWatching();
  }

  // Touches a probe file until the service reports it: from then on every change is seen.
  void waitUntilWatching() {
    fs::path probe = in / "probe";
    bool seen = WaitFor(
        [&] {
          WriteFile(probe, "p");
          auto t = fs::file_time_type::clock::now();
          fs::last_write_time(probe, t);
          return WaitFor([&] { return logHas("File Event Detected: " + probe.string()); }, 700ms);
        },
        30s);
    ASSERT_TRUE(seen) << proc->Err();
    // The probe may have been written again after the listing that reported it. A file created
    // now is reported in the same round as that last write or later, and events go one at a
    // time: once it is reported, the probe's events are all handled (its uploads may still run).
    fs::path settled = in / "settled";
    drop(settled, "s");
    ASSERT_TRUE(waitLog("File Event Detected: " + settled.string())) << proc->Err();
    ASSERT_TRUE(uploadsSettled()) << proc->Err();
    mark = lines().size();
  }

  // Waits until every upload the log shows as started has logged its outcome.
  bool uploadsSettled() {
    auto count = [&](std::string_view prefix) {
      auto all = lines();
      return std::count_if(all.begin(), all.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    };
    return WaitFor([&] {
      return count("Uploading file to VornCloud: ") ==
             count("Successfully uploaded to VornCloud: ") +
                 count("Failed to upload file to VornCloud: ");
    });
  }

  std::vector<std::string> newLines() const {
    auto all = lines();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end()};
  }

  size_t mark = 0;
};

bool containsBlock(const std::vector<std::string>& log, const std::vector<std::string>& block) {
  return std::search(log.begin(), log.end(), block.begin(), block.end()) != log.end();
}

TEST_F(WatchRunTest, MirrorsCreatesChangesRenamesMovesAndRemovals) {
  start("");
  ASSERT_TRUE(logHas("VornCloud integration disabled"));
  ASSERT_TRUE(logHas("Starting to watch folders: [" + in.string() + "]"));

  std::string a = in / "a.txt";
  drop(a, std::string(1024, 'x'));
  // The copy's lines are all logged before the copy is renamed into place.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "a.txt"); })) << proc->Err();
  EXPECT_TRUE(
      containsBlock(newLines(),
                    {
                        "File Event Detected: " + a,
                        "File Creation Detected: " + a,
                        "Current working directory: " + data.string(),
                        "Destination path: " + mirror.string(),
                        "File path: " + a,
                        "Copying file from " + a + " to " + (mirror / "in" / "a.txt").string(),
                        "Source file info: a.txt 1024 -rw-r--r--",
                        "Source file is a regular file, can stat?",
                    }))
      << proc->Err();

  drop(a, "changed");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(mirror / "in" / "a.txt") == "changed"; }));

  fs::create_directory(in / "sub");
  ASSERT_TRUE(WaitFor([&] { return fs::is_directory(mirror / "in" / "sub"); }));
  fs::rename(in / "a.txt", in / "b.txt");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "b.txt"); }));
  EXPECT_FALSE(fs::exists(mirror / "in" / "a.txt"));
  fs::rename(in / "b.txt", in / "sub" / "b.txt");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "sub" / "b.txt"); }));
  fs::rename(in / "sub", in / "sub2");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "sub2" / "b.txt"); }));
  EXPECT_FALSE(fs::exists(mirror / "in" / "sub"));

  fs::remove_all(in / "sub2");
  // The notice is written before the folder is removed.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(mirror / "in" / "sub2"); }));
  EXPECT_NE(
      proc->Out().find("This is a directory, this is just a standard log, no action is required\n"),
      std::string::npos);
  EXPECT_EQ(proc->Wait(0s), -1) << "the service must keep running";
}

// A file renamed onto another that looks the same (same size and time, and one birth, as two
// files written within one clock tick have) is told apart by its inode: the mirror ends with the
// renamed file's content, with and without durable mode.
TEST_F(WatchRunTest, AFileRenamedOntoOneThatLooksTheSameIsMirrored) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    const fs::path staging = dir.path() / (durable ? "staging-durable" : "staging");
    fs::create_directories(staging);
    const auto birth = [](const fs::path& p) {
      struct statx sx {};
      ::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx);
      return std::pair(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    };
    // Written until the file system gives both one birth time (the same clock tick).
    bool twins = false;
    for (int i = 0; i < 200 && !twins; ++i) {
      WriteFile(staging / "a.txt", "content a");
      WriteFile(staging / "b.txt", "content b");
      twins = birth(staging / "a.txt") == birth(staging / "b.txt");
    }
    if (!twins) GTEST_SKIP() << "this file system gave no two files one birth time";
    const struct timespec when[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const char* f : {"a.txt", "b.txt"})
      ASSERT_EQ(::utimensat(AT_FDCWD, (staging / f).c_str(), when, 0), 0);

    const std::string state = (dir.path() / "state").string();
    writeConfig(durable ? R"(, "stateDir": ")" + state + "\"" : "");
    launch();
    waitUntilWatching();
    for (const char* f : {"a.txt", "b.txt"}) fs::rename(staging / f, in / f);
    ASSERT_TRUE(WaitFor([&] {
      return ReadFile(mirror / "in" / "a.txt") == "content a" &&
             ReadFile(mirror / "in" / "b.txt") == "content b";
    })) << proc->Err();
    fs::rename(in / "a.txt", in / "b.txt");
    EXPECT_TRUE(WaitFor([&] {
      return ReadFile(mirror / "in" / "b.txt") == "content a" &&
             !fs::exists(mirror / "in" / "a.txt");
    })) << proc->Err();
    proc->Kill();
    fs::remove_all(in);
    fs::remove_all(mirror / "in");
    fs::create_directories(in);
    fs::remove_all(state);
  }
}

TEST_F(WatchRunTest, ManyFilesAtOnceAreAllMirrored) {
  start("");
  for (int i = 0; i < 40; i++) drop(in / ("f" + std::to_string(i)), std::to_string(i));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (int i = 0; i < 40; i++) {
          if (!fs::exists(mirror / "in" / ("f" + std::to_string(i)))) return false;
        }
        return true;
      },
      30s))
      << proc->Err();
}

TEST_F(WatchRunTest, DeletedWatchedFolderEndsTheRun) {
  start("");
  fs::remove_all(in);
  EXPECT_EQ(proc->Wait(20s), 1);
  auto all = lines();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), "error: watched file or folder deleted");
}

TEST_F(WatchRunTest, MissingFolderAtStartIsFatal) {
  WriteFile(dir.path() / "config.json",
            R"({"dstPath": ")" + mirror.string() +
                R"(", "vornCloud": {"bucketMappings": [{"folder": "nope"}]}})");
  auto r = RunBinary({"-d"}, dir.str());
  EXPECT_EQ(r.status, 1);
  auto all = StripLogPrefix(r.err);
  ASSERT_GE(all.size(), 2u) << r.err;
  EXPECT_EQ(all[all.size() - 2], "Starting to watch folders: [nope]");
  EXPECT_EQ(all.back(), "lstat " + (dir.path() / "nope").string() + ": no such file or directory");
}

class CloudWatchRunTest : public WatchRunTest {
 protected:
  void SetUp() override {
    WatchRunTest::SetUp();
    ASSERT_TRUE(storage.Start());
    storage.ScriptSignedIn(
        "b1", {{201, {}, R"({"detail": "ok", "cgid": "cg-7", "targetPath": "in/a.txt"})"}});
  }
  // The service holds keep-alive connections; end it before the fakes stop, or they wait for them.
  void TearDown() override {
    if (proc) proc->Kill();
  }
  std::string cloudSection(const std::string& auth) const {
    return R"(, "baseUrl": ")" + storage.BaseUrl() + R"(", "retryCount": 1)" + auth;
  }
  FakeStorageService storage;
};

std::string expectedBody(const RecordedRequest& r, const std::string& field,
                         const std::string& file, const std::string& content) {
  std::string boundary = r.contentType.substr(r.contentType.find("boundary=") + 9);
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
         "\"; filename=\"" + file + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

TEST_F(CloudWatchRunTest, UploadsNewAndChangedFilesAndOnlyLogsTheRest) {
  start(cloudSection(R"(, "authToken": "static-tok")"));
  ASSERT_TRUE(logHas("VornCloud integration enabled"));
  ASSERT_TRUE(logHas("Loaded 1 bucket mapping(s)"));
  ASSERT_TRUE(waitLog("Successfully uploaded to VornCloud: CGID=cg-7, Path=in/a.txt"));
  storage.ClearRecording();
  mark = lines().size();

  std::string a = in / "a.txt";
  drop(a, "hello\n");
  ASSERT_TRUE(WaitFor([&] { return storage.Requests("POST", "/Api/v1/Storage/b1").size() == 1; }))
      << proc->Err();
  drop(a, "hello again\n");
  ASSERT_TRUE(WaitFor([&] { return storage.Requests("POST", "/Api/v1/Storage/b1").size() == 2; }))
      << proc->Err();
  auto posts = storage.Requests("POST", "/Api/v1/Storage/b1");
  EXPECT_EQ(posts[0].body, expectedBody(posts[0], "in/a.txt", "a.txt", "hello\n"));
  EXPECT_EQ(posts[1].body, expectedBody(posts[1], "in/a.txt", "a.txt", "hello again\n"));
  EXPECT_EQ(posts[0].Header("X-CSRF-TOKEN"), "csrf-1");
  EXPECT_NE(posts[0].Header("Cookie").find(".AspNet.Identity=static-tok"), std::string::npos);
  EXPECT_EQ(posts[0].Header("User-Agent"), "VornFileService/1.0");
  ASSERT_TRUE(waitLog("Uploading file to VornCloud: " + a + " -> in/a.txt (bucket: b1)"));

  fs::create_directory(in / "folder");
  fs::rename(a, in / "renamed.txt");
  ASSERT_TRUE(waitLog("File renamed locally: " + (in / "renamed.txt").string() +
                      " (VornCloud rename not implemented)"));
  fs::remove(in / "renamed.txt");
  ASSERT_TRUE(waitLog("File deleted locally: " + (in / "renamed.txt").string() +
                      " (VornCloud delete not implemented)"));
  // The folder was reported no later than the removal; had it started an upload, the log
  // would show it by now, and the count below would include it once it settled.
  ASSERT_TRUE(logHas("File Event Detected: " + (in / "folder").string())) << proc->Err();
  ASSERT_TRUE(uploadsSettled()) << proc->Err();
  EXPECT_EQ(storage.Requests("POST", "/Api/v1/Storage/b1").size(), 2u);  // the folder sent nothing
  for (const auto& l : lines()) {
    EXPECT_FALSE(l.starts_with("Uploading file to VornCloud: " + (in / "folder").string())) << l;
  }
  EXPECT_TRUE(fs::is_empty(mirror / "in")) << "cloud mode never mirrors";
}

TEST_F(CloudWatchRunTest, FailedConnectionTestFallsBackToMirroring) {
  storage.Script("GET", "/Api/v1/Storage/Index", {{401, {}, "no"}});
  start(cloudSection(""));
  EXPECT_TRUE(logHas("401"));
  EXPECT_TRUE(
      logHas("Warning: VornCloud connection test failed: connection test failed with "
             "status 401 (expected 200 OK)"));
  EXPECT_TRUE(logHas("VornCloud uploads will be disabled"));
  EXPECT_TRUE(logHas("VornCloud integration disabled"));
  drop(in / "m.txt", "mirrored");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "m.txt"); })) << proc->Err();
  EXPECT_TRUE(storage.Requests("POST", "/Api/v1/Storage/b1").empty());
}

// The access token in a request's sign-in cookie, "" when there is none.
std::string signInToken(const RecordedRequest& r) {
  const std::string cookie = r.Header("Cookie");
  const std::string name = ".AspNet.Identity=";
  size_t at = cookie.find(name);
  if (at == std::string::npos) return "";
  at += name.size();
  return cookie.substr(at, cookie.find(';', at) - at);
}

TEST_F(CloudWatchRunTest, DeviceFlowSignInThenUploadsWithTheTokenAndRefreshes) {
  FakeIdentityProvider idp;
  idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(600, 1));
  idp.SetExpiresIn(12);  // valid for two seconds after the 10-second margin
  fs::path cache = dir.path() / "tokens" / "t.json";
  start(cloudSection(R"(, "oauth2": {"issuerUrl": ")" + idp.IssuerUrl() +
                     R"(", "realm": "vorn", "clientId": "vorn-cli", "tokenFile": ")" +
                     cache.string() + "\"}"));
  // Every token was handed out by now; the first one lives at most two more seconds.
  const auto lastSignInBefore = std::chrono::steady_clock::now();
  EXPECT_NE(proc->Out().find("VornCloud Authentication Required"), std::string::npos);
  EXPECT_TRUE(logHas("OAuth2 device flow authentication successful"));
  ASSERT_TRUE(fs::exists(cache));
  // The first uploads carry a token of this sign-in: the device flow's, or, on a machine slow
  // enough to reach its margin first, one refreshed from it.
  auto first = storage.Requests("POST", "/Api/v1/Storage/b1");
  ASSERT_FALSE(first.empty()) << proc->Err();
  const int issuedFirst = idp.CountIssued("urn:ietf:params:oauth:grant-type:device_code") +
                          idp.CountIssued("refresh_token");
  bool known = false;
  for (int n = 1; n <= issuedFirst; ++n)
    known = known || signInToken(first[0]) == FakeIdentityProvider::AccessToken(n);
  EXPECT_TRUE(known) << first[0].Header("Cookie");

  // Once every token handed out so far is within its margin, the next upload refreshes first.
  // The wait is the token's lifetime, which is what this checks, not a guess at a rhythm.
  ASSERT_TRUE(WaitFor([&] { return std::chrono::steady_clock::now() > lastSignInBefore + 2s; }));
  const int refreshesBefore = idp.CountIssued("refresh_token");
  storage.ClearRecording();
  drop(in / "late.txt", "late");
  ASSERT_TRUE(WaitFor([&] { return !storage.Requests("POST", "/Api/v1/Storage/b1").empty(); }));
  auto late = storage.Requests("POST", "/Api/v1/Storage/b1");
  EXPECT_GT(idp.CountIssued("refresh_token"), refreshesBefore) << "no refresh before the upload";
  const std::string lateToken = signInToken(late[0]);
  EXPECT_EQ(lateToken, FakeIdentityProvider::AccessToken(
                           1 + idp.CountIssued("refresh_token")))  // the newest one
      << late[0].Header("Cookie");
  ASSERT_TRUE(uploadsSettled()) << proc->Err();
  EXPECT_NE(ReadFile(cache).find(lateToken), std::string::npos);
  proc->Kill();
}

}  // namespace
}  // namespace vorn::testing
