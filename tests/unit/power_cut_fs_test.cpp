// The power-cut test file system itself: what a cut keeps and what it drops, by the rules it
// models (a file's data only after its fsync, an entry only after its folder's fsync, renames
// atomic, syncfs and sync everything), its cuts at the N-th operation of a kind, and a volume
// that goes on working after a cut.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

#include "power_cut.h"
#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads errno, so it has to follow the failed call directly. It throws instead of using a gtest
// assertion, which lets a failure end a helper's caller too, and lets the writer thread below
// catch it.
void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Writes data into a new or truncated file and closes it, flushing it first when asked.
void put(const fs::path& p, const std::string& data, bool flush = false) {
  // O_TRUNC keeps an existing file and its entry and replaces only the content, which is what the
  // case of an overwrite in place depends on.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0, "open " + p.string());
  check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()),
        "write " + p.string());
  // This covers the file only. Its entry becomes durable through flushFolder on the parent.
  if (flush) check(::fsync(fd) == 0, "fsync " + p.string());
  ::close(fd);
}

void flushFile(const fs::path& p) {
  // A read-only descriptor is enough for fsync, which covers changes made earlier through other
  // descriptors as well.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  check(fd >= 0 && ::fsync(fd) == 0, "fsync " + p.string());
  ::close(fd);
}

void flushFolder(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  check(fd >= 0 && ::fsync(fd) == 0, "fsync " + p.string());
  ::close(fd);
}

// Path -> content, "<dir>" for a folder, "<mode NNN>" appended where the mode is not 0644/0755.
std::map<std::string, std::string> tree(const fs::path& root) {
  // The map is sorted by path, so the order in which the folder is read does not affect a
  // comparison.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const std::string rel = e.path().lexically_relative(root).string();
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    const mode_t perms = st.st_mode & 07777;
    std::string v = e.is_directory() ? "<dir>" : ReadFile(e.path());
    // A file holding "old" with mode 0400 gives "old <mode 400>". The expected trees assume a
    // umask of 022, under which new files and folders get exactly 0644 and 0755 and so carry no
    // mark.
    if (perms != (e.is_directory() ? 0755 : 0644))
      v += " <mode " + fmt::format("{:o}", perms) + ">";
    out[rel] = v;
  }
  return out;
}

class PowerCutFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the needed support
    // reports skipped tests and not failed ones.
    if (std::string why = PowerCutFs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (std::string why = disk.Mount({{"disk", dir.path() / "backing", m}}, dir.path() / "ctl");
        !why.empty()) {
      GTEST_SKIP() << "cannot mount the power-cut file system: " << why;
    }
  }

  // The order matters: the cut comes first, the release then lets held operations fail, and only
  // the restore makes the volume usable again for the checks.
  void cut() {
    disk.CutNow();
    disk.Release();
    disk.Restore();
  }
  // Everything on the volume durable, by syncfs(2) from a process that preloads the hook.
  void syncAll(const std::string& flag = "-f") {
    std::vector<std::string> args{"/bin/sync"};
    // An empty flag runs plain sync without a path, which is the sync(2) variant.
    if (!flag.empty()) args.insert(args.end(), {flag, m.string()});
    // Fetched before the fork. putenv stores pointers and no copies, and the child's strings stay
    // alive until execv.
    std::vector<std::string> env = disk.Env();
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // A failed execv exits with 127 and so fails the assertion below. That assertion returns from
    // this helper only; the test goes on with the failure recorded.
    int st = 0;
    ::waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "sync " << flag;
  }

  // The order of the members counts: m is built from dir, and since members are destroyed in
  // reverse, disk goes before the directory that holds its mount point.
  TempDir dir;
  fs::path m = dir.path() / "mnt";
  PowerCutFs disk;
};

struct Case {
  const char* name;
  // Made durable (syncfs) before the steps.
  std::function<void(const fs::path&)> before;
  // These steps get no flush but those they make themselves.
  std::function<void(const fs::path&)> steps;
  // The whole tree expected after the cut, so a leftover such as a.tmp fails the case too. An
  // empty map means an empty volume.
  std::map<std::string, std::string> afterCut;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"a write nobody flushed is lost with its new entry",
       nullptr,
       [](const fs::path& m) { put(m / "a", "new"); },
       {}},
      {"a flushed file whose folder was not flushed has no entry",
       nullptr,
       [](const fs::path& m) { put(m / "a", "new", true); },
       {}},
      {"a flushed file in a flushed folder is kept",
       nullptr,
       [](const fs::path& m) {
         // Both flushes are needed: the first keeps the content, the second the entry that leads
         // to it.
         put(m / "a", "new", true);
         flushFolder(m);
       },
       {{"a", "new"}}},
      {"an entry flushed before its data holds an empty file",
       nullptr,
       [](const fs::path& m) {
         put(m / "a", "new");
         flushFolder(m);
       },
       {{"a", ""}}},
      {"an overwrite in place without a flush leaves the old data",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) { put(m / "a", "new"); },
       {{"a", "old"}}},
      {"a file renamed over another without its own flush leaves an empty file",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) {
         // The rename replaces the old entry with one for a file whose data was never flushed. The
         // folder's flush makes that replacement durable, so neither the old nor the new content
         // is left.
         put(m / "a.tmp", "new");
         fs::rename(m / "a.tmp", m / "a");
         flushFolder(m);
       },
       {{"a", ""}}},
      {"a flushed file renamed without a folder flush leaves the old file",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) {
         // The new data is durable but no entry leads to it: the temporary name and the rename are
         // both changes to the unflushed folder.
         put(m / "a.tmp", "new", true);
         fs::rename(m / "a.tmp", m / "a");
       },
       {{"a", "old"}}},
      {"a flushed file renamed and its folder flushed is the new file",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) {
         // The full order of a replacement: flush the data, rename, flush the folder. The two
         // cases before this one each leave out one of the flushes.
         put(m / "a.tmp", "new", true);
         fs::rename(m / "a.tmp", m / "a");
         flushFolder(m);
       },
       {{"a", "new"}}},
      {"a removal without a folder flush is undone",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) { fs::remove(m / "a"); },
       {{"a", "old"}}},
      {"a removal with a folder flush holds",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) {
         fs::remove(m / "a");
         flushFolder(m);
       },
       {}},
      {"a new folder needs its parent flushed, whatever was flushed inside it",
       nullptr,
       [](const fs::path& m) {
         // The entry "d" itself belongs to the volume's root, which is never flushed, so
         // everything below it is out of reach after the cut.
         fs::create_directory(m / "d");
         put(m / "d" / "f", "in d", true);
         flushFolder(m / "d");
       },
       {}},
      {"a new folder with its parent and itself flushed is kept whole",
       nullptr,
       [](const fs::path& m) {
         fs::create_directory(m / "d");
         put(m / "d" / "f", "in d", true);
         flushFolder(m / "d");
         flushFolder(m);
       },
       {{"d", "<dir>"}, {"d/f", "in d"}}},
      {"a rename between folders is atomic: flushing the target moves it out of the source",
       [](const fs::path& m) {
         fs::create_directory(m / "x");
         fs::create_directory(m / "y");
         put(m / "x" / "a", "moved");
       },
       [](const fs::path& m) {
         // Only the target is flushed. Were the two halves of the rename kept separately, the file
         // would be found in both folders after the cut.
         fs::rename(m / "x" / "a", m / "y" / "a");
         flushFolder(m / "y");
       },
       {{"x", "<dir>"}, {"y", "<dir>"}, {"y/a", "moved"}}},
      {"a rename between folders is atomic: flushing the source makes it reach the target",
       [](const fs::path& m) {
         fs::create_directory(m / "x");
         fs::create_directory(m / "y");
         put(m / "x" / "a", "moved");
       },
       [](const fs::path& m) {
         // Only the source is flushed. Were the two halves kept separately, the file would be gone
         // from both folders.
         fs::rename(m / "x" / "a", m / "y" / "a");
         flushFolder(m / "x");
       },
       {{"x", "<dir>"}, {"y", "<dir>"}, {"y/a", "moved"}}},
      {"a folder flushed for a rename keeps the other folder's earlier changes with it",
       [](const fs::path& m) {
         fs::create_directory(m / "x");
         fs::create_directory(m / "y");
         put(m / "x" / "a", "moved");
       },
       [](const fs::path& m) {
         // The entry b comes before the rename in the same folder, so making the rename durable
         // brings b along. Its data was never flushed, hence the empty content expected.
         put(m / "y" / "b", "new");
         fs::rename(m / "x" / "a", m / "y" / "a");
         flushFolder(m / "x");
       },
       {{"x", "<dir>"}, {"y", "<dir>"}, {"y/a", "moved"}, {"y/b", ""}}},
      {"a change of mode waits for the file's flush",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) { fs::permissions(m / "a", fs::perms::owner_read); },
       {{"a", "old"}}},
      {"a change of mode flushed is kept",
       [](const fs::path& m) { put(m / "a", "old"); },
       [](const fs::path& m) {
         fs::permissions(m / "a", fs::perms::owner_read);
         flushFile(m / "a");
       },
       {{"a", "old <mode 400>"}}},
  };
  return all;
}

TEST_F(PowerCutFsTest, ACutKeepsWhatWasFlushedAndDropsTheRest) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // The cases share one mounted volume, so each starts by emptying it.
    for (const auto& e : fs::directory_iterator(m)) fs::remove_all(e.path());
    if (c.before) c.before(m);
    // Makes the emptying durable along with the case's starting state; otherwise a cut could bring
    // back files of the case before.
    syncAll();
    c.steps(m);
    cut();
    EXPECT_EQ(tree(m), c.afterCut) << c.name;
    // What was there before the steps is durable through a second cut.
    for (const auto& e : fs::directory_iterator(m)) fs::remove_all(e.path());
    syncAll();
  }
}

TEST_F(PowerCutFsTest, SyncfsAndSyncMakeEverythingDurable) {
  for (const std::string flag : {"-f", ""}) {
    SCOPED_TRACE(flag.empty() ? "sync(2)" : "syncfs(2)");
    // Nothing here is flushed on its own, so whatever survives the cut does so through syncAll.
    fs::create_directory(m / "d");
    put(m / "d" / "f", "data");
    put(m / "g", "more");
    syncAll(flag);
    cut();
    EXPECT_EQ(tree(m),
              (std::map<std::string, std::string>{{"d", "<dir>"}, {"d/f", "data"}, {"g", "more"}}));
    // Removals are changes as well: if the sync missed them, the cut would bring the old tree
    // back.
    fs::remove_all(m / "d");
    fs::remove(m / "g");
    syncAll(flag);
    cut();
    EXPECT_TRUE(tree(m).empty());
  }
}

// An armed cut holds the operation it comes at: it never takes effect, and fails once released;
// what came before it stays as the rules say.
TEST_F(PowerCutFsTest, AnArmedCutComesAtTheNthOperationOfItsKind) {
  put(m / "a", "one", true);
  flushFolder(m);
  // The counters already include the two flushes above, so the checks below compare differences.
  const auto before = disk.Counts();
  // Counting starts here: the flush of b is the first fsync and that of a the second. The folder's
  // flush in between counts as "fsyncdir" and does not bring the cut closer.
  disk.Arm("fsync", 2);
  int secondFlush = 0, secondErrno = 0;
  // The held fsync blocks its caller until the release, so it needs a thread of its own while this
  // one waits for the cut.
  std::thread writer([&] {
    try {
      put(m / "b", "two", true);  // the first fsync: not the cut
      flushFolder(m);
    } catch (const std::exception&) {
      return;  // cut too early: secondFlush stays 0
    }
    const int fd = ::open((m / "a").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    (void)::write(fd, "three", 5);
    secondFlush = ::fsync(fd);
    // Saved at once, before the close can change errno.
    secondErrno = errno;
    ::close(fd);
  });
  const std::string at = disk.WaitCut(30s);
  EXPECT_EQ(at, "fsync disk /a");
  // This has to come before the join: the writer is still held in its fsync and would never
  // finish.
  disk.Release();
  writer.join();
  EXPECT_EQ(secondFlush, -1);
  EXPECT_EQ(secondErrno, EIO);
  const auto after = disk.Counts();
  // The fsync that was held and failed is counted too.
  EXPECT_EQ(after.at("fsync") - before.at("fsync"), 2u);
  EXPECT_EQ(after.at("fsyncdir") - before.at("fsyncdir"), 1u);
  EXPECT_GE(after.at("write") - before.at("write"), 2u);
  EXPECT_EQ(disk.Request("restore"), "ok");
  // "three" and the truncation before it were never flushed, so a is back to "one". b had both its
  // flushes before the cut.
  EXPECT_EQ(tree(m), (std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}}));
  // The volume serves on: a new file written and flushed survives the next cut.
  put(m / "c", "after", true);
  flushFolder(m);
  cut();
  EXPECT_EQ(tree(m),
            (std::map<std::string, std::string>{{"a", "one"}, {"b", "two"}, {"c", "after"}}));
}

}  // namespace
}  // namespace vorn::testing
