// Durable mode through the built binary: changes made while the service was stopped, an outage
// of the storage service, a service killed before its upload succeeded, and the resume safety
// that keeps mirror copies when a watched folder comes back empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "fake_storage_service.h"
#include "fault_env.h"
#include "notify_socket.h"
#include "process.h"
#include "state/listing_log.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// <tmp>/data/in watched (working directory <tmp>/data), mirror <tmp>/mirror, state <tmp>/state.
class DurableRunTest : public WatchRunFixture {
 protected:
  void SetUp() override {
    WatchRunFixture::SetUp();
    state = dir.path() / "state";
  }
  void TearDown() override {
    if (proc) proc->Kill();
  }

  // The folder at becomes read-only (a read-only bind mount of itself) until writable().
  bool readOnly(const fs::path& at) { return readOnlyMirror.Make(at); }
  void writable() { ASSERT_TRUE(readOnlyMirror.Undo()) << std::strerror(errno); }

  void useCloud() {
    ASSERT_TRUE(storage.Start());
    storage.ScriptSignedIn("b1", uploadAnswer(201));
    cloud = true;
  }
  static std::vector<FakeResponse> uploadAnswer(int status) {
    return {{status, {}, status == 201 ? R"({"cgid": "cg", "targetPath": "t"})" : "down"}};
  }
  void uploadsAnswer(int status) {
    storage.Script("POST", "/Api/v1/Storage/b1", uploadAnswer(status));
  }
  // The whole service down (no anti-forgery token either, which an upload does not retry) or
  // back up.
  void serviceUp(bool up) {
    if (up) {
      storage.ScriptSignedIn("b1", uploadAnswer(201));
    } else {
      storage.Script("GET", "/Api/v1/Storage/Index", {{503, {}, "down"}});
      uploadsAnswer(503);
    }
  }

  // Starts the service and waits until it is ready: its first listing is done.
  void start() {
    std::string cloudKeys =
        cloud ? R"(, "baseUrl": ")" + storage.BaseUrl() + R"(", "retryCount": 1)" : "";
    const std::string stateKey =
        durable ? R"(, "stateDir": ")" + state.string() + "\"" : std::string();
    writeConfig(stateKey + extraKeys, cloudKeys);
    launchReady(notify);
  }
  // Stops the service as a service manager does; it saves its listing on the way out.
  void stop() {
    ::kill(proc->Pid(), SIGTERM);
    ASSERT_EQ(proc->Wait(30s), 0) << proc->Err();
    ASSERT_TRUE(logHas("Stopped; the listing is saved in " + (state / "listing").string()));
    proc.reset();
  }
  // Flips a bit in the middle of the saved listing: its checksum no longer matches.
  void damageListing() {
    const fs::path listing = state / "listing";
    std::string bytes = ReadFile(listing);
    ASSERT_GT(bytes.size(), 20u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    WriteFile(listing, bytes);
  }
  // Ends it with no chance to save anything.
  void kill() {
    proc->Kill();
    proc.reset();
  }

  // Whether the storage service accepted an upload of each file with exactly its content now.
  bool uploaded(const std::map<std::string, std::string>& files) const {
    auto posts = storage.Requests("POST", "/Api/v1/Storage/b1");
    for (const auto& [name, content] : files) {
      const std::string field = "name=\"in/" + name + "\"";
      bool found = std::any_of(posts.begin(), posts.end(), [&](const RecordedRequest& r) {
        return r.answered == 201 && r.body.find(field) != std::string::npos &&
               r.body.find("\r\n\r\n" + content + "\r\n--") != std::string::npos;
      });
      if (!found) return false;
    }
    return true;
  }
  size_t postsFor(const std::string& name) const {
    auto posts = storage.Requests("POST", "/Api/v1/Storage/b1");
    return static_cast<size_t>(std::count_if(posts.begin(), posts.end(), [&](const auto& r) {
      return r.body.find("name=\"in/" + name + "\"") != std::string::npos;
    }));
  }

  // The mirror holds exactly the watched tree's files with their content.
  bool mirrorEqualsSource() const {
    std::map<std::string, std::string> a, b;
    for (const auto& e : fs::recursive_directory_iterator(in))
      if (e.is_regular_file()) a[fs::relative(e.path(), in)] = ReadFile(e.path());
    for (const auto& e : fs::recursive_directory_iterator(mirror / "in"))
      if (e.is_regular_file()) b[fs::relative(e.path(), mirror / "in")] = ReadFile(e.path());
    return a == b;
  }

  fs::path state;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
  FakeStorageService storage;
  bool cloud = false;
  bool durable = true;
  std::string extraKeys;  // more top-level keys, each with its leading comma
  ReadOnlyBind readOnlyMirror;
};

TEST_F(DurableRunTest, ChangesMadeWhileStoppedAreUploadedAfterTheStart) {
  useCloud();
  for (int i = 0; i < 3; ++i) WriteFile(in / ("old" + std::to_string(i)), "before");
  start();
  stop();
  std::map<std::string, std::string> want;
  for (int i = 0; i < 10; ++i) want["new" + std::to_string(i)] = "new content " + std::to_string(i);
  for (int i = 0; i < 3; ++i) want["old" + std::to_string(i)] = "rewritten " + std::to_string(i);
  for (const auto& [name, content] : want) drop(in / name, content);

  start();
  ASSERT_TRUE(WaitFor([&] { return uploaded(want); }, 30s)) << proc->Err();
  EXPECT_TRUE(logHas("Resume: 10 created, 4 changed, 0 removed since the listing saved in " +
                     state.string()))
      << proc->Err();
}

TEST_F(DurableRunTest, FilesWrittenDuringAnOutageAreUploadedWhenItEnds) {
  useCloud();
  start();
  serviceUp(false);
  std::map<std::string, std::string> want;
  for (int i = 0; i < 10; ++i) want["f" + std::to_string(i)] = "outage " + std::to_string(i);
  for (const auto& [name, content] : want) drop(in / name, content);
  // Each file has failed more than the connector's own attempts: it waits for a later try.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& [name, content] : want)
          if (logCount("Upload of " + (in / name).string() + " kept pending: next try in 8s") == 0)
            return false;
        return true;
      },
      60s))
      << proc->Err();
  EXPECT_FALSE(uploaded({{"f0", "outage 0"}}));
  EXPECT_TRUE(
      logHas("Failed to upload file to VornCloud: failed to retrieve CSRF token: CSRF token "
             "request failed with status 503 (expected 200 OK)"))
      << proc->Err();
  // The polling loop tells the service manager it is alive.
  EXPECT_TRUE(notify.Has("WATCHDOG=1"));

  notify.Clear();
  serviceUp(true);
  ASSERT_TRUE(WaitFor([&] { return uploaded(want); }, 90s)) << proc->Err();
  for (const auto& [name, content] : want)
    EXPECT_TRUE(WaitFor([&] { return logHas("Pending upload done: " + (in / name).string()); }));
  EXPECT_TRUE(WaitFor([&] { return notify.Has("STATUS=Watching 1 folder(s); 0 file(s) pending"); }))
      << proc->Err();
}

TEST_F(DurableRunTest, AnUploadCutShortByAKillIsSentAfterTheNextStart) {
  useCloud();
  start();
  uploadsAnswer(503);
  drop(in / "big", std::string(1 << 20, 'k'));
  ASSERT_TRUE(WaitFor([&] { return postsFor("big") > 0; })) << proc->Err();
  // Once the saved state (the listing with its change log) has taken the new file, only the
  // journal still knows that its upload has not succeeded.
  auto savedHasBig = [&] {
    std::string note;
    auto l =
        ReadListingWithLog((state / "listing").string(), (state / "listing-log").string(), &note);
    return l && std::any_of(l->entries.begin(), l->entries.end(),
                            [&](const SavedEntry& e) { return e.path == (in / "big").string(); });
  };
  ASSERT_TRUE(WaitFor(savedHasBig, 60s));
  kill();
  EXPECT_FALSE(uploaded({{"big", std::string(1 << 20, 'k')}}));

  uploadsAnswer(201);
  start();
  ASSERT_TRUE(WaitFor(
      [&] {
        return uploaded({{"big", std::string(1 << 20, 'k')}});
      },
      30s))
      << proc->Err();
}

// A file whose upload is pending and that is renamed while the service is stopped: the try at
// the next start finds no file and keeps the entry, which the rename then carries along.
TEST_F(DurableRunTest, APendingUploadRenamedWhileStoppedGoesUpUnderItsNewName) {
  useCloud();
  start();
  uploadsAnswer(503);
  drop(in / "a", "pending content");
  ASSERT_TRUE(WaitFor([&] { return postsFor("a") > 0; })) << proc->Err();
  stop();
  fs::rename(in / "a", in / "b");
  uploadsAnswer(201);
  start();
  ASSERT_TRUE(WaitFor([&] { return uploaded({{"b", "pending content"}}); }, 60s)) << proc->Err();
}

TEST_F(DurableRunTest, StartsWithNothingChangedUploadNothing) {
  useCloud();
  WriteFile(in / "existing", "here before the first start");
  for (int run = 0; run < 2; ++run) {
    start();
    // A file dropped now is uploaded after anything the start itself would have sent.
    const std::string marker = "marker" + std::to_string(run);
    drop(in / marker, "m");
    ASSERT_TRUE(WaitFor([&] { return uploaded({{marker, "m"}}); })) << proc->Err();
    stop();
    EXPECT_EQ(postsFor("existing"), 0u) << "run " << run;
    // The first run's marker is not sent again by the second.
    EXPECT_EQ(postsFor("marker0"), 1u) << "run " << run;
  }
}

TEST_F(DurableRunTest, MirrorCatchesUpWithChangesMadeWhileStopped) {
  for (int i = 0; i < 5; ++i) {
    WriteFile(in / ("old" + std::to_string(i)), "before");
    WriteFile(mirror / "in" / ("old" + std::to_string(i)), "before");
  }
  start();
  stop();
  for (int i = 0; i < 10; ++i) drop(in / ("new" + std::to_string(i)), "n" + std::to_string(i));
  for (int i = 0; i < 3; ++i) drop(in / ("old" + std::to_string(i)), "rewritten");
  fs::remove(in / "old3");
  fs::remove(in / "old4");

  start();
  ASSERT_TRUE(WaitFor([&] { return mirrorEqualsSource(); }, 30s)) << proc->Err();
}

// A first sync (initialSync, or a damaged saved listing) keeps a copy of the same size and
// modification time as its source: for the start's listing only, also where the per-round cap
// delivers it over several rounds. A change made afterwards that keeps both (rsync -t, an
// unpacked archive) is copied; before, the run took such a copy as current until it ended.
TEST_F(DurableRunTest, ACopyOfTheSameSizeAndTimeCountsAsCurrentOnlyAtTheStart) {
  struct Case {
    const char* name;
    bool durable;
    std::string keys;
  } cases[] = {{"initialSync", false, R"(, "initialSync": true)"},
               {"a damaged saved listing", true, ""}};
  const fs::file_time_type then = fs::file_time_type::clock::now() - 1h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    durable = c.durable;
    extraKeys = c.keys;
    fs::remove_all(state);
    fs::remove_all(in);
    fs::remove_all(mirror / "in");
    fs::create_directories(in);
    fs::create_directories(mirror / "in");
    // More files than one round hands on: the start's listing takes several rounds.
    std::vector<std::string> names;
    for (int i = 0; i < 14; ++i) names.push_back("f" + std::to_string(i));
    for (const auto& n : names) {
      WriteFile(in / n, "source");
      fs::last_write_time(in / n, then);
    }
    if (c.durable) {
      start();
      stop();
      damageListing();
    }
    for (const auto& n : names) {
      WriteFile(mirror / "in" / n, "mirror");  // the same size
      fs::last_write_time(mirror / "in" / n, then);
    }
    start();
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const auto& n : names)
            if (!logHas("File Event Detected: " + (in / n).string())) return false;
          return true;
        },
        30s))
        << proc->Err();
    // Events are handled in order: once a later file is mirrored, the start's are done.
    drop(in / "later", "l");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "later"); })) << proc->Err();
    for (const auto& n : names) EXPECT_EQ(ReadFile(mirror / "in" / n), "mirror") << n;

    // Another content of the same size and time, put in place as rsync -t does.
    WriteFile(dir.path() / "staging" / "f0", "synced");
    fs::last_write_time(dir.path() / "staging" / "f0", then);
    fs::rename(dir.path() / "staging" / "f0", in / "f0");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(mirror / "in" / "f0") == "synced"; })) << proc->Err();
    proc->Kill();
    proc.reset();
  }
}

// A saved listing that cannot be read tells nothing of what changed while the service was
// stopped: the start catches up as a first sync does, copying what is missing or differs, and
// removes nothing from the mirror.
TEST_F(DurableRunTest, ADamagedSavedListingCatchesUpAndRemovesNothing) {
  for (int i = 0; i < 3; ++i) {
    WriteFile(in / ("old" + std::to_string(i)), "before");
    WriteFile(mirror / "in" / ("old" + std::to_string(i)), "before");
  }
  start();
  stop();
  const fs::path listing = state / "listing";
  damageListing();
  drop(in / "old0", "rewritten");
  fs::remove(in / "old1");
  drop(in / "new", "n");
  fs::create_directories(in / "sub");
  drop(in / "sub" / "deep", "d");
  WriteFile(mirror / "in" / "stray", "only in the mirror");
  // A copy that matches its source in size and time is left as it is.
  fs::last_write_time(mirror / "in" / "old2", fs::last_write_time(in / "old2"));

  start();
  EXPECT_TRUE(logHas("Warning: saved listing " + listing.string() +
                     " is unreadable (saved listing torn or damaged (checksum mismatch)); "
                     "catching up as a first sync does: every file is delivered once (the mirror "
                     "copies what is missing or differs) and nothing is removed"))
      << proc->Err();
  auto holds = [&](const fs::path& rel, const std::string& content) {
    return fs::exists(mirror / "in" / rel) && ReadFile(mirror / "in" / rel) == content;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        return holds("old0", "rewritten") && holds("new", "n") && holds("sub/deep", "d") &&
               holds("old2", "before");
      },
      30s))
      << proc->Err();
  // Changes are handled in order: once a later one is mirrored, the catch-up is done.
  drop(in / "later", "l");
  ASSERT_TRUE(WaitFor([&] { return holds("later", "l"); }, 30s)) << proc->Err();
  EXPECT_TRUE(holds("old1", "before")) << "removed while stopped: the mirror keeps its copy";
  EXPECT_TRUE(holds("stray", "only in the mirror"));
  auto copied = [&](const std::string& rel) {
    return logHas("Copying file from " + (in / rel).string() + " to " +
                  (mirror / "in" / rel).string());
  };
  EXPECT_TRUE(copied("new"));
  EXPECT_FALSE(copied("old2"));
  stop();

  // The listing is whole again: the next start resumes from it.
  start();
  drop(in / "marker", "m");
  ASSERT_TRUE(WaitFor([&] { return holds("marker", "m"); })) << proc->Err();
  const auto log = lines();
  EXPECT_FALSE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.starts_with("Warning: saved listing");
  })) << proc->Err();
}

// In cloud mode nothing tells which files the service already holds as they are: every file is
// uploaded once (at least once, as after a crash), rather than missing what changed.
TEST_F(DurableRunTest, ADamagedSavedListingUploadsEveryFileOnce) {
  useCloud();
  WriteFile(in / "kept", "unchanged");
  start();
  stop();
  WriteFile(state / "listing", "not a listing");
  drop(in / "new", "made while stopped");
  start();
  const std::map<std::string, std::string> all{{"kept", "unchanged"},
                                               {"new", "made while stopped"}};
  ASSERT_TRUE(WaitFor([&] { return uploaded(all); }, 30s)) << proc->Err();
  drop(in / "later", "l");
  ASSERT_TRUE(WaitFor([&] { return uploaded({{"later", "l"}}); }, 30s)) << proc->Err();
  EXPECT_EQ(postsFor("kept"), 1u);
}

TEST_F(DurableRunTest, WatchedFolderEmptiedWhileStoppedKeepsTheMirrorCopies) {
  start();
  for (int i = 0; i < 4; ++i) drop(in / ("f" + std::to_string(i)), "keep");
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / ("f" + std::to_string(i))); }))
        << proc->Err();
  stop();
  for (int i = 0; i < 4; ++i) fs::remove(in / ("f" + std::to_string(i)));

  start();
  const std::string warning =
      "Warning: resume holds back 4 removal(s) under " + in.string() +
      ": all 4 entries of the watched folder went at once (an unmounted disk or share?); the "
      "mirror keeps those copies. To apply them, run vornfilesync -accept-removals " +
      in.string() + " or add that folder as a line of " + (state / "accept-removals").string();
  EXPECT_TRUE(waitLog(warning)) << proc->Err();
  drop(in / "after", "a");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "after"); })) << proc->Err();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(mirror / "in" / ("f" + std::to_string(i))));
  stop();

  // Held removals stay held at the next start, until the operator accepts them, though the
  // folder is no longer empty and they are fewer than half of its entries now.
  start();
  const std::string again = "removal(s) under " + in.string() + ": held since ";
  EXPECT_TRUE(WaitFor([&] {
    for (const auto& l : lines())
      if (l.starts_with("Warning: resume holds back 4 " + again) &&
          l.find(": all 4 entries of the watched folder went at once") != std::string::npos)
        return true;
    return false;
  })) << proc->Err();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(mirror / "in" / ("f" + std::to_string(i))));
  stop();
  WriteFile(state / "accept-removals", "");
  start();
  ASSERT_TRUE(WaitFor([&] { return mirrorEqualsSource(); }, 30s)) << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(state / "accept-removals"); })) << proc->Err();
}

// A change the mirror could not make while it was read-only is made once it is writable again,
// and the mirror ends as the source is.
TEST_F(DurableRunTest, ChangesTheMirrorRefusedEndAsTheSourceIs) {
  struct Case {
    const char* name;
    std::string keys;                                // more top-level keys
    std::function<void(DurableRunTest&)> before;     // the tree and its copies before the start
    std::function<void(DurableRunTest&)> change;     // made while the mirror is read-only
    std::function<bool(DurableRunTest&)> converged;  // the mirror is as the source
  };
  auto seen = [](DurableRunTest& t, const std::string& head) {
    return WaitFor([&] {
      const auto all = t.lines();
      return std::any_of(all.begin(), all.end(),
                         [&](const std::string& l) { return l.starts_with(head); });
    });
  };
  auto modeChange = [&](DurableRunTest& t, const fs::path& p, unsigned mode) {
    fs::permissions(p, fs::perms(mode));
    ASSERT_TRUE(seen(t, "File Mode Change Detected: " + p.string())) << t.proc->Err();
  };
  auto modeOf = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const std::vector<Case> cases = {
      {"a folder removed, then made again empty", "",
       [](auto& t) {
         fs::create_directories(t.in / "d");
         fs::create_directories(t.mirror / "in" / "d");
         WriteFile(t.in / "d" / "f", "x");
         WriteFile(t.mirror / "in" / "d" / "f", "x");
       },
       [&](auto& t) {
         fs::remove_all(t.in / "d");
         ASSERT_TRUE(seen(t, "Change of " + (t.in / "d").string() + " kept pending"))
             << t.proc->Err();
         fs::create_directory(t.in / "d");
         ASSERT_TRUE(seen(t, "File Creation Detected: " + (t.in / "d").string())) << t.proc->Err();
       },
       [](auto& t) {
         return fs::is_directory(t.mirror / "in" / "d") && fs::is_empty(t.mirror / "in" / "d");
       }},
      {"a file's mode change kept", R"(, "keepModes": true)",
       [](auto& t) {
         WriteFile(t.in / "x", "x");
         WriteFile(t.mirror / "in" / "x", "x");
         fs::permissions(t.in / "x", fs::perms(0644));
         fs::permissions(t.mirror / "in" / "x", fs::perms(0644));
       },
       [&](auto& t) { modeChange(t, t.in / "x", 0755); },
       [&](auto& t) { return modeOf(t.mirror / "in" / "x") == 0755; }},
      {"a folder's mode change kept", R"(, "keepModes": true)",
       [](auto& t) {
         fs::create_directories(t.in / "sub");
         fs::create_directories(t.mirror / "in" / "sub");
         fs::permissions(t.in / "sub", fs::perms(0755));
         fs::permissions(t.mirror / "in" / "sub", fs::perms(0755));
       },
       [&](auto& t) { modeChange(t, t.in / "sub", 0700); },
       [&](auto& t) { return modeOf(t.mirror / "in" / "sub") == 0700; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (proc) kill();
    for (const fs::path& p : {in, mirror / "in", state}) fs::remove_all(p);
    fs::create_directories(in);
    fs::create_directories(mirror / "in");
    WriteFile(in / "other", "o");
    WriteFile(mirror / "in" / "other", "o");
    extraKeys = c.keys;
    c.before(*this);
    start();
    if (!readOnly(mirror / "in"))
      GTEST_SKIP() << "mounting is refused here: " << std::strerror(errno);
    c.change(*this);
    if (HasFatalFailure()) return;
    writable();
    EXPECT_TRUE(WaitFor([&] { return c.converged(*this); }, 90s)) << proc->Err();
    stop();
  }
}

// The keys for bulk changes and a first sync, without durable mode.
class BulkRunTest : public DurableRunTest {
 protected:
  void SetUp() override {
    DurableRunTest::SetUp();
    durable = false;
    extraKeys = R"(, "maxEventsPerRound": 100000)";
  }
  std::vector<std::string> copiesLogged() const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.starts_with("Copying file from ")) out.push_back(l);
    return out;
  }
};

TEST_F(BulkRunTest, AFirstSyncFillsTheMirrorAndTheNextStartCopiesNothing) {
  extraKeys += R"(, "initialSync": true)";
  for (int d = 0; d < 5; ++d) {
    fs::create_directories(in / ("d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f)
      WriteFile(in / ("d" + std::to_string(d)) / ("f" + std::to_string(f)), std::to_string(d * f));
  }
  fs::create_directories(mirror / "in" / "d0");  // a folder the mirror has already
  start();
  ASSERT_TRUE(WaitFor([&] { return mirrorEqualsSource(); }, 60s)) << proc->Err();
  EXPECT_EQ(copiesLogged().size(), 500u);
  EXPECT_FALSE(logHas("mkdir " + (mirror / "in" / "d0").string() + ": file exists"));
  kill();

  start();
  drop(in / "marker", "m");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "marker"); })) << proc->Err();
  EXPECT_EQ(copiesLogged(),
            std::vector<std::string>{"Copying file from " + (in / "marker").string() + " to " +
                                     (mirror / "in" / "marker").string()});
}

TEST_F(BulkRunTest, AFirstSyncUploadsEveryFileOnceAndDurableModeNotAgain) {
  useCloud();
  durable = true;
  extraKeys += R"(, "initialSync": true)";
  std::map<std::string, std::string> want;
  for (int i = 0; i < 50; ++i) {
    want["f" + std::to_string(i)] = "existing " + std::to_string(i);
    WriteFile(in / ("f" + std::to_string(i)), want["f" + std::to_string(i)]);
  }
  for (int run = 0; run < 2; ++run) {
    start();
    const std::string marker = "marker" + std::to_string(run);
    drop(in / marker, "m");
    ASSERT_TRUE(WaitFor([&] {
      return uploaded(want) && uploaded({{marker, "m"}});
    })) << proc->Err();
    stop();
    for (const auto& [name, content] : want)
      EXPECT_EQ(postsFor(name), 1u) << name << " run " << run;
  }
}

TEST_F(BulkRunTest, AFolderOfFilesMovedInAtOnceIsMirroredAndUploadedWhole) {
  std::map<std::string, std::string> want;
  auto stage = [&](const std::string& folder) {
    fs::create_directories(dir.path() / "staging" / folder);
    for (int i = 0; i < 300; ++i) {
      const std::string name = folder + "/f" + std::to_string(i);
      WriteFile(dir.path() / "staging" / name, "bulk " + name);
      want[name] = "bulk " + name;
    }
  };
  stage("batch");
  start();
  fs::rename(dir.path() / "staging" / "batch", in / "batch");
  ASSERT_TRUE(WaitFor([&] { return mirrorEqualsSource(); }, 60s)) << proc->Err();
  kill();

  useCloud();
  want.clear();
  stage("batch2");
  start();
  fs::rename(dir.path() / "staging" / "batch2", in / "batch2");
  ASSERT_TRUE(WaitFor([&] { return uploaded(want); }, 60s)) << proc->Err();
}

}  // namespace
}  // namespace vorn::testing
