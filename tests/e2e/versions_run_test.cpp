// "versionsDir" through the built binary: what a removal, a newer copy, a change of type or a
// rename onto it would destroy in the mirror is kept in the versions folder (plain and durable
// mirror), a kill between keeping the old copy and putting the new one in place loses neither,
// old versions are pruned at start, places and modes that cannot hold versions are refused at
// start, and -versions lists a file's versions with a command that restores one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "fake_storage_service.h"
#include "fault_env.h"
#include "mirror/versions.h"
#include "notify_socket.h"
#include "process.h"
#include "state/pending_journal.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Versions by the path they were kept of (relative to the versions folder, the time taken out):
// the contents (a link's target text) of each, oldest first.
using Kept = std::map<std::string, std::vector<std::string>>;

Kept keptIn(const fs::path& versions) {
  std::map<std::string, std::vector<std::pair<std::pair<int64_t, int>, std::string>>> found;
  if (!fs::exists(versions)) return {};
  for (const auto& e : fs::recursive_directory_iterator(versions)) {
    if (fs::is_directory(e.symlink_status())) continue;
    auto parts = ParseVersionName(e.path().filename().string());
    if (!parts) continue;
    const fs::path of = e.path().parent_path().lexically_relative(versions) / parts->original;
    const std::string content = fs::is_symlink(e.symlink_status())
                                    ? "-> " + fs::read_symlink(e.path()).string()
                                    : ReadFile(e.path());
    found[of.lexically_normal().string()].push_back({{parts->time, parts->n}, content});
  }
  Kept out;
  for (auto& [of, list] : found) {
    std::sort(list.begin(), list.end());
    for (auto& [when, content] : list) out[of].push_back(content);
  }
  return out;
}

std::string shellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class VersionsRun : public WatchRunFixture {
 public:
  void SetUp() override {
    WatchRunFixture::SetUp();
    versions = dir.path() / "versions";
    state = dir.path() / "state";
    fs::create_directories(versions);
  }
  void TearDown() override {
    if (proc) proc->Kill();
  }
  void writeVersionsConfig(bool durable, const std::string& more = "") {
    std::string top = R"(, "keepLinks": true, "versionsDir": ")" + versions.string() + "\"" + more;
    if (durable) top += R"(, "stateDir": ")" + state.string() + "\"";
    writeConfig(top);
  }
  bool mirrored(const std::string& rel, const std::string& content) const {
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(mirror / "in" / rel, ec)) &&
           ReadFile(mirror / "in" / rel) == content;
  }

  fs::path versions, state;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
};

// One row per way a mirror file is destroyed: each in a folder of its own, all in one run.
struct Change {
  const char* name;
  std::function<void(VersionsRun&, const fs::path&at)> before, change;
  // What the mirror's folder of the row then holds (name to content, "-> target" for a link,
  // "/" for a folder) and what the versions folder holds beneath in/<row>.
  std::map<std::string, std::string> mirrorAfter;
  Kept keptAfter;
};

std::vector<Change> changes() {
  return {
      {"removal",
       [](VersionsRun& r, const fs::path& at) { r.drop(at / "r.txt", "old r"); },
       [](VersionsRun&, const fs::path& at) { fs::remove(at / "r.txt"); },
       {},
       {{"r.txt", {"old r"}}}},
      {"overwrite",
       [](VersionsRun& r, const fs::path& at) { r.drop(at / "o.txt", "old o"); },
       [](VersionsRun& r, const fs::path& at) { r.drop(at / "o.txt", "new o"); },
       {{"o.txt", "new o"}},
       {{"o.txt", {"old o"}}}},
      {"file to folder",
       [](VersionsRun& r, const fs::path& at) { r.drop(at / "t", "old t"); },
       [](VersionsRun& r, const fs::path& at) {
         fs::remove(at / "t");
         fs::create_directory(at / "t");
         r.drop(at / "t" / "inner", "inner");
       },
       {{"t", "/"}, {"t/inner", "inner"}},
       {{"t", {"old t"}}}},
      {"file to link",
       [](VersionsRun& r, const fs::path& at) { r.drop(at / "l", "old l"); },
       [](VersionsRun& r, const fs::path& at) {
         const fs::path staged = r.dir.path() / "staging" / "l";
         fs::create_symlink("some/target", staged);
         fs::rename(staged, at / "l");
       },
       {{"l", "-> some/target"}},
       {{"l", {"old l"}}}},
      // The watcher sees a rename onto an existing name as a removal and a change: both old
      // copies are kept.
      {"rename onto a file",
       [](VersionsRun& r, const fs::path& at) {
         r.drop(at / "a.txt", "content of a, longer");
         r.drop(at / "b.txt", "content b");
       },
       [](VersionsRun&, const fs::path& at) { fs::rename(at / "a.txt", at / "b.txt"); },
       {{"b.txt", "content of a, longer"}},
       {{"b.txt", {"content b"}}, {"a.txt", {"content of a, longer"}}}},
      // A rename the watcher reports as one, onto a copy only the mirror holds: that copy is kept,
      // the renamed one is not (its content is still in the mirror).
      {"rename onto a copy",
       [](VersionsRun& r, const fs::path& at) {
         r.drop(at / "a.txt", "content a");
         WriteFile(r.mirror / "in" / at.filename() / "b.txt", "only in the mirror");
       },
       [](VersionsRun&, const fs::path& at) { fs::rename(at / "a.txt", at / "b.txt"); },
       {{"b.txt", "content a"}},
       {{"b.txt", {"only in the mirror"}}}},
      {"rename away",
       [](VersionsRun& r, const fs::path& at) { r.drop(at / "m.txt", "content m"); },
       [](VersionsRun&, const fs::path& at) { fs::rename(at / "m.txt", at / "n.txt"); },
       {{"n.txt", "content m"}},
       {}},
      {"folder removal",
       [](VersionsRun& r, const fs::path& at) {
         fs::create_directories(at / "d" / "e");
         r.drop(at / "d" / "x", "x");
         r.drop(at / "d" / "e" / "y.txt", "y");
       },
       [](VersionsRun&, const fs::path& at) { fs::remove_all(at / "d"); },
       {},
       {{"d/x", {"x"}}, {"d/e/y.txt", {"y"}}}},
  };
}

// What the mirror holds beneath folder, as Change::mirrorAfter says it.
std::map<std::string, std::string> holds(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = e.path().lexically_relative(folder).string();
    const auto st = e.symlink_status();
    out[rel] = fs::is_symlink(st)     ? "-> " + fs::read_symlink(e.path()).string()
               : fs::is_directory(st) ? "/"
                                      : ReadFile(e.path());
  }
  return out;
}

class VersionsTableTest : public VersionsRun, public ::testing::WithParamInterface<bool> {};

TEST_P(VersionsTableTest, WhatTheMirrorWouldDestroyIsKept) {
  const bool durable = GetParam();
  const auto rows = changes();
  // The rows' folders exist on both sides before the start (the mirror repeats changes only).
  for (const auto& row : rows) {
    fs::create_directories(in / row.name);
    fs::create_directories(mirror / "in" / row.name);
  }
  writeVersionsConfig(durable);
  launchReady(notify);
  for (const auto& row : rows) row.before(*this, in / row.name);
  // Everything is mirrored before the changes come.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& row : rows) {
          const auto there = holds(mirror / "in" / row.name);
          for (const auto& [rel, content] : holds(in / row.name)) {
            if (auto it = there.find(rel); it == there.end() || it->second != content) return false;
          }
        }
        return true;
      },
      60s))
      << proc->Err();
  for (const auto& row : rows) row.change(*this, in / row.name);
  // What the versions folder holds beneath a row's folder, and what it should.
  auto keptOfRow = [&](const Change& row) {
    Kept k;
    for (auto& [of, c] : keptIn(versions)) {
      if (of.starts_with("in/" + std::string(row.name) + "/")) k[of] = c;
    }
    return k;
  };
  auto expectedOf = [](const Change& row) {
    Kept expected;
    for (const auto& [of, contents] : row.keptAfter) {
      expected["in/" + std::string(row.name) + "/" + of] = contents;
    }
    return expected;
  };
  // One wait for all rows, so that a row that fails costs the wait once.
  EXPECT_TRUE(WaitFor(
      [&] {
        for (const auto& row : rows) {
          if (holds(mirror / "in" / row.name) != row.mirrorAfter ||
              keptOfRow(row) != expectedOf(row)) {
            return false;
          }
        }
        return true;
      },
      60s))
      << proc->Err();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(holds(mirror / "in" / row.name), row.mirrorAfter);
    EXPECT_EQ(keptOfRow(row), expectedOf(row));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, VersionsTableTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "durable" : "mirror"; });

// A kill after the old copy was kept and before the new one is in place: the old is in the
// versions folder, the new is still owed and is delivered at the next start.
TEST_F(VersionsRun, AKillBetweenKeepingTheOldCopyAndPlacingTheNewLosesNeither) {
  writeVersionsConfig(true);
  const std::string rel = "k.txt";
  launch({notify.Env(), "VORN_TEST_KILL_AFTER_VERSION=/in/" + rel});
  ASSERT_TRUE(WaitFor([&] { return notify.Has("READY=1"); }, 30s)) << proc->Err();
  drop(in / rel, "first");
  ASSERT_TRUE(WaitFor([&] { return mirrored(rel, "first"); }, 30s)) << proc->Err();
  drop(in / rel, "second");
  ASSERT_EQ(proc->Wait(60s), 128 + SIGKILL) << proc->Err();
  EXPECT_FALSE(fs::exists(mirror / "in" / rel));
  EXPECT_EQ(keptIn(versions), (Kept{{"in/" + rel, {"first"}}}));
  // The new copy is owed in the journal, as the delivery it was part of.
  auto owed = PendingJournal::ReadOnly((state / "pending").string());
  ASSERT_TRUE(owed) << owed.error().text;
  auto entry = owed->find((in / rel).string());
  ASSERT_NE(entry, owed->end());
  EXPECT_EQ(entry->second.make, PendingEntry::Make::kSource);

  launchReady(notify);
  EXPECT_TRUE(WaitFor([&] { return mirrored(rel, "second"); }, 30s)) << proc->Err();
  EXPECT_EQ(keptIn(versions), (Kept{{"in/" + rel, {"first"}}}));
  stopService();
}

// Versions older than "keepVersionsDays" go at start, by their names when no index is there;
// younger ones stay, and so does what is no version at all.
TEST_F(VersionsRun, OldVersionsArePrunedAtStart) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  fs::create_directories(versions / "in" / "sub");
  WriteFile(versions / "in" / VersionName("old.txt", now - 11 * 86400), "old");
  WriteFile(versions / "in" / "sub" / VersionName("older", now - 400 * 86400), "older");
  WriteFile(versions / "in" / VersionName("young.txt", now - 9 * 86400), "young");
  WriteFile(versions / "in" / "notes.txt", "not a version");
  writeVersionsConfig(false, R"(, "keepVersionsDays": 10)");
  launchReady(notify);
  EXPECT_TRUE(waitLog("Pruned 2 version(s) older than 10 day(s) from " + versions.string()))
      << proc->Err();
  EXPECT_EQ(keptIn(versions), (Kept{{"in/young.txt", {"young"}}}));
  EXPECT_TRUE(fs::exists(versions / "in" / "notes.txt"));
  EXPECT_FALSE(fs::exists(versions / "in" / "sub"));
}

// Places and modes that cannot hold versions end the start with a fatal line (exit status 1),
// before anything is mirrored.
TEST_F(VersionsRun, PlacesAndModesThatCannotHoldVersionsAreRefusedAtStart) {
  FakeStorageService storage;
  ASSERT_TRUE(storage.Start());
  storage.ScriptSignedIn("b1", {});
  const fs::path other = dir.path() / "other-disk";
  fs::create_directories(other);
  TmpfsMount tmpfs(other.string(), "1m");
  struct Row {
    const char* name;
    std::string versionsDir, cloudKeys, more;
    std::string line;
  };
  std::vector<Row> rows = {
      {"missing", (dir.path() / "nowhere").string(), "", "",
       "\"versionsDir\" " + (dir.path() / "nowhere").string() + " cannot be used: stat " +
           (dir.path() / "nowhere").string() +
           ": no such file or directory; create it on the mirror's file system"},
      {"inside a watched folder", (in / "v").string(), "", "",
       "\"versionsDir\" " + (in / "v").string() + " lies in the watched folder " + in.string() +
           ": the versions would be changes to deliver; choose a folder outside the watched "
           "folders"},
      {"holding a watched folder", data.string(), "", "",
       "\"versionsDir\" " + data.string() + " holds the watched folder " + in.string() +
           ": the versions would be changes to deliver; choose a folder outside the watched "
           "folders"},
      {"inside the mirror", (mirror / "v").string(), "", "",
       "\"versionsDir\" " + (mirror / "v").string() + " lies in the mirror \"dstPath\" " +
           mirror.string() + ": versions and copies would mix; choose a folder beside the mirror"},
      {"holding the mirror", (dir.path() / "m").string(), "", "", ""},
      {"cloud mode", versions.string(), R"(, "baseUrl": ")" + storage.BaseUrl() + "\"", "",
       "\"versionsDir\" is not offered in cloud mode: the storage service keeps what is "
       "uploaded, and the service keeps no versions of it; remove \"versionsDir\" from the "
       "configuration"},
      {"keep for ever", versions.string(), "", R"(, "keepVersionsDays": 0)",
       "invalid configuration: keepVersionsDays must be a whole number of days from 1 to 100000, "
       "found number 0"},
  };
  if (tmpfs.error().empty()) {
    rows.push_back({"another file system", other.string(), "", "",
                    "\"versionsDir\" " + other.string() +
                        " is not on the file system of "
                        "\"dstPath\" " +
                        mirror.string() +
                        ": versions are moved there by rename, "
                        "never copied; choose a folder on the mirror's file system"});
  } else {
    ADD_FAILURE() << "no tmpfs for the other file system: " << tmpfs.error();
  }
  fs::create_directories(in / "v");
  fs::create_directories(mirror / "v");
  // A mirror that lies in the versions folder: dstPath moves into <tmp>/m.
  fs::create_directories(dir.path() / "m" / "mirror" / "in");
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string top = R"(, "versionsDir": ")" + r.versionsDir + "\"" + r.more;
    std::string line = r.line;
    if (std::string(r.name) == "holding the mirror") {
      const fs::path m = dir.path() / "m" / "mirror";
      WriteFile(dir.path() / "config.json",
                R"({"workDir": ")" + data.string() + R"(", "dstPath": ")" + m.string() + "\"" +
                    top + R"(, "vornCloud": {"bucketMappings": [{"folder": ")" + in.string() +
                    R"(", "bucketId": "b1"}]}})");
      line = "\"versionsDir\" " + r.versionsDir + " holds the mirror \"dstPath\" " + m.string() +
             ": versions and copies would mix; choose a folder beside the mirror";
    } else {
      writeConfig(top, r.cloudKeys);
    }
    ProcessResult res = RunBinary({"-d"}, dir.str(), {"HOME=" + dir.str()}, 60s);
    EXPECT_EQ(res.status, 1) << res.err;
    auto got = StripLogPrefix(res.err);
    EXPECT_FALSE(got.empty());
    if (!got.empty()) {
      EXPECT_TRUE(got.back().starts_with(line)) << got.back();
    }
    EXPECT_EQ(
        std::count(got.begin(), got.end(), "Starting to watch folders: [" + in.string() + "]"), 0);
  }
}

// -versions lists a file's versions newest first with a command that copies one back, quoted so
// that a name with a quote, blanks and a line feed survives the shell; the command, run, restores
// the file. A mirror path and a folder work too; nothing kept, or no such place, exits 1, and a
// configuration that cannot be read 3.
TEST_F(VersionsRun, VersionsListsNewestFirstAndItsCommandRestoresTheFile) {
  writeVersionsConfig(false);
  launchReady(notify);
  const std::string name = "it's a\nfile.txt";
  fs::create_directories(in / "sub");
  for (const char* content : {"v1", "v22", "v333"}) {
    drop(in / name, content);
    ASSERT_TRUE(WaitFor([&] { return mirrored(name, content); }, 30s)) << proc->Err();
  }
  drop(in / "sub" / "s.txt", "s");
  ASSERT_TRUE(WaitFor([&] { return mirrored("sub/s.txt", "s"); }, 30s)) << proc->Err();
  fs::remove(in / "sub" / "s.txt");
  ASSERT_TRUE(WaitFor([&] { return keptIn(versions).size() == 2; }, 30s)) << proc->Err();
  proc->Kill();
  ASSERT_EQ(keptIn(versions).at("in/" + name), (std::vector<std::string>{"v1", "v22"}));

  // The versions on disk, by content.
  std::map<std::string, fs::path> byContent;
  for (const auto& e : fs::recursive_directory_iterator(versions)) {
    if (e.is_regular_file() && e.path().filename() != ".versions-index") {
      byContent[ReadFile(e.path())] = e.path();
    }
  }
  const std::string config = (dir.path() / "config.json").string();
  const std::string target = (in / name).string();
  auto command = [&](const std::string& content) {
    return "  cp -a -- " + shellQuoted(byContent.at(content).string()) + " " + shellQuoted(target) +
           "\n";
  };
  for (const std::string& asked : {target, (mirror / "in" / name).string()}) {
    SCOPED_TRACE(asked);
    ProcessResult r = RunBinary({"-versions", asked, "-c", config}, dir.str());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("2 version(s) of " + (in / "it's a\\nfile.txt").string() +
                                  " kept in " + versions.string() + ", newest first:\n"))
        << r.out;
    const size_t newer = r.out.find(command("v22")), older = r.out.find(command("v1"));
    EXPECT_NE(newer, std::string::npos) << r.out;
    EXPECT_NE(older, std::string::npos) << r.out;
    EXPECT_LT(newer, older) << r.out;
    EXPECT_NE(r.out.find(" UTC  3 bytes  " + (in / "it's a\\nfile.txt").string() + "\n"),
              std::string::npos)
        << r.out;
  }
  // Everything beneath the watched folder: the removed file's version too.
  ProcessResult all = RunBinary({"-versions", in.string(), "-c", config}, dir.str());
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("3 version(s) of " + in.string())) << all.out;
  EXPECT_NE(all.out.find(" UTC  1 bytes  " + (in / "sub" / "s.txt").string() + "\n"),
            std::string::npos)
      << all.out;

  // The listed command, run by the shell, puts the oldest version back.
  std::string cmd = command("v1");
  cmd = cmd.substr(2, cmd.size() - 3);
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_EQ(ReadFile(in / name), "v1");

  ProcessResult none =
      RunBinary({"-versions", (in / "other.txt").string(), "-c", config}, dir.str());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "No versions of " + (in / "other.txt").string() + " are kept in " +
                          versions.string() + "\n");
  ProcessResult outside = RunBinary({"-versions", "/etc/passwd", "-c", config}, dir.str());
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("ERROR: /etc/passwd is neither a watched path nor its place in the "
                             "mirror"),
            std::string::npos)
      << outside.err;
  ProcessResult unreadable =
      RunBinary({"-versions", target, "-c", (dir.path() / "missing.json").string()}, dir.str());
  EXPECT_EQ(unreadable.status, 3);
  WriteFile(dir.path() / "bad.json", R"({"versionsDir": 5})");
  ProcessResult bad =
      RunBinary({"-versions", target, "-c", (dir.path() / "bad.json").string()}, dir.str());
  EXPECT_EQ(bad.status, 3);
  EXPECT_NE(bad.err.find("invalid configuration: versionsDir must be a string"), std::string::npos)
      << bad.err;
}

}  // namespace
}  // namespace vorn::testing
