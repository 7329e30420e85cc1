/*
 * Drives executeFilesystemOperation with hand-made events on real folders and checks what reaches
 * the mirror tree and the log. No watcher runs here, so a test first changes the watched tree
 * itself, or leaves it alone on purpose, and then passes the matching event to Run. The fixture
 * sends the log to a file; TakeLog reads it, cuts the timestamps and empties it, so each check
 * sees the lines since the last one. treeOf turns a tree into one comparable value.
 * createDestinationPath is tested apart from the fixture, on path strings alone.
 */
#include "mirror/local_mirror.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "mirror_helpers.h"

namespace vorn {
namespace {

using testing::CaptureStdout;
using testing::EventFor;

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// A file that cannot be opened reads as an empty string, so a missing copy shows up as a content
// mismatch and not as an error here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary that is flushed and closed at the end of the statement, so an event
// run on the next line sees the whole file.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The paths below a folder, relative to it, with "/" after folders and file contents after
// "=", so two trees compare as one value.
std::set<std::string> treeOf(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be listed as a folder, with "/" instead of "@".
    if (e.is_symlink()) {
      out.insert(rel + "@");
    } else if (e.is_directory()) {
      out.insert(rel + "/");
    } else {
      out.insert(rel + "=" + readFile(e.path()));
    }
  }
  return out;
}

// The three lines logged for one mapped path, in order. A rename or move logs the group twice, for
// the old path first and then for the new one.
Lines mappingLines(const std::string& cwd, const std::string& dst, const std::string& path) {
  return {"Current working directory: " + cwd, "Destination path: " + dst, "File path: " + path};
}

// Joins single lines and mapping groups into one list, so that a comparison with TakeLog also
// fails on a wrong order or an extra line.
Lines concat(std::initializer_list<Lines> parts) {
  Lines out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A watched tree under <root>/data (the working directory) and its mirror under
// <root>/mirror, with the log in a file.
class MirrorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and root_ may be
    // taken from it only afterwards.
    std::string tmpl = ::testing::TempDir() + "mirror.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    work_ = root_ + "/data";
    dst_ = root_ + "/mirror";
    // Both sides start with the folder "in", which is why the expected trees below contain "in/"
    // even when nothing was mirrored.
    ASSERT_TRUE(fs::create_directories(work_ + "/in"));
    ASSERT_TRUE(fs::create_directories(dst_ + "/in"));
    // A fixed umask makes the expected modes independent of the caller's: 01777 becomes 01755, and
    // new folders are drwxr-xr-x.
    oldMask_ = ::umask(022);
    // The log lies beside root_ and not in it, so TearDown has to remove it separately.
    logPath_ = root_ + ".log";
    logFd_ = ::open(logPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    SetLogFd(logFd_);
  }
  void TearDown() override {
    // The logger goes back to stderr before the descriptor is closed, so that no later line is
    // written to a closed or reused number.
    SetLogFd(STDERR_FILENO);
    ::close(logFd_);
    ::umask(oldMask_);
    // With an error code the removals report failure without throwing, so a failed cleanup does
    // not fail the test.
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove(logPath_, ec);
  }

  // W names a path in the watched tree and M the same relative path in the mirror.
  std::string W(const std::string& rel) const { return work_ + "/" + rel; }
  std::string M(const std::string& rel) const { return dst_ + "/" + rel; }

  // The plain mirror reports through its log lines, which the tests read.
  void Run(const FileEvent& ev) { (void)executeFilesystemOperation(ev, dst_, work_); }

  // Log lines written since the last call, without their date and time.
  Lines TakeLog() {
    // The prefix is exactly 20 characters: 10 for the date, a space, 8 for the time and a space.
    // The substr(20) below relies on that length.
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    Lines lines;
    std::istringstream in(readFile(logPath_));
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_search(line, kPrefix)) << line;
      // A line shorter than the prefix has already failed the check above; it is kept whole
      // because substr(20) would throw on it.
      lines.push_back(line.size() >= 20 ? line.substr(20) : line);
    }
    ::ftruncate(logFd_, 0);
    ::lseek(logFd_, 0, SEEK_SET);
    // The seek belongs to the truncation: a write at the old offset would leave a gap of NUL bytes
    // at the start of the emptied file.
    return lines;
  }

  Lines Mapping(const std::string& path) const { return mappingLines(work_, dst_, path); }

  std::string root_, work_, dst_, logPath_;
  int logFd_ = -1;
  mode_t oldMask_ = 0;
};

TEST(CreateDestinationPath, MapsUnderTheDestination) {
  // The mapping lines are checked with the mirror's sequences below.
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // This test has no fixture, so the mapping lines would land on stderr; they are discarded and
  // stderr is set again at the end.
  SetLogFd(devNull);
  // Each row cuts cwd out of path, puts the rest below dst and normalizes the result.
  // "/database/x" without "/data" leaves "base/x", hence "/mirror/base/x". "/a../x" without "/a"
  // leaves "../x", whose ".." must be dropped and not climb out to "/x". A path that does not hold
  // cwd is kept whole.
  struct Case {
    const char* path;
    const char* dst;
    const char* cwd;
    const char* want;
  } cases[] = {
      {"/data/in/a.txt", "/mirror", "/data", "/mirror/in/a.txt"},
      {"/data/in/a.txt", "/mirror", "/data/", "/mirror/in/a.txt"},
      {"/data/in/a.txt", "/mirror/", "/data", "/mirror/in/a.txt"},
      {"/data/in/a.txt", "/mirror", "", "/mirror/data/in/a.txt"},
      {"/other/a.txt", "/mirror", "/data", "/mirror/other/a.txt"},
      {"/data", "/mirror/./x/..", "/data", "/mirror"},
      {"/data/in", "mirror//sub", "/data", "mirror/sub/in"},
      // The working directory is cut as text, not as whole elements.
      {"/database/x", "/mirror", "/data", "/mirror/base/x"},
      // Only the first occurrence is cut.
      {"/data/data/x", "/mirror", "/data", "/mirror/data/x"},
      // Nothing escapes the destination, whatever the remainder holds.
      {"/a../x", "/mirror", "/a", "/mirror/x"},
      {"/a..", "/mirror", "/a", "/mirror"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(createDestinationPath(c.path, c.dst, c.cwd), c.want)
        << c.path << " " << c.dst << " " << c.cwd;
  }
  SetLogFd(STDERR_FILENO);
  ::close(devNull);
}

TEST_F(MirrorTest, NewFileMatchesTheDocumentedLogAndCopy) {
  // The size reappears in the "Source file info" line, and the mode set below appears there as
  // -rw-r--r--.
  const std::string data(1024, 'z');
  writeFile(W("in/a.txt"), data);
  ::chmod(W("in/a.txt").c_str(), 0644);

  Run(EventFor(EventOp::Create, W("in/a.txt")));

  // The event loop writes the first line of the sequence; the mirror writes the rest.
  EXPECT_EQ(TakeLog(), (Lines{
                           "File Creation Detected: " + W("in/a.txt"),
                           "Current working directory: " + work_,
                           "Destination path: " + dst_,
                           "File path: " + W("in/a.txt"),
                           "Copying file from " + W("in/a.txt") + " to " + M("in/a.txt"),
                           "Source file info: a.txt 1024 -rw-r--r--",
                           "Source file is a regular file, can stat?",
                       }));
  EXPECT_EQ(readFile(M("in/a.txt")), data);
}

TEST_F(MirrorTest, ChangesAreRepeatedInTheMirror) {
  // create folder, file inside, change it, rename it, rename the folder, remove it all.
  ASSERT_TRUE(fs::create_directory(W("in/sub")));
  ::chmod(W("in/sub").c_str(), 01777);
  Run(EventFor(EventOp::Create, W("in/sub")));
  struct stat st {};
  ASSERT_EQ(::stat(M("in/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01755u) << "sticky kept, 777 reduced by the umask";

  // The first version is longer than the second on purpose: a copy that did not truncate its
  // target would leave "secondversion, rather long".
  writeFile(W("in/sub/f.txt"), "first version, rather long");
  Run(EventFor(EventOp::Create, W("in/sub/f.txt")));
  writeFile(W("in/sub/f.txt"), "second");
  Run(EventFor(EventOp::Write, W("in/sub/f.txt")));
  EXPECT_EQ(treeOf(dst_), (std::set<std::string>{"in/", "in/sub/", "in/sub/f.txt=second"}));

  fs::rename(W("in/sub/f.txt"), W("in/sub/g.txt"));
  Run(EventFor(EventOp::Rename, W("in/sub/g.txt"), W("in/sub/f.txt")));
  fs::rename(W("in/sub"), W("in/renamed"));
  Run(EventFor(EventOp::Rename, W("in/renamed"), W("in/sub")));
  // The folder's rename has already carried g.txt along in the mirror, so this move finds no old
  // place there and must leave the tree as it is.
  Run(EventFor(EventOp::Move, W("in/renamed/g.txt"), W("in/sub/g.txt")));
  EXPECT_EQ(treeOf(dst_), treeOf(work_));

  // Drops the lines of the steps so far, so that the check below covers the removals only.
  TakeLog();
  fs::remove_all(W("in/renamed"));
  std::string out = CaptureStdout([&] {
    Run(EventFor(EventOp::Remove, W("in/renamed")));
    // The folder's removal has already taken g.txt with it, so this event finds nothing in the
    // mirror and ends in the stat error expected below.
    Run(EventFor(EventOp::Remove, W("in/renamed/g.txt")));
  });
  EXPECT_EQ(out, "This is a directory, this is just a standard log, no action is required\n");
  EXPECT_EQ(treeOf(dst_), (std::set<std::string>{"in/"}));
  EXPECT_EQ(TakeLog(), concat({
                           {"File Deletion Detected: " + W("in/renamed")},
                           Mapping(W("in/renamed")),
                           {"File Deletion Detected: " + W("in/renamed/g.txt")},
                           Mapping(W("in/renamed/g.txt")),
                           {"stat " + M("in/renamed/g.txt") + ": no such file or directory"},
                       }));
}

TEST_F(MirrorTest, RenameLogsBothMappingsAndFailsQuietlyWhenMirrorLacksTheFile) {
  // Only the mirror gets a file. The watched tree holds neither name, so the rename has to work
  // from the mirror's own copy.
  writeFile(M("in/a.txt"), "mirrored");
  Run(EventFor(EventOp::Rename, W("in/b.txt"), W("in/a.txt")));
  // The mirror has no c.txt: both mappings are still logged, one problem line follows, and no
  // d.txt appears.
  Run(EventFor(EventOp::Rename, W("in/d.txt"), W("in/c.txt")));

  EXPECT_EQ(TakeLog(), concat({
                           {"File Rename Detected: " + W("in/b.txt")},
                           Mapping(W("in/a.txt")),
                           Mapping(W("in/b.txt")),
                           {"File Rename Detected: " + W("in/d.txt")},
                           Mapping(W("in/c.txt")),
                           Mapping(W("in/d.txt")),
                           {"There was a problem while renaming a regular file"},
                       }));
  EXPECT_EQ(treeOf(dst_), (std::set<std::string>{"in/", "in/b.txt=mirrored"}));
}

TEST_F(MirrorTest, MoveIsMirroredOnlyWhenItsOldPlaceExists) {
  ASSERT_TRUE(fs::create_directory(M("other")));
  writeFile(M("in/a.txt"), "mirrored");

  // A move whose old place exists in the mirror is carried out and logged just like a rename.
  Run(EventFor(EventOp::Move, W("other/a.txt"), W("in/a.txt")));
  EXPECT_EQ(TakeLog(), concat({
                           {"File Rename Detected: " + W("other/a.txt")},
                           Mapping(W("in/a.txt")),
                           Mapping(W("other/a.txt")),
                       }));

  // Without b.txt in the mirror the move leaves no log line at all, unlike a rename in the same
  // situation, which logs its mappings and a problem.
  Run(EventFor(EventOp::Move, W("other/b.txt"), W("in/b.txt")));
  EXPECT_EQ(TakeLog(), Lines{});
  EXPECT_EQ(treeOf(dst_), (std::set<std::string>{"in/", "other/", "other/a.txt=mirrored"}));
}

TEST_F(MirrorTest, FolderEventsThatChangeNothing) {
  ASSERT_TRUE(fs::create_directory(W("in/sub")));
  ASSERT_TRUE(fs::create_directory(M("in/sub")));
  ASSERT_TRUE(fs::create_directory(W("in/here")));
  ASSERT_TRUE(fs::create_directory(M("in/here")));
  ASSERT_EQ(::symlink(W("in/sub").c_str(), W("in/dirlink").c_str()), 0);
  const auto before = treeOf(dst_);
  struct stat sub {};
  ASSERT_EQ(::stat(W("in/sub").c_str(), &sub), 0);
  // A folder's size depends on the file system, so it is read here and not written into the
  // expected text. The line for dirlink shows this size and a folder's mode, because the
  // information is that of the link's target.
  const auto subSize = sub.st_size;

  Run(EventFor(EventOp::Write, W("in/sub")));
  Run(EventFor(EventOp::Create, W("in/sub")));
  Run(EventFor(EventOp::Create, W("in/dirlink")));
  // A change of mode on a folder adds nothing to the log: the expected lines go straight from
  // dirlink to in/here.
  Run(EventFor(EventOp::Chmod, W("in/sub")));
  // The working directory belongs to the whole process, so it is saved and set back before the
  // trees are compared and removed.
  const fs::path saved = fs::current_path();
  // With the mirror's own in/here as the working directory, the create event logs only its
  // mapping. The same event for in/sub, which also exists already, adds a "file exists" line.
  fs::current_path(M("in/here"));
  Run(EventFor(EventOp::Create, W("in/here")));
  fs::current_path(saved);

  EXPECT_EQ(TakeLog(), concat({
                           {"File Modification Detected: " + W("in/sub")},
                           Mapping(W("in/sub")),
                           {"File Creation Detected: " + W("in/sub")},
                           Mapping(W("in/sub")),
                           {"mkdir " + M("in/sub") + ": file exists"},
                           {"File Creation Detected: " + W("in/dirlink")},
                           Mapping(W("in/dirlink")),
                           {"Copying file from " + W("in/dirlink") + " to " + M("in/dirlink"),
                            "Source file info: dirlink " + std::to_string(subSize) + " drwxr-xr-x"},
                           {"File Creation Detected: " + W("in/here")},
                           Mapping(W("in/here")),
                       }));
  EXPECT_EQ(treeOf(dst_), before);
}

TEST_F(MirrorTest, FileBeforeItsFolderFailsAndIsLogged) {
  ASSERT_TRUE(fs::create_directory(W("in/new")));
  writeFile(W("in/new/f"), "x");
  // The folder's own event is left out, so the mirror has no in/new. The copy must fail without
  // creating the missing parent.
  Run(EventFor(EventOp::Create, W("in/new/f")));
  Lines log = TakeLog();
  // back() on an empty vector is undefined, so the test stops here when nothing was logged.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "open " + M("in/new/f") + ": no such file or directory");
  EXPECT_EQ(treeOf(dst_), (std::set<std::string>{"in/"}));
}

// Opens the folder rel (names joined by "/") below dirFd one name at a time, as paths longer than
// PATH_MAX must be; -1 when one is missing.
int openBelow(int dirFd, const std::string& rel) {
  // The walk starts from a duplicate, so the closes in the loop never touch the caller's dirFd.
  // The caller owns the descriptor returned; an empty rel gives the duplicate itself.
  int fd = ::dup(dirFd);
  size_t i = 0;
  while (fd >= 0 && i < rel.size()) {
    // For "in/ddd" the first round finds the slash at 2 and opens "in", and i becomes 3; the
    // second finds none and takes the rest. A failed openat makes fd -1, which ends the loop and
    // is returned.
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    int next = ::openat(fd, rel.substr(i, j - i).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    i = j + 1;
  }
  return fd;
}

// Removes name inside dirFd with everything beneath it, however deep.
void removeBelow(int dirFd, const std::string& name) {
  // O_NOFOLLOW makes the open fail on a link, so the link itself is unlinked below and its target
  // is left alone.
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    ::unlinkat(dirFd, name.c_str(), 0);
    return;
  }
  // The names are collected first, so that no entry is removed while the folder is still being
  // read.
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate; fd is still needed to
  // remove the children.
  if (DIR* d = ::fdopendir(::dup(fd))) {
    while (const dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    }
    ::closedir(d);
  }
  for (const auto& n : names) removeBelow(fd, n);
  ::close(fd);
  ::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR);
}

// Paths longer than the kernel takes whole (PATH_MAX) are mirrored one folder at a time; a name
// longer than any file system takes fails for its own entry only.
TEST_F(MirrorTest, PathsLongerThanPathMaxAreMirroredFolderByFolder) {
  // 25 levels of 200 characters and a slash add 5025 to the path, more than a PATH_MAX of 4096,
  // while each single name stays below 255.
  const std::string part(200, 'd');
  std::string rel = "in";
  int work = ::open(work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(work, 0);
  std::vector<std::string> folders;
  for (int i = 0; i < 25; ++i) {
    int parent = openBelow(work, rel);
    ASSERT_EQ(::mkdirat(parent, part.c_str(), 0755), 0);
    ::close(parent);
    rel += "/" + part;
    // The paths are collected from the top down, and the events below follow that order because a
    // folder's parent must be in the mirror first.
    folders.push_back(rel);
  }
  ASSERT_GT(W(rel).size(), size_t{PATH_MAX});
  int deepSource = openBelow(work, rel);
  int f = ::openat(deepSource, "f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_EQ(::write(f, "deep", 4), 4);
  ::close(f);
  for (const auto& folder : folders) {
    // The event's mode is filled in by hand, since a stat of a whole path beyond PATH_MAX would
    // fail.
    FileEvent ev{EventOp::Create, W(folder), "", FileInfo{}};
    ev.Info.mode = S_IFDIR;
    ev.Info.mode = S_IFDIR | 0755;
    Run(ev);
  }
  Run(FileEvent{EventOp::Create, W(rel + "/f.txt"), "", FileInfo{}});
  Lines log = TakeLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "Source file is a regular file, can stat?");
  ASSERT_EQ(::renameat(deepSource, "f.txt", deepSource, "g.txt"), 0);
  ::close(deepSource);
  Run(FileEvent{EventOp::Rename, W(rel + "/g.txt"), W(rel + "/f.txt"), FileInfo{}});
  // The second mapping's path being the last line shows that no problem line followed the rename.
  EXPECT_EQ(TakeLog().back(), "File path: " + W(rel + "/g.txt"));

  int mirror = ::open(dst_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int deep = openBelow(mirror, rel);
  ASSERT_GE(deep, 0) << "the deep folders were not mirrored";
  // Zeroed, so that the 4 bytes read are followed by a NUL when the buffer is turned into a
  // string.
  char buf[16] = {};
  int g = ::openat(deep, "g.txt", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(g, 0);
  EXPECT_EQ(::read(g, buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "deep");
  ::close(g);
  ::close(deep);

  // Names no file system takes: each an error of its own entry.
  const std::string longName(300, 'n');
  Run(FileEvent{EventOp::Create, W(rel + "/" + longName), "", FileInfo{}});
  // For a file the error comes from the stat of the source. The folder below is refused with a
  // message of its own that gives both lengths, 300 and 255.
  EXPECT_EQ(TakeLog().back(), "stat " + W(rel + "/" + longName) + ": file name too long");
  FileEvent folder{EventOp::Create, W("in/" + longName), "", FileInfo{}};
  folder.Info.mode = S_IFDIR;
  folder.Info.mode = S_IFDIR | 0755;
  Run(folder);
  EXPECT_EQ(TakeLog().back(), "Not copied: " + W("in/" + longName) + ": the name \"" + longName +
                                  "\" is 300 bytes long, more than the 255 a name may have");

  // The removal of the top folder takes the whole deep tree.
  CaptureStdout([&] { Run(FileEvent{EventOp::Remove, W(folders[0]), W(folders[0]), FileInfo{}}); });
  EXPECT_EQ(treeOf(dst_), (std::set<std::string>{"in/"}));
  // The deep source tree is removed through descriptors here, because TearDown ignores errors and
  // would not report a tree it could not remove.
  int in = openBelow(work, "in");
  removeBelow(in, part);
  ::close(in);
  ::close(mirror);
  ::close(work);
}

}  // namespace
}  // namespace vorn
