// Symbolic links through the built binary: a link planted in a watched folder sends out nothing
// that lies outside the watched folders (mirror and upload, durable or not), no mirror operation
// passes through a link inside the mirror, a source folder replaced by a link keeps its mirror
// folder, and a mirror on a disk with restricted names and coarse times (a loop-mounted exFAT,
// vfat where the kernel has it) keeps case-only renames, refuses names it cannot hold per entry
// and does not copy again what a first sync already copied.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "fake_storage_service.h"
#include "notify_socket.h"
#include "process.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// How the service delivers: the plain mirror, the local mirror (durable or batched), or uploads.
struct Mode {
  const char* name;
  bool cloud = false;
  bool durable = false;
  std::string extraKeys = {};  // more top-level keys, each with its leading comma
};

class LinksRun : public WatchRunFixture {
 public:
  void SetUp() override {
    WatchRunFixture::SetUp();
    state = dir.path() / "state";
    outside = dir.path() / "outside";
    fs::create_directories(outside);
  }
  void TearDown() override {
    if (proc) proc->Kill();
  }

  void start(const Mode& mode) {
    std::string cloudKeys;
    if (mode.cloud) {
      ASSERT_TRUE(storage.Start());
      cloud = true;
      storage.ScriptSignedIn("b1", {{201, {}, R"({"cgid": "cg", "targetPath": "t"})"}});
      cloudKeys = R"(, "baseUrl": ")" + storage.BaseUrl() + R"(", "retryCount": 1)";
    }
    std::string top = mode.extraKeys;
    if (mode.durable) top += R"(, "stateDir": ")" + state.string() + "\"";
    writeConfig(top, cloudKeys);
    launchReady(notify);
  }

  // A file the service has handed on: in the mirror with its content, or uploaded.
  bool delivered(const Mode& mode, const std::string& name, const std::string& content) const {
    if (!mode.cloud) {
      std::error_code ec;
      return fs::is_regular_file(fs::symlink_status(mirror / "in" / name, ec)) &&
             ReadFile(mirror / "in" / name) == content;
    }
    for (const auto& r : storage.Requests("POST", "/Api/v1/Storage/b1")) {
      if (r.answered == 201 && r.body.find("name=\"in/" + name + "\"") != std::string::npos &&
          r.body.find("\r\n\r\n" + content + "\r\n--") != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Every byte the service sent or wrote: the mirror's files and the bodies of all uploads.
  std::string everythingSent() const {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(mirror)) {
      if (fs::is_regular_file(e.symlink_status())) all += ReadFile(e.path());
    }
    if (!cloud) return all;
    for (const auto& r : storage.Requests()) all += r.body;
    return all;
  }

  // "-status" of the running service's state folder, once it lists what is wanted.
  ProcessResult statusListing(const std::string& wanted) const {
    ProcessResult r;
    WaitFor(
        [&] {
          r = RunBinary({"-status", "-c", (dir.path() / "config.json").string()}, dir.str());
          return r.out.find(wanted) != std::string::npos;
        },
        30s);
    return r;
  }

  fs::path state, outside;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
  FakeStorageService storage;
  bool cloud = false;
};

class PlantedLinkTest : public LinksRun, public ::testing::WithParamInterface<Mode> {};

// A link to the service's own token cache (mode 0600) planted in the watched folder: neither
// copied nor uploaded, logged once, listed by -status (not as pending); links that stay inside
// the watched folder, by an absolute or a relative target, are delivered as their target's
// content.
TEST_P(PlantedLinkTest, LinksLeadingOutAreRefusedAndLinksInsideDelivered) {
  const Mode& mode = GetParam();
  const fs::path token = outside / ".vornfilesync-token.json";
  const std::string secret = R"({"access_token": "at-secret", "refresh_token": "rt-secret"})";
  WriteFile(token, secret);
  ::chmod(token.c_str(), 0600);
  start(mode);

  drop(in / "real.txt", "inside content");
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "real.txt", "inside content"); }, 30s))
      << proc->Err();
  struct Link {
    const char* name;
    std::string target;
    bool out;
  } links[] = {
      {"innocent.txt", token.string(), true},
      {"climbs.txt", "../../outside/.vornfilesync-token.json", true},
      {"absolute-inside.txt", (in / "real.txt").string(), false},
      {"relative-inside.txt", "real.txt", false},
  };
  for (const auto& l : links) ASSERT_EQ(::symlink(l.target.c_str(), (in / l.name).c_str()), 0);

  const std::string verb = mode.cloud ? "Not uploaded: " : "Not copied: ";
  const std::string why =
      "a symbolic link that leads out of the watched folders (to " + token.string() + ")";
  for (const auto& l : links) {
    if (l.out) {
      EXPECT_TRUE(waitLog(verb + (in / l.name).string() + ": " + why, 30s)) << l.name << "\n"
                                                                            << proc->Err();
    } else {
      EXPECT_TRUE(WaitFor([&] { return delivered(mode, l.name, "inside content"); }, 30s))
          << l.name << "\n"
          << proc->Err();
    }
  }
  // Once more for one of them (a newer link to the same place), then a file that comes after:
  // once that is delivered, the link's second event has been handled too.
  ASSERT_EQ(::unlink((in / "innocent.txt").c_str()), 0);
  ASSERT_EQ(::symlink(token.c_str(), (in / "innocent.txt").c_str()), 0);
  ::utimensat(AT_FDCWD, (in / "innocent.txt").c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  drop(in / "after.txt", "after");
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "after.txt", "after"); }, 30s)) << proc->Err();

  EXPECT_EQ(everythingSent().find("rt-secret"), std::string::npos);
  for (const auto& l : links) {
    if (l.out && !mode.cloud) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(mirror / "in" / l.name)));
    }
  }
  EXPECT_EQ(logCount(verb + (in / "innocent.txt").string() + ": " + why), 1u) << proc->Err();

  if (mode.durable) {
    // Listed apart from what is pending: nothing is, so the exit status says all is delivered.
    ProcessResult st = statusListing("Not copied or uploaded: 2\n");
    EXPECT_NE(st.out.find("Not copied or uploaded: 2\n  " + (in / "climbs.txt").string() + ": " +
                          why + "\n  " + (in / "innocent.txt").string() + ": " + why + "\n"),
              std::string::npos)
        << st.out;
    EXPECT_NE(st.out.find("Pending copies/uploads: 0"), std::string::npos) << st.out;
    EXPECT_EQ(st.status, 0) << st.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PlantedLinkTest,
    ::testing::Values(Mode{"plain_mirror"}, Mode{"durable_mirror", false, true},
                      Mode{"batched_mirror", false, false, R"(, "maxEventsPerRound": 1000)"},
                      Mode{"upload", true}, Mode{"durable_upload", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// -check-path says what a copy or upload would do with a link or a special file, without
// starting anything.
TEST_F(LinksRun, CheckPathNamesALinkThatLeadsOut) {
  WriteFile(outside / "token.json", "secret");
  WriteFile(in / "real.txt", "x");
  fs::create_directories(in / "sub");
  ASSERT_EQ(::symlink((outside / "token.json").c_str(), (in / "innocent.txt").c_str()), 0);
  ASSERT_EQ(::symlink((in / "real.txt").c_str(), (in / "inside.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (in / "sub" / "away").c_str()), 0);
  WriteFile(outside / "deeper.txt", "secret");
  ASSERT_EQ(::symlink((in / "gone").c_str(), (in / "nowhere").c_str()), 0);
  ASSERT_EQ(::symlink((in / "sub").c_str(), (in / "folder").c_str()), 0);
  ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0600), 0);
  writeConfig();
  struct Case {
    fs::path path;
    std::string answer;
    int status;
  } cases[] = {
      {in / "innocent.txt",
       "not synced: a symbolic link that leads out of the watched folders (to " +
           (outside / "token.json").string() + ")",
       1},
      {in / "sub" / "away" / "deeper.txt",
       "not synced: a symbolic link that leads out of the watched folders (to " +
           (outside / "deeper.txt").string() + ")",
       1},
      {in / "inside.txt", "synced (watched folder " + in.string() + ")", 0},
      {in / "nowhere",
       "not synced: a symbolic link to " + (in / "gone").string() + ", which does not exist", 1},
      {in / "folder", "not synced: a symbolic link to a folder (" + (in / "sub").string() + ")", 1},
      {in / "pipe", "not synced: a named pipe", 1},
  };
  for (const auto& c : cases) {
    ProcessResult r = RunBinary(
        {"-check-path", c.path.string(), "-c", (dir.path() / "config.json").string()}, dir.str());
    EXPECT_EQ(r.out, c.path.string() + ": " + c.answer + "\n") << r.err;
    EXPECT_EQ(r.status, c.status) << c.path;
  }
  // Kept links are never followed: mirrored as links, left out of uploads.
  const struct {
    std::string cloudKeys;
    std::string answer;
    int status;
  } kept[] = {
      {"", "synced (watched folder " + in.string() + "), kept as a link", 0},
      {R"(, "baseUrl": "http://127.0.0.1:9")",
       "not synced: a symbolic link, kept as a link (keepLinks), which the storage service cannot "
       "hold",
       1},
  };
  for (const auto& k : kept) {
    writeConfig(R"(, "keepLinks": true)", k.cloudKeys);
    for (const char* name : {"innocent.txt", "nowhere", "folder"}) {
      ProcessResult r = RunBinary(
          {"-check-path", (in / name).string(), "-c", (dir.path() / "config.json").string()},
          dir.str());
      EXPECT_EQ(r.out, (in / name).string() + ": " + k.answer + "\n") << r.err;
      EXPECT_EQ(r.status, k.status) << name;
    }
  }
}

class MirrorLinkTest : public LinksRun, public ::testing::WithParamInterface<Mode> {};

// Links put into the mirror by hand: a mirrored folder replaced by a link to an outside folder,
// a mirrored file replaced by a link, a link where a new copy goes. Nothing outside changes.
TEST_P(MirrorLinkTest, NoOperationPassesThroughALinkInsideTheMirror) {
  const Mode& mode = GetParam();
  start(mode);
  fs::create_directories(in / "sub");
  drop(in / "sub" / "a.txt", "mirrored a");
  drop(in / "d.txt", "mirrored d");
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "sub/a.txt", "mirrored a"); }, 30s))
      << proc->Err();
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "d.txt", "mirrored d"); }, 30s));

  for (const char* f : {"a.txt", "c.txt", "d.txt"}) WriteFile(outside / f, "outside precious");
  fs::remove_all(mirror / "in" / "sub");
  fs::create_directory_symlink(outside, mirror / "in" / "sub");
  fs::remove(mirror / "in" / "d.txt");
  fs::create_symlink(outside / "d.txt", mirror / "in" / "d.txt");
  fs::create_symlink(outside / "c.txt", mirror / "in" / "c.txt");

  fs::remove(in / "sub" / "a.txt");
  drop(in / "sub" / "b.txt", "new b");
  fs::remove(in / "d.txt");
  drop(in / "c.txt", "new c");

  const std::string link = (mirror / "in" / "sub").string();
  const std::string never = ": " + link +
                            " is a symbolic link inside the mirror, which is never "
                            "followed";
  if (!mode.durable) {
    // The plain mirror repeats each change: each one beneath the link is an error of its own.
    EXPECT_TRUE(waitLog("stat " + (mirror / "in" / "sub" / "a.txt").string() + never, 30s))
        << proc->Err();
    EXPECT_TRUE(waitLog("open " + (mirror / "in" / "sub" / "b.txt").string() + never, 30s))
        << proc->Err();
  } else {
    // The local mirror also makes the folder's change match its source: the link where a
    // folder belongs is removed (itself) and a folder made, which takes the new file.
    EXPECT_TRUE(WaitFor([&] { return delivered(mode, "sub/b.txt", "new b"); }, 30s)) << proc->Err();
  }
  // The last component a link: the copy replaces it, the removal removes the link itself.
  EXPECT_TRUE(WaitFor([&] { return delivered(mode, "c.txt", "new c"); }, 30s)) << proc->Err();
  EXPECT_TRUE(
      WaitFor([&] { return !fs::exists(fs::symlink_status(mirror / "in" / "d.txt")); }, 30s))
      << proc->Err();

  for (const char* f : {"a.txt", "c.txt", "d.txt"}) {
    EXPECT_EQ(ReadFile(outside / f), "outside precious") << f;
  }
  EXPECT_FALSE(fs::exists(outside / "b.txt"));
  EXPECT_EQ(fs::is_symlink(mirror / "in" / "sub"), !mode.durable);
  if (mode.durable) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(mirror / "in" / "sub" / "a.txt")));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, MirrorLinkTest,
                         ::testing::Values(Mode{"plain_mirror"},
                                           Mode{"durable_mirror", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

class NeverCopiedTest : public LinksRun, public ::testing::WithParamInterface<Mode> {};

// Sources no copy can ever be made of, each replacing a file the mirror holds: refused with
// their reason and logged once, listed by -status apart from what is pending (which they are
// not: the exit status says all is delivered), and the copy of the file each replaced goes. A
// change of the entry tries again.
TEST_P(NeverCopiedTest, AreRefusedNotKeptPendingAndTheOldCopyGoes) {
  const Mode& mode = GetParam();
  start(mode);
  fs::create_directories(in / "sub");
  const char* names[] = {"dangling", "loop", "to-folder", "pipe"};
  for (const char* n : names) drop(in / n, std::string("old ") + n);
  for (const char* n : names) {
    ASSERT_TRUE(WaitFor([&] { return delivered(mode, n, std::string("old ") + n); }, 30s))
        << n << "\n"
        << proc->Err();
  }
  for (const char* n : names) fs::remove(in / n);
  fs::create_symlink("nowhere", in / "dangling");
  fs::create_symlink("loop", in / "loop");
  fs::create_directory_symlink("sub", in / "to-folder");
  ASSERT_EQ(::mkfifo((in / "pipe").c_str(), 0644), 0);
  const std::pair<const char*, std::string> why[] = {
      {"dangling", "a symbolic link to nowhere, which does not exist"},
      {"loop", "a symbolic link that loops (to loop)"},
      {"pipe", "a named pipe"},
      {"to-folder", "a symbolic link to a folder (sub)"},
  };
  for (const auto& [n, reason] : why) {
    const std::string line = "Not copied: " + (in / n).string() + ": " + reason;
    EXPECT_TRUE(waitLog(line, 30s)) << proc->Err();
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(fs::symlink_status(mirror / "in" / n)); }, 30s))
        << n;
  }
  if (mode.durable) {
    std::string listed = "Not copied or uploaded: 4\n";
    for (const auto& [n, reason] : why) listed += "  " + (in / n).string() + ": " + reason + "\n";
    ProcessResult st = statusListing(listed);
    EXPECT_NE(st.out.find(listed), std::string::npos) << st.out;
    EXPECT_EQ(st.status, 0) << st.out;
  }
  // A change of the entry tries again: the pipe replaced by a file is copied.
  fs::remove(in / "pipe");
  drop(in / "pipe", "a file again");
  EXPECT_TRUE(WaitFor([&] { return delivered(mode, "pipe", "a file again"); }, 30s)) << proc->Err();
  for (const auto& [n, reason] : why) {
    EXPECT_EQ(logCount("Not copied: " + (in / n).string() + ": " + reason), 1u) << n;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NeverCopiedTest,
                         ::testing::Values(Mode{"durable_mirror", false, true},
                                           Mode{"batched_mirror", false, false,
                                                R"(, "maxEventsPerRound": 1000)"}),
                         [](const auto& info) { return std::string(info.param.name); });

class KeepLinksTest : public LinksRun, public ::testing::WithParamInterface<Mode> {
 protected:
  // The mirror holds a link at name with target as its text.
  bool mirroredLink(const std::string& name, const std::string& target) const {
    std::error_code ec;
    return fs::is_symlink(fs::symlink_status(mirror / "in" / name, ec)) &&
           fs::read_symlink(mirror / "in" / name, ec).string() == target;
  }
};

// "keepLinks": links are mirrored as links with their target text, never followed (dangling,
// to a folder, leading out); a new target text, a rename, a removal and a swap of type are
// repeated as for files; nothing stays pending.
TEST_P(KeepLinksTest, LinksAreMirroredAsLinks) {
  const Mode& mode = GetParam();
  WriteFile(outside / "secret", "outside secret");
  start(mode);
  fs::create_directories(in / "sub");
  drop(in / "sub" / "f.txt", "in sub");
  drop(in / "target.txt", "target");
  drop(in / "swap.txt", "a file first");
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "swap.txt", "a file first"); }, 30s))
      << proc->Err();
  const std::pair<const char*, std::string> links[] = {
      {"rel", "target.txt"},
      {"dangling", "nowhere"},
      {"to-folder", "sub"},
      {"leads-out", (outside / "secret").string()},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, in / name);
  for (const auto& [name, target] : links) {
    EXPECT_TRUE(WaitFor([&] { return mirroredLink(name, target); }, 30s)) << name << "\n"
                                                                          << proc->Err();
  }
  fs::remove(in / "rel");
  fs::create_symlink("sub/f.txt", in / "rel");
  fs::rename(in / "dangling", in / "dangling2");
  fs::remove(in / "to-folder");
  drop(in / "to-folder", "a file now");
  fs::remove(in / "swap.txt");
  fs::create_symlink("target.txt", in / "swap.txt");
  fs::remove(in / "leads-out");
  EXPECT_TRUE(WaitFor([&] { return mirroredLink("rel", "sub/f.txt"); }, 30s)) << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return mirroredLink("dangling2", "nowhere"); }, 30s)) << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return delivered(mode, "to-folder", "a file now"); }, 30s))
      << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return mirroredLink("swap.txt", "target.txt"); }, 30s)) << proc->Err();
  EXPECT_TRUE(WaitFor([&] {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(mirror / "in" / "leads-out", ec)) &&
           !fs::exists(fs::symlink_status(mirror / "in" / "dangling", ec));
  })) << proc->Err();
  EXPECT_EQ(everythingSent().find("outside secret"), std::string::npos);
  if (mode.durable) {
    ProcessResult st = statusListing("Pending copies/uploads: 0");
    EXPECT_EQ(st.status, 0) << st.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, KeepLinksTest,
                         ::testing::Values(Mode{"mirror", false, false, R"(, "keepLinks": true)"},
                                           Mode{"durable_mirror", false, true,
                                                R"(, "keepLinks": true)"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Durable uploads: a dangling link never becomes readable by itself, so it is refused with its
// reason instead of being kept pending (and -status exiting 3) until someone removes it.
TEST_F(LinksRun, ADanglingLinkIsNotKeptPendingForUpload) {
  const Mode mode{"durable_upload", true, true};
  start(mode);
  fs::create_symlink("nowhere", in / "dangling");
  drop(in / "real.txt", "real");
  EXPECT_TRUE(waitLog("Not uploaded: " + (in / "dangling").string() +
                          ": a symbolic link to nowhere, which does not exist",
                      30s))
      << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return delivered(mode, "real.txt", "real"); }, 30s)) << proc->Err();
  ProcessResult st = statusListing("Not copied or uploaded: 1");
  EXPECT_NE(st.out.find("Pending copies/uploads: 0"), std::string::npos) << st.out;
  EXPECT_EQ(st.status, 0) << st.out;
}

// "keepLinks" with uploads: the storage service holds no links, so a link is not uploaded (and
// not followed), logged once; files go up as before.
TEST_F(LinksRun, KeptLinksAreNotUploaded) {
  const Mode mode{"durable_upload", true, true, R"(, "keepLinks": true)"};
  WriteFile(outside / "secret", "outside secret");
  start(mode);
  fs::create_symlink(outside / "secret", in / "away");
  drop(in / "real.txt", "real");
  const std::string line = "Not uploaded: " + (in / "away").string() +
                           ": a symbolic link, kept as a link (keepLinks), which the storage "
                           "service cannot hold";
  EXPECT_TRUE(waitLog(line, 30s)) << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return delivered(mode, "real.txt", "real"); }, 30s)) << proc->Err();
  ::utimensat(AT_FDCWD, (in / "away").c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  drop(in / "after.txt", "after");
  EXPECT_TRUE(WaitFor([&] { return delivered(mode, "after.txt", "after"); }, 30s)) << proc->Err();
  EXPECT_EQ(logCount(line), 1u);
  EXPECT_EQ(everythingSent().find("outside secret"), std::string::npos);
  ProcessResult st = statusListing("Not copied or uploaded: 1");
  EXPECT_EQ(st.status, 0) << st.out;
}

// A watched folder replaced by a link to a folder: the mirror folder keeps what it holds (the
// removals of the entries that were in it are the removal guard's to judge; here they are held,
// so only the folder's own change could remove them). A link to a folder outside is refused too.
TEST_F(LinksRun, FolderReplacedByALinkKeepsItsMirrorFolder) {
  struct Case {
    const char* name;
    bool outsideTarget;
  } cases[] = {{"link to a watched folder", false}, {"link to a folder outside", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (proc) proc->Kill();
    proc.reset();
    for (const char* d : {"data", "mirror", "state", "staging"}) fs::remove_all(dir.path() / d);
    WatchRunFixture::SetUp();
    // Every removal of a round at once, so that the removal guard sees them together.
    const Mode mode{"durable_mirror", false, true, R"(, "maxEventsPerRound": 1000)"};
    start(mode);
    fs::create_directories(in / "sub");
    fs::create_directories(in / "other");
    constexpr int kFiles = 60;
    for (int i = 0; i < kFiles; ++i) drop(in / "sub" / ("f" + std::to_string(i)), "kept");
    drop(in / "other" / "y.txt", "y");
    ASSERT_TRUE(
        WaitFor([&] { return delivered(mode, "sub/f" + std::to_string(kFiles - 1), "kept"); }, 60s))
        << proc->Err();

    fs::rename(in / "sub", dir.path() / "staging" / "sub-away");
    fs::create_directory_symlink(c.outsideTarget ? outside : in / "other", in / "sub");
    EXPECT_TRUE(waitLog("File Modification Detected: " + (in / "sub").string(), 30s))
        << proc->Err();
    drop(in / "marker.txt", "m");
    ASSERT_TRUE(WaitFor([&] { return delivered(mode, "marker.txt", "m"); }, 30s)) << proc->Err();

    ASSERT_TRUE(fs::is_directory(fs::symlink_status(mirror / "in" / "sub")));
    size_t kept = 0;
    for (const auto& e : fs::directory_iterator(mirror / "in" / "sub")) kept += e.is_regular_file();
    EXPECT_EQ(kept, static_cast<size_t>(kFiles)) << proc->Err();
    if (c.outsideTarget) {
      EXPECT_TRUE(logHas("Not copied: " + (in / "sub").string() +
                         ": a symbolic link that leads out of the watched folders (to " +
                         outside.string() + ")"))
          << proc->Err();
    }
  }
}

// Runs a shell command; its standard output, or nullopt when it failed.
std::optional<std::string> shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

bool kernelHas(const std::string& fsName) {
  std::ifstream f("/proc/filesystems");
  std::string line;
  while (std::getline(f, line)) {
    if (line.ends_with("\t" + fsName)) return true;
  }
  return false;
}

// A disk the mirror lives on: a fresh image on a loop device, mounted on a folder for the test
// and unmounted and detached again at the end. skip() says why it could not be had.
struct Disk {
  const char* name;
  bool fatNames;         // refuses ':', '?', '*' and control characters in names
  std::string diskText;  // how a refusal names the mirror's file system
};

class LoopDisk {
 public:
  LoopDisk(const std::string& kind, const fs::path& image, const fs::path& at) : at_(at) {
    if (kind == "exfat") {
      if (!shell("command -v mount.exfat-fuse && command -v mkfs.exfat")) {
        skip_ = "exfat-fuse or exfatprogs is not installed (scripts/install-deps installs them)";
        return;
      }
    } else if (kind == "vfat") {
      if (!kernelHas("vfat")) {
        skip_ = "the kernel has no vfat (/proc/filesystems)";
        return;
      }
    } else if (!fs::exists("/sys/fs/ext4/features/casefold")) {
      skip_ = "the kernel's ext4 has no casefold (/sys/fs/ext4/features/casefold)";
      return;
    }
    const std::string img = image.string();
    const std::string mkfs = kind == "exfat"  ? "mkfs.exfat " + img
                             : kind == "vfat" ? "mkfs.vfat " + img
                                              : "mkfs.ext4 -q -F -O casefold " + img;
    if (!shell("truncate -s 64M " + img) || !shell(mkfs)) {
      skip_ = "cannot make a " + kind + " image: " + mkfs;
      return;
    }
    auto loop = shell("losetup -f --show " + img);
    if (!loop) {
      skip_ = "no loop device can be had (losetup refused)";
      return;
    }
    loop_ = *loop;
    const std::string mount = kind == "exfat"
                                  ? "mount.exfat-fuse " + loop_ + " " + at.string()
                                  : "mount -t " + std::string(kind == "vfat" ? "vfat" : "ext4") +
                                        " " + loop_ + " " + at.string();
    if (!shell(mount)) {
      skip_ = "mounting is refused here: " + mount;
      return;
    }
    mounted_ = true;
  }
  ~LoopDisk() {
    if (mounted_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
    if (!loop_.empty()) {
      // The FUSE driver lets go of the device a moment after the unmount.
      WaitFor([&] { return shell("losetup -d " + loop_).has_value(); }, 10s);
    }
  }
  const std::string& skip() const { return skip_; }

 private:
  fs::path at_;
  std::string loop_, skip_;
  bool mounted_ = false;
};

class RestrictedDiskTest : public LinksRun, public ::testing::WithParamInterface<Disk> {
 protected:
  void SetUp() override {
    LinksRun::SetUp();
    fs::remove_all(mirror / "in");  // a FUSE driver mounts on an empty folder only
    disk = std::make_unique<LoopDisk>(GetParam().name, dir.path() / "disk.img", mirror);
    if (!disk->skip().empty()) GTEST_SKIP() << disk->skip();
    fs::create_directories(mirror / "in");
    if (std::string(GetParam().name) == "ext4_casefold") {
      ASSERT_TRUE(shell("chattr +F " + (mirror / "in").string())) << "chattr +F refused";
    }
  }
  void TearDown() override {
    LinksRun::TearDown();
    proc.reset();
    disk.reset();
  }

  // The names the mirror folder lists, spelled as the disk keeps them.
  std::set<std::string> listed(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename());
    return out;
  }

  std::unique_ptr<LoopDisk> disk;
};

// a.txt renamed to A.txt (and a folder likewise) keeps the entry on a disk that folds case;
// names the disk cannot hold are refused once each, not kept pending, and delivered once the
// entry changes to a name it can hold.
TEST_P(RestrictedDiskTest, CaseOnlyRenamesKeepTheEntryAndUnholdableNamesAreRefusedOnce) {
  const Disk& d = GetParam();
  const Mode mode{"durable_mirror", false, true};
  start(mode);
  drop(in / "a.txt", "file a");
  fs::create_directories(in / "dir");
  drop(in / "dir" / "f.txt", "f");
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "a.txt", "file a"); }, 30s)) << proc->Err();
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "dir/f.txt", "f"); }, 30s)) << proc->Err();

  fs::rename(in / "a.txt", in / "A.txt");
  fs::rename(in / "dir", in / "DIR");
  EXPECT_TRUE(waitLog("File Rename Detected: " + (in / "A.txt").string(), 30s)) << proc->Err();
  EXPECT_TRUE(waitLog("File Rename Detected: " + (in / "DIR").string(), 30s)) << proc->Err();
  drop(in / "marker.txt", "m");
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "marker.txt", "m"); }, 30s)) << proc->Err();
  EXPECT_EQ(listed(mirror / "in"), (std::set<std::string>{"A.txt", "DIR", "marker.txt"}))
      << proc->Err();
  EXPECT_TRUE(delivered(mode, "A.txt", "file a")) << proc->Err();
  EXPECT_TRUE(delivered(mode, "DIR/f.txt", "f")) << proc->Err();

  if (!d.fatNames) return;
  struct Name {
    std::string name, shown, what;
  } names[] = {
      {"colon:x.txt", "colon:x.txt", "':'"},
      {"what?.txt", "what?.txt", "'?'"},
      {"star*.txt", "star*.txt", "'*'"},
      {"ctl\x01x.txt", "ctl\\x01x.txt", "a control character (0x01)"},
  };
  for (const auto& n : names) drop(in / n.name, "unholdable");
  auto refusal = [&](const Name& n) {
    return "Not copied: " + (in / n.shown).string() + ": the name \"" + n.shown + "\" holds " +
           n.what + ", which the mirror's " + d.diskText + " cannot hold";
  };
  for (const auto& n : names) EXPECT_TRUE(waitLog(refusal(n), 30s)) << n.shown << proc->Err();

  // Not pending: listed apart, and nothing is tried again meanwhile.
  ProcessResult st = statusListing("Not copied or uploaded: 4\n");
  EXPECT_NE(st.out.find("Not copied or uploaded: 4\n"), std::string::npos) << st.out;
  EXPECT_NE(st.out.find("Pending copies/uploads: 0"), std::string::npos) << st.out;
  EXPECT_EQ(st.status, 0) << st.out;

  fs::rename(in / "colon:x.txt", in / "colon-x.txt");
  EXPECT_TRUE(WaitFor([&] { return delivered(mode, "colon-x.txt", "unholdable"); }, 30s))
      << proc->Err();
  for (const auto& n : names) EXPECT_EQ(logCount(refusal(n)), 1u) << n.shown;
  EXPECT_FALSE(logHas("Copy of " + (in / "what?.txt").string() + " kept pending: next try in 4s"));
}

// A first sync copies with the source's times; the disk keeps them coarser (whole or even
// seconds), and the next start must still find the copies current instead of copying again.
TEST_P(RestrictedDiskTest, AFirstSyncIsNotRepeatedForTimesTheDiskRoundsDown) {
  const Mode mode{"first_sync", false, false, R"(, "initialSync": true)"};
  for (int i = 0; i < 3; ++i) {
    const fs::path f = in / ("old" + std::to_string(i) + ".txt");
    WriteFile(f, "old " + std::to_string(i));
    // Odd seconds and a fraction: neither FAT's 2 s nor a whole second holds them exactly.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000001 + 2 * i, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  }
  start(mode);
  for (int i = 0; i < 3; ++i) {
    const std::string n = "old" + std::to_string(i) + ".txt";
    ASSERT_TRUE(WaitFor([&] { return delivered(mode, n, "old " + std::to_string(i)); }, 30s))
        << proc->Err();
  }
  proc->Kill();
  start(mode);
  drop(in / "marker.txt", "m");
  ASSERT_TRUE(WaitFor([&] { return delivered(mode, "marker.txt", "m"); }, 30s)) << proc->Err();
  for (int i = 0; i < 3; ++i) {
    const std::string src = (in / ("old" + std::to_string(i) + ".txt")).string();
    EXPECT_FALSE(logHas("Copying file from " + src + " to " +
                        (mirror / "in" / ("old" + std::to_string(i) + ".txt")).string()))
        << proc->Err();
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, RestrictedDiskTest,
                         ::testing::Values(Disk{"exfat", true, "file system"},
                                           Disk{"vfat", true, "file system (vfat)"},
                                           Disk{"ext4_casefold", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::testing
