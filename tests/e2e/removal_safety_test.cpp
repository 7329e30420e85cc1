// Removal safety of durable mode through the built binary: removals that look like an accident
// (a disk unmounted below or at a watched folder, another disk in its place, a mount point left
// empty, more than half of a tree at once, an emptied nested folder) are held at a start and
// while running, stay held over restarts, and are let through per watched folder; the status
// command reports what is pending and held. Mounting needs root: the tests that mount skip
// where the system refuses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "base/json.h"
#include "notify_socket.h"
#include "process.h"
#include "state/listing_log.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Public: the cases of a table reach the fixture through lambdas.
class RemovalSafetyTest : public WatchRunFixture {
 public:
  void SetUp() override {
    WatchRunFixture::SetUp();
    state = dir.path() / "state";
    folders = {in};
  }
  void TearDown() override {
    if (proc) proc->Kill();
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // A fresh tree, mirror and state folder for the next case of a table.
  void reset() {
    TearDown();
    proc.reset();
    for (const char* d :
         {"data", "mirror", "state", "staging", "elsewhere", "sub", "album", "disk2"})
      fs::remove_all(dir.path() / d);
    SetUp();
  }

  void config() {
    std::string maps;
    for (const auto& f : folders)
      maps += std::string(maps.empty() ? "" : ", ") + R"({"folder": ")" + f.string() +
              R"(", "bucketId": "b1"})";
    WriteFile(dir.path() / "config.json",
              R"({"workDir": ")" + data.string() + R"(", "dstPath": ")" + mirror.string() +
                  R"(", "stateDir": ")" + state.string() +
                  R"(", "vornCloud": {"bucketMappings": [)" + maps + "]}}");
  }
  void start() {
    config();
    launchReady(notify);
  }
  void stop() { stopService(); }
  // Ends the run with no chance to save anything.
  void kill() {
    proc->Kill();
    proc.reset();
  }
  ProcessResult oneShot(const std::vector<std::string>& args) {
    config();
    return RunBinary(args, dir.str());
  }

  // A file that exists before the first start, with its mirror copy.
  void seed(const fs::path& rel, const std::string& content = "x") {
    fs::create_directories((in / rel).parent_path());
    fs::create_directories((mirror / "in" / rel).parent_path());
    WriteFile(in / rel, content);
    WriteFile(mirror / "in" / rel, content);
  }
  void seedMany(const fs::path& relDir, int n, const std::string& prefix) {
    for (int i = 0; i < n; ++i) seed(relDir / (prefix + std::to_string(i)));
  }
  // A second watched folder, data/other, with n files o0, o1, ... and their copies.
  void seedOther(int n) {
    fs::create_directories(data / "other");
    fs::create_directories(mirror / "other");
    for (int i = 0; i < n; ++i) {
      WriteFile(data / "other" / ("o" + std::to_string(i)), "x");
      WriteFile(mirror / "other" / ("o" + std::to_string(i)), "x");
    }
  }
  bool mirrorHas(const fs::path& rel) const { return fs::exists(mirror / "in" / rel); }
  // Puts a file in place in one step, written beside it on the same disk.
  void place(const fs::path& to, const std::string& content) {
    WriteFile(to.string() + "~", content);
    fs::rename(to.string() + "~", to);
  }
  // A round after the holds went by: a new file reaches the mirror.
  void roundTrip(const std::string& name) {
    // Written beside under a name the watcher ignores, then renamed: in may be its own disk.
    WriteFile(in / (name + "~"), "m");
    fs::rename(in / (name + "~"), in / name);
    ASSERT_TRUE(WaitFor([&] { return mirrorHas(name); }, 30s)) << proc->Err();
  }

  bool mountTmpfs(const fs::path& at, unsigned long flags = 0) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", flags, "size=4m") != 0) return false;
    mounts.push_back(at);
    return true;
  }
  bool bindMount(const fs::path& from, const fs::path& at) {
    fs::create_directories(from);
    fs::create_directories(at);
    if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounts.push_back(at);
    return true;
  }
  // The folder at becomes read-only (a read-only bind mount of itself) until unmounted.
  bool readOnly(const fs::path& at) {
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    mounts.push_back(at);
    return ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
  }
  void moveMount(const fs::path& from, const fs::path& to) {
    ASSERT_EQ(::mount(from.c_str(), to.c_str(), nullptr, MS_MOVE, nullptr), 0)
        << std::strerror(errno);
    *std::find(mounts.begin(), mounts.end(), from) = to;
  }
  void unmount(const fs::path& at) {
    // The service lists the folder now and then: a listing under way keeps it busy a moment,
    // as it would keep an operator's umount from going through.
    bool unmounted = false;
    int err = 0;
    (void)WaitFor([&] {
      unmounted = ::umount2(at.c_str(), 0) == 0;
      err = unmounted ? 0 : errno;
      return unmounted || err != EBUSY;
    });
    ASSERT_TRUE(unmounted) << at << ": " << std::strerror(err);
    mounts.erase(std::find(mounts.begin(), mounts.end(), at));
  }

  std::string heldLine(bool atStart, size_t n, const fs::path& folder,
                       const std::string& reason) const {
    return std::string(atStart ? "Warning: resume holds back " : "Warning: holds back ") +
           std::to_string(n) + " removal(s) under " + folder.string() + ": " + reason +
           "; the mirror keeps those copies. To apply them, run vornfilesync -accept-removals " +
           folder.string() + " or add that folder as a line of " +
           (state / "accept-removals").string();
  }
  bool anyLine(const std::function<bool(const std::string&)>& pred) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), pred);
  }
  bool anyLineStarts(const std::string& head) const {
    return anyLine([&](const std::string& l) { return l.starts_with(head); });
  }
  // The status command lists path among the held removals, with its bytes as they are.
  bool statusHolds(const fs::path& path) {
    return oneShot({"-status"}).out.find("\n    " + path.string() + "\n") != std::string::npos;
  }
  bool anyHold() const {
    return anyLine([](const std::string& l) { return l.find("holds back") != std::string::npos; });
  }

  fs::path state;
  std::vector<fs::path> folders;
  std::vector<fs::path> mounts;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
};

#define SKIP_UNLESS_MOUNTED(ok) \
  if (!(ok)) GTEST_SKIP() << "mounting is refused here (needs root): " << std::strerror(errno)

const char* const kDevice = " is on another device than before (an unmounted or replaced disk?)";
const char* const kEmptied =
    " is now an empty folder in place of the one listed before (an unmounted disk?)";

// Cases 1 and 3 at a start: what changed while the service was stopped.
TEST_F(RemovalSafetyTest, AccidentsWhileStoppedAreHeldAtTheStart) {
  struct Case {
    const char* name;
    std::function<bool(RemovalSafetyTest&)> before;  // set up the tree; false: cannot mount
    std::function<void(RemovalSafetyTest&)> accident;
    std::function<std::string(RemovalSafetyTest&)> line;
    std::vector<fs::path> kept;  // mirror copies that must stay
  };
  const std::vector<Case> cases = {
      {"a disk below the folder unmounted",
       [](auto& t) {
         t.seedMany("", 16, "f");
         if (!t.mountTmpfs(t.in / "media")) return false;
         t.seedMany("media", 4, "m");
         return true;
       },
       [](auto& t) { t.unmount(t.in / "media"); },
       [](auto& t) { return t.heldLine(true, 4, t.in, (t.in / "media").string() + kDevice); },
       {"media/m0", "media/m3"}},
      {"another disk mounted in its place (the folder still holds files)",
       [](auto& t) {
         t.seedMany("", 16, "f");
         if (!t.mountTmpfs(t.in / "media")) return false;
         t.seedMany("media", 4, "m");
         return true;
       },
       [](auto& t) {
         // Mounted while the first is still there, so it gets a device number of its own (a
         // disk mounted afresh may get its old number back, and then looks the same).
         ASSERT_TRUE(t.mountTmpfs(t.dir.path() / "disk2"));
         WriteFile(t.dir.path() / "disk2" / "other", "o");
         t.unmount(t.in / "media");
         t.moveMount(t.dir.path() / "disk2", t.in / "media");
       },
       [](auto& t) { return t.heldLine(true, 4, t.in, (t.in / "media").string() + kDevice); },
       {"media/m0", "media/m3"}},
      {"a bind mount of the same disk gone, its mount point empty",
       [](auto& t) {
         t.seedMany("", 16, "f");
         if (!t.bindMount(t.dir.path() / "elsewhere", t.in / "media")) return false;
         t.seedMany("media", 4, "m");
         return true;
       },
       [](auto& t) { t.unmount(t.in / "media"); },
       [](auto& t) { return t.heldLine(true, 4, t.in, (t.in / "media").string() + kEmptied); },
       {"media/m0", "media/m3"}},
      {"a nested watched folder emptied",
       [](auto& t) {
         t.folders = {t.in, t.in / "photos"};
         t.seedMany("", 20, "f");
         t.seedMany("photos", 4, "p");
         return true;
       },
       [](auto& t) {
         for (int i = 0; i < 4; ++i) fs::remove(t.in / "photos" / ("p" + std::to_string(i)));
       },
       [](auto& t) {
         return t.heldLine(true, 4, t.in / "photos",
                           "all 4 entries of the watched folder went at once (an unmounted disk "
                           "or share?)");
       },
       {"photos/p0", "photos/p3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    SKIP_UNLESS_MOUNTED(c.before(*this));
    start();
    stop();
    c.accident(*this);
    start();
    EXPECT_TRUE(waitLog(c.line(*this))) << proc->Err();
    roundTrip("marker");
    for (const auto& k : c.kept) EXPECT_TRUE(mirrorHas(k)) << k << proc->Err();
    stop();
  }
}

// Case 2 and the thresholds of running rounds: accidents are held within the round, a
// subfolder deleted by hand is mirrored at once.
TEST_F(RemovalSafetyTest, AccidentsWhileRunningAreHeldAndHandDeletionsMirrored) {
  struct Case {
    const char* name;
    std::function<bool(RemovalSafetyTest&)> before;
    std::function<void(RemovalSafetyTest&)> accident;
    // The hold's log line (the marker file "before" counts among the entries); empty: nothing
    // may be held and gone must leave the mirror.
    std::function<std::string(RemovalSafetyTest&)> line;
    std::vector<fs::path> kept, gone;
  };
  const std::vector<Case> cases = {
      {"a disk below the folder unmounted",
       [](auto& t) {
         t.seedMany("", 16, "f");
         if (!t.mountTmpfs(t.in / "media")) return false;
         t.seedMany("media", 4, "m");
         return true;
       },
       [](auto& t) { t.unmount(t.in / "media"); },
       [](auto& t) { return t.heldLine(false, 4, t.in, (t.in / "media").string() + kDevice); },
       {"media/m0", "media/m3"},
       {}},
      {"the watched folder itself unmounted",
       [](auto& t) {
         if (!t.mountTmpfs(t.in)) return false;
         t.seedMany("", 6, "f");
         return true;
       },
       [](auto& t) { t.unmount(t.in); },
       [](auto& t) { return t.heldLine(false, 7, t.in, t.in.string() + kDevice); },
       {"f0", "f5"},
       {}},
      {"a bind mount gone, its mount point empty",
       [](auto& t) {
         t.seedMany("", 16, "f");
         if (!t.bindMount(t.dir.path() / "elsewhere", t.in / "media")) return false;
         t.seedMany("media", 4, "m");
         return true;
       },
       [](auto& t) { t.unmount(t.in / "media"); },
       [](auto& t) { return t.heldLine(false, 4, t.in, (t.in / "media").string() + kEmptied); },
       {"media/m0", "media/m3"},
       {}},
      {"more than half of the tree moved away at once",
       [](auto& t) {
         t.seedMany("", 10, "f");
         t.seedMany("sub", 60, "s");
         return true;
       },
       [](auto& t) { fs::rename(t.in / "sub", t.dir.path() / "sub"); },
       [](auto& t) { return t.heldLine(false, 61, t.in, "61 of its 72 entries went at once"); },
       {"sub/s0", "sub/s59"},
       {}},
      {"a nested watched folder emptied",
       [](auto& t) {
         t.folders = {t.in, t.in / "photos"};
         t.seedMany("", 10, "f");
         t.seedMany("photos/album", 4, "p");
         return true;
       },
       [](auto& t) { fs::rename(t.in / "photos" / "album", t.dir.path() / "album"); },
       [](auto& t) {
         return t.heldLine(false, 5, t.in / "photos",
                           "all 5 entries of the watched folder went at once (an unmounted disk "
                           "or share?)");
       },
       {"photos/album/p0", "photos/album/p3"},
       {}},
      {"most of a small tree deleted by hand",
       [](auto& t) {
         t.seedMany("", 3, "f");
         t.seedMany("sub", 5, "s");
         return true;
       },
       [](auto& t) { fs::remove_all(t.in / "sub"); },
       nullptr,
       {"f0"},
       {"sub/s0", "sub/s4", "sub"}},
      {"a small folder replaced by a file of the same name",
       [](auto& t) {
         t.seedMany("", 4, "f");
         t.seedMany("sub", 2, "s");
         return true;
       },
       [](auto& t) {
         // Made before the folder goes, so it cannot take the folder's freed inode number.
         WriteFile(t.in / "sub~", "now a file");
         fs::remove_all(t.in / "sub");
         fs::rename(t.in / "sub~", t.in / "sub");
       },
       nullptr,
       {"f0"},
       {"sub/s0", "sub/s1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    SKIP_UNLESS_MOUNTED(c.before(*this));
    start();
    roundTrip("before");
    c.accident(*this);
    if (c.line) {
      // Unmounting a bind mount sends no notification: the full listing every 30 s finds it.
      EXPECT_TRUE(waitLog(c.line(*this), 60s)) << proc->Err();
    } else {
      EXPECT_TRUE(WaitFor(
          [&] {
            return std::none_of(c.gone.begin(), c.gone.end(),
                                [&](auto& g) { return mirrorHas(g); });
          },
          30s))
          << proc->Err();
    }
    roundTrip("marker");
    for (const auto& k : c.kept) EXPECT_TRUE(mirrorHas(k)) << k << proc->Err();
    if (!c.line) {
      EXPECT_FALSE(anyHold()) << proc->Err();
    }
    stop();
  }
}

// Case 4: held removals stay held over restarts even when the folder fills up again and they are
// no longer half of it.
TEST_F(RemovalSafetyTest, HeldRemovalsStayHeldWhenNewFilesArrive) {
  seedMany("", 4, "f");
  start();
  stop();
  for (int i = 0; i < 4; ++i) fs::remove(in / ("f" + std::to_string(i)));
  start();
  ASSERT_TRUE(waitLog(heldLine(true, 4, in,
                               "all 4 entries of the watched folder went at once (an unmounted "
                               "disk or share?)")))
      << proc->Err();
  for (int i = 0; i < 10; ++i) drop(in / ("new" + std::to_string(i)), "n");
  ASSERT_TRUE(WaitFor([&] { return mirrorHas("new9") && mirrorHas("new0"); }, 30s));
  stop();
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    start();
    EXPECT_TRUE(WaitFor([&] {
      return anyLine([&](const std::string& l) {
        return l.starts_with("Warning: resume holds back 4 removal(s) under " + in.string() +
                             ": held since ");
      });
    })) << proc->Err();
    roundTrip("marker" + std::to_string(run));
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(mirrorHas("f" + std::to_string(i)));
    stop();
  }
}

// Case 5: accepting is per watched folder, by command while stopped or running; the accept file
// goes only once its removals were delivered.
TEST_F(RemovalSafetyTest, AcceptingLetsThroughExactlyThatFolder) {
  const fs::path other = data / "other";
  folders = {in, other};
  seedMany("", 3, "f");
  seedOther(3);
  start();
  stop();
  for (int i = 0; i < 3; ++i) {
    fs::remove(in / ("f" + std::to_string(i)));
    fs::remove(other / ("o" + std::to_string(i)));
  }
  start();
  ASSERT_TRUE(waitLog(heldLine(true, 3, other,
                               "all 3 entries of the watched folder went at once (an unmounted "
                               "disk or share?)")))
      << proc->Err();
  stop();

  auto notWatched = oneShot({"-accept-removals", (data / "elsewhere").string()});
  EXPECT_EQ(notWatched.status, 1);
  EXPECT_NE(notWatched.err.find("is not a watched folder"), std::string::npos) << notWatched.err;

  auto accepted = oneShot({"-accept-removals", in.string()});
  ASSERT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(accepted.out.find("Accepted 3 held removal(s) under " + in.string()), std::string::npos)
      << accepted.out;
  EXPECT_EQ(ReadFile(state / "accept-removals"), in.string() + "\n");

  start();
  EXPECT_TRUE(WaitFor([&] { return !mirrorHas("f0") && !mirrorHas("f2"); }, 30s)) << proc->Err();
  EXPECT_TRUE(waitLog("Resume: delivering 3 removal(s) under " + in.string() + " as " +
                      (state / "accept-removals").string() + " asks"))
      << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(state / "accept-removals"); })) << proc->Err();
  roundTrip("marker");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(mirror / "other" / ("o" + std::to_string(i))));

  // While running: the service takes the acceptance at its next round.
  auto running = oneShot({"-accept-removals", other.string()});
  ASSERT_EQ(running.status, 0) << running.err;
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(mirror / "other" / "o0"); }, 30s)) << proc->Err();
  EXPECT_TRUE(waitLog("Delivering 3 removal(s) under " + other.string() + " as " +
                      (state / "accept-removals").string() + " asks"))
      << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(state / "accept-removals"); })) << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return oneShot({"-status"}).status == 0; }, 30s));
  stop();
  auto none = oneShot({"-accept-removals", other.string()});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "No removals are held under " + other.string() + "\n");
  EXPECT_FALSE(fs::exists(state / "accept-removals"));
}

// The status command: what the state folder says, in text and JSON, and its exit statuses.
TEST_F(RemovalSafetyTest, StatusShowsPendingAndHeldAndExitsByThem) {
  seedMany("", 4, "f");
  start();
  roundTrip("settled");
  stop();
  auto clean = oneShot({"-status"});
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_NE(clean.out.find(in.string() + ": 5 entries in the saved listing"), std::string::npos)
      << clean.out;
  EXPECT_NE(clean.out.find("Pending copies/uploads: 0"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("Held removals: 0"), std::string::npos) << clean.out;

  // A copy that cannot succeed (its mirror folder is a read-only disk) stays pending.
  SKIP_UNLESS_MOUNTED(mountTmpfs(mirror / "in" / "blocked", MS_RDONLY));
  for (int i = 0; i < 4; ++i) fs::remove(in / ("f" + std::to_string(i)));
  start();
  fs::create_directories(dir.path() / "staging" / "blocked");
  WriteFile(dir.path() / "staging" / "blocked" / "x", "x");
  fs::rename(dir.path() / "staging" / "blocked", in / "blocked");
  ProcessResult busy;
  EXPECT_TRUE(WaitFor(
      [&] {
        busy = oneShot({"-status"});
        return busy.out.find(in.string() + "/blocked/x: ") != std::string::npos &&
               busy.out.find("failed attempt(s), next try ") != std::string::npos;
      },
      30s))
      << busy.out << proc->Err();
  EXPECT_EQ(busy.status, 3);
  EXPECT_NE(busy.out.find("last error: "), std::string::npos) << busy.out;
  EXPECT_NE(busy.out.find("Held removals: 4"), std::string::npos) << busy.out;
  EXPECT_NE(busy.out.find(in.string() + ": "), std::string::npos) << busy.out;
  EXPECT_NE(busy.out.find(" entries in the saved listing, 4 removal(s) held\n"), std::string::npos)
      << busy.out;
  EXPECT_NE(busy.out.find(in.string() + ": 4 removal(s) held since "), std::string::npos)
      << busy.out;
  EXPECT_NE(busy.out.find("To deliver them: vornfilesync -accept-removals " + in.string()),
            std::string::npos)
      << busy.out;
  EXPECT_TRUE(notify.Has("STATUS=Watching 1 folder(s); 1 file(s) pending; 4 removal(s) held") ||
              WaitFor([&] {
                return notify.Has(
                    "STATUS=Watching 1 folder(s); 1 file(s) pending; 4 removal(s) "
                    "held");
              }))
      << proc->Err();

  auto json = oneShot({"-status", "-json"});
  EXPECT_EQ(json.status, 3);
  auto doc = ParseJson(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::map<std::string, const JsonValue*> top;
  for (const auto& [k, v] : doc->members) top[k] = &v;
  ASSERT_TRUE(top.contains("pending") && top.contains("held") && top.contains("folders"));
  ASSERT_EQ(top["pending"]->items.size(), 1u) << json.out;
  ASSERT_EQ(top["held"]->items.size(), 4u) << json.out;
  // Each watched folder with the count of removals held under it.
  ASSERT_EQ(top["folders"]->items.size(), 1u) << json.out;
  std::map<std::string, const JsonValue*> folder0;
  for (const auto& [k, v] : top["folders"]->items[0].members) folder0[k] = &v;
  ASSERT_TRUE(folder0.contains("held") && folder0.contains("folder")) << json.out;
  EXPECT_EQ(folder0["folder"]->text, in.string());
  EXPECT_EQ(folder0["held"]->integer, 4) << json.out;
  std::map<std::string, std::string> held0;
  for (const auto& [k, v] : top["held"]->items[0].members) held0[k] = v.text;
  EXPECT_EQ(held0["folder"], in.string());
  EXPECT_EQ(held0["accept"], "vornfilesync -accept-removals " + in.string());
  std::map<std::string, const JsonValue*> pending0;
  for (const auto& [k, v] : top["pending"]->items[0].members) pending0[k] = &v;
  EXPECT_EQ(pending0["path"]->text, (in / "blocked" / "x").string());
  EXPECT_GE(pending0["attempts"]->integer, 1);
  EXPECT_FALSE(pending0["lastError"]->text.empty());
  stop();

  // The status is read, never written: a running service's files are left as they were.
  const auto listingTime = fs::last_write_time(state / "listing");
  auto again = oneShot({"-status"});
  EXPECT_EQ(again.status, 3);
  EXPECT_EQ(fs::last_write_time(state / "listing"), listingTime);

  auto noState = RunBinary({"-status", "-c", "missing.json"}, dir.str());
  EXPECT_NE(noState.status, 3);
}

// What the mirror would remove on its own at a start — a copy that was pending when the service
// stopped, a copy made just before a kill that no saved listing holds yet — and a folder removed
// while removals beneath it are held pass the same guard as the watcher's removals: with the
// disk below the watched folder not mounted at the start, the copies stay, the status lists
// them held, and accepting delivers them.
TEST_F(RemovalSafetyTest, RemovalsTheMirrorWouldMakeItselfAreHeldToo) {
  struct Case {
    const char* name;
    // The run before, ended as the case says, with the disk in/media still mounted.
    std::function<void(RemovalSafetyTest&)> runBefore;
    std::function<void(RemovalSafetyTest&)> whileRunning;  // after the start, or null
    size_t heldAtStart;
    std::vector<fs::path> kept;
    // Paths the start checks as an earlier run left them in the journal.
    std::vector<fs::path> checked;
  };
  const std::vector<Case> cases = {
      {"a copy pending when the service stopped",
       [](auto& t) {
         t.start();
         ASSERT_TRUE(t.readOnly(t.mirror / "in" / "media")) << std::strerror(errno);
         t.place(t.in / "media" / "m0", "changed");
         ASSERT_TRUE(WaitFor([&] {
           return t.anyLineStarts("Copy of " + (t.in / "media" / "m0").string() + " kept pending");
         })) << t.proc->Err();
         t.stop();
         t.unmount(t.mirror / "in" / "media");
       },
       nullptr,
       4,
       {"media/m0", "media/m3"},
       {"media/m0"}},
      {"a copy made just before a kill",
       [](auto& t) {
         t.start();
         t.place(t.in / "media" / "new", "n");
         ASSERT_TRUE(WaitFor([&] { return t.mirrorHas("media/new"); })) << t.proc->Err();
         t.kill();
       },
       nullptr,
       5,
       {"media/new", "media/m0"},
       {"media/new"}},
      {"the mount point removed while its files are held",
       [](auto& t) {
         t.start();
         t.stop();
       },
       [](auto& t) {
         fs::remove(t.in / "media");
         t.roundTrip("after");
       },
       4,
       {"media/m0", "media/m3"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    seedMany("", 16, "f");
    SKIP_UNLESS_MOUNTED(mountTmpfs(in / "media"));
    seedMany("media", 4, "m");
    c.runBefore(*this);
    if (HasFatalFailure()) return;
    unmount(in / "media");  // the disk is not mounted at this start
    start();
    EXPECT_TRUE(waitLog(heldLine(true, c.heldAtStart, in, (in / "media").string() + kDevice)))
        << proc->Err();
    if (c.whileRunning) c.whileRunning(*this);
    roundTrip("marker");
    for (const auto& p : c.checked) {
      const std::string path = (in / p).string();
      EXPECT_TRUE(WaitFor([&] {
        return anyLineStarts("Removal of " + path + " is held") ||
               anyLineStarts("Retrying pending change: " + path);
      })) << path
          << proc->Err();
    }
    for (const auto& k : c.kept) {
      EXPECT_TRUE(mirrorHas(k)) << k << proc->Err();
      EXPECT_TRUE(statusHolds(in / k)) << k << oneShot({"-status"}).out;
    }
    ASSERT_EQ(oneShot({"-accept-removals", in.string()}).status, 0);
    EXPECT_TRUE(WaitFor(
        [&] {
          return std::none_of(c.kept.begin(), c.kept.end(), [&](auto& k) { return mirrorHas(k); });
        },
        30s))
        << proc->Err();
    EXPECT_TRUE(waitLog("Delivering " + std::to_string(c.heldAtStart + (c.whileRunning ? 1 : 0)) +
                        " removal(s) under " + in.string() + " as " +
                        (state / "accept-removals").string() + " asks"))
        << proc->Err();
    stop();
  }
}

// A held file that cannot be read whole (a kill, then the disk cut it short or garbled a line)
// holds at the start every removal it may have held: under the folders its whole lines name, or
// under every watched folder when they name none; until accepted. Here the holds came while the
// saved listing went on recording the disk's mount point as it is now, so that nothing but the
// held file tells that its files went with the disk.
TEST_F(RemovalSafetyTest, ADamagedHeldFileHoldsEverythingItMayHaveHeld) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    bool otherHeld;  // the removal in the other watched folder is held as well
  };
  auto lineEnd = [](const std::string& s, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) at = s.find('\n', at) + 1;
    return at;
  };
  const std::vector<Case> cases = {
      {"cut short in its third line",
       [&](const std::string& s) { return s.substr(0, lineEnd(s, 2) + 20); }, false},
      {"a line garbled",
       [&](const std::string& s) {
         std::string b = s;
         b[lineEnd(s, 2)] = '#';
         return b;
       },
       false},
      {"cut short in its first line",
       [&](const std::string& s) { return s.substr(0, lineEnd(s, 1) + 20); }, true},
      {"empty", [](const std::string&) { return std::string(); }, true},
  };
  const fs::path other = data / "other";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    folders = {in, other};
    seedMany("", 16, "f");
    seedOther(3);
    SKIP_UNLESS_MOUNTED(mountTmpfs(in / "media"));
    seedMany("media", 4, "m");
    start();
    stop();
    unmount(in / "media");
    start();
    ASSERT_TRUE(waitLog(heldLine(true, 4, in, (in / "media").string() + kDevice))) << proc->Err();
    // Once the saved state holds a later round, it holds the mount point as it is now.
    roundTrip("before");
    ASSERT_TRUE(WaitFor([&] {
      std::string note;
      auto l =
          ReadListingWithLog((state / "listing").string(), (state / "listing-log").string(), &note);
      return l && std::any_of(l->entries.begin(), l->entries.end(), [&](const SavedEntry& e) {
               return e.path == (in / "before").string();
             });
    })) << proc->Err();
    kill();
    const std::string whole = ReadFile(state / "held-removals");
    ASSERT_EQ(std::count(whole.begin(), whole.end(), '\n'), 5) << whole;
    WriteFile(state / "held-removals", c.damage(whole));
    // Deleted by hand while stopped: only the damaged file's folders hold such removals.
    fs::remove(in / "f0");
    fs::remove(other / "o0");

    start();
    EXPECT_TRUE(WaitFor([&] {
      return anyLine([&](const std::string& l) {
        return l.starts_with("Warning: held removals " + (state / "held-removals").string() +
                             " are unreadable (") &&
               l.find("); the mirror keeps their copies") != std::string::npos;
      });
    })) << proc->Err();
    roundTrip("marker");
    for (const char* k : {"media/m0", "media/m3", "f0"}) {
      EXPECT_TRUE(mirrorHas(k)) << k << proc->Err();
      EXPECT_TRUE(statusHolds(in / k)) << k << oneShot({"-status"}).out;
    }
    if (c.otherHeld) {
      EXPECT_TRUE(fs::exists(mirror / "other" / "o0")) << proc->Err();
      EXPECT_TRUE(statusHolds(other / "o0"));
    } else {
      EXPECT_TRUE(WaitFor([&] { return !fs::exists(mirror / "other" / "o0"); })) << proc->Err();
    }
    ASSERT_EQ(oneShot({"-accept-removals", in.string()}).status, 0);
    ASSERT_EQ(oneShot({"-accept-removals", other.string()}).status, 0);
    EXPECT_TRUE(WaitFor(
        [&] {
          return !mirrorHas("media/m0") && !mirrorHas("f0") && !fs::exists(mirror / "other" / "o0");
        },
        30s))
        << proc->Err();
    stop();
  }
  // Stopped with a damaged file, the folder can be accepted all the same.
  WriteFile(state / "held-removals", "");
  auto accepted = oneShot({"-accept-removals", in.string()});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_EQ(ReadFile(state / "accept-removals"), in.string() + "\n");
}

// Held removals keep their paths over restarts: those beneath a folder renamed while they are
// held follow it, as the mirror's copies do, and names that are not valid UTF-8 stay the bytes
// they are. After a restart the status lists them where the copies are, and accepting removes
// those copies.
TEST_F(RemovalSafetyTest, HeldRemovalsKeepTheirPathsOverRestarts) {
  struct Case {
    const char* name;
    std::string prefix;                                 // of the disk's file names
    std::function<void(RemovalSafetyTest&)> whileHeld;  // or null
    fs::path folder;                                    // where the copies are at the end
  };
  const std::vector<Case> cases = {
      {"a folder renamed while its files are held", "m",
       [](auto& t) {
         fs::rename(t.in / "media", t.in / "media2");
         ASSERT_TRUE(WaitFor([&] { return t.mirrorHas("media2/m0"); })) << t.proc->Err();
       },
       "media2"},
      {"names that are not UTF-8", "caf\xE9-\xFF", nullptr, "media"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    seedMany("", 16, "f");
    SKIP_UNLESS_MOUNTED(mountTmpfs(in / "media"));
    seedMany("media", 4, c.prefix);
    start();
    stop();
    unmount(in / "media");
    start();
    ASSERT_TRUE(waitLog(heldLine(true, 4, in, (in / "media").string() + kDevice))) << proc->Err();
    if (c.whileHeld) c.whileHeld(*this);
    if (HasFatalFailure()) return;
    stop();

    start();
    EXPECT_TRUE(WaitFor([&] {
      return anyLineStarts("Warning: resume holds back 4 removal(s) under " + in.string() +
                           ": held since ");
    })) << proc->Err();
    roundTrip("marker");
    for (int i = 0; i < 4; ++i) {
      const fs::path k = c.folder / (c.prefix + std::to_string(i));
      EXPECT_TRUE(mirrorHas(k)) << k << proc->Err();
      EXPECT_TRUE(statusHolds(in / k)) << k << oneShot({"-status"}).out;
    }
    ASSERT_EQ(oneShot({"-accept-removals", in.string()}).status, 0);
    EXPECT_TRUE(WaitFor(
        [&] {
          for (int i = 0; i < 4; ++i)
            if (mirrorHas(c.folder / (c.prefix + std::to_string(i)))) return false;
          return true;
        },
        30s))
        << proc->Err();
    stop();
  }
}

}  // namespace
}  // namespace vorn::testing
