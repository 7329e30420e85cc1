#include "mirror/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "mirror_helpers.h"

namespace vorn {
namespace {

using testing::CaptureStdout;

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

std::set<std::string> entriesOf(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A fresh folder per test, a fixed umask, the log in a file and standard output capturable.
class ConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "fsconn.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    oldMask_ = ::umask(022);
    logPath_ = root_ + ".log";
    logFd_ = ::open(logPath_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(logFd_, 0);
    SetLogFd(logFd_);
  }
  void TearDown() override {
    SetLogFd(STDERR_FILENO);
    ::close(logFd_);
    ::umask(oldMask_);
    std::error_code ec;
    fs::remove_all(root_, ec);
    fs::remove(logPath_, ec);
  }

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // The log lines written so far, without their date and time.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(logPath_));
    for (std::string line; std::getline(in, line);) {
      EXPECT_GE(line.size(), 20u) << line;
      if (line.size() >= 20) lines.push_back(line.substr(20));
    }
    return lines;
  }

  std::string root_;
  std::string logPath_;
  int logFd_ = -1;
  mode_t oldMask_ = 0;
};

TEST(ModeText, LettersInFixedOrderThenPermissions) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0, "----------"},
      {S_IFDIR | 0755, "drwxr-xr-x"},
      {S_IFCHR | 0666, "Dcrw-rw-rw-"},
      {S_IFBLK | 0660, "Drw-rw----"},
      {S_IFLNK | 0777, "Lrwxrwxrwx"},
      {S_IFIFO | 0640, "prw-r-----"},
      {S_IFSOCK | 0755, "Srwxr-xr-x"},
      {S_IFREG | S_ISUID | 0755, "urwxr-xr-x"},
      {S_IFDIR | S_ISGID | 0750, "dgrwxr-x---"},
      {S_IFDIR | S_ISVTX | 0777, "dtrwxrwxrwx"},
      {S_IFREG | S_ISUID | S_ISGID | S_ISVTX | 0701, "ugtrwx-----x"},
      {S_IFCHR | S_ISVTX | 0600, "Dctrw-------"},
      {0644, "?rw-r--r--"},
  };
  for (const auto& c : cases) EXPECT_EQ(ModeText(c.mode), c.want) << std::oct << c.mode;
}

TEST_F(ConnectorTest, CopiesNewFileWithItsLogLinesAndCreationMode) {
  // Several kernel chunks' worth would take too long; a few megabytes cross every buffer size.
  const std::string data = randomBytes(3 * 1024 * 1024 + 17, 1);
  writeFile(P("a.txt"), data);
  ::chmod(P("a.txt").c_str(), 0640);
  ::umask(027);

  ASSERT_TRUE(CopyFile(P("a.txt"), P("copy.txt")));

  EXPECT_EQ(readFile(P("copy.txt")), data);
  EXPECT_EQ(modeOf(P("copy.txt")), S_IFREG | 0640) << "0666 minus umask 027, not the source's";
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "Copying file from " + P("a.txt") + " to " + P("copy.txt"),
                            "Source file info: a.txt 3145745 -rw-r-----",
                            "Source file is a regular file, can stat?",
                        }));
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"a.txt", "copy.txt"}));
}

TEST_F(ConnectorTest, ReplacingKeepsDestinationModeAndOwnerAndDropsOldTail) {
  writeFile(P("src"), "short");
  writeFile(P("dst"), std::string(100000, 'x'));
  ::chmod(P("dst").c_str(), 0600);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("dst").c_str(), 1234, 5678), 0);
  }

  ASSERT_TRUE(CopyFile(P("src"), P("dst")));

  EXPECT_EQ(readFile(P("dst")), "short");
  EXPECT_EQ(modeOf(P("dst")), S_IFREG | 0600);
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(P("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"src", "dst"}));
}

TEST_F(ConnectorTest, CopyOntoItselfFailsAndLeavesContents) {
  writeFile(P("a"), "precious");
  ASSERT_EQ(::link(P("a").c_str(), P("hard").c_str()), 0);
  ASSERT_EQ(::symlink(P("a").c_str(), P("soft").c_str()), 0);

  // A link to the source at the destination is replaced by the copy, never written through
  // (see SymlinkedDestinationIsReplacedNotWrittenThrough); the source stays as it was.
  for (const char* dst : {"a", "hard"}) {
    auto st = CopyFile(P("a"), P(dst));
    ASSERT_FALSE(st) << dst;
    EXPECT_NE(st.error().text.find("same file"), std::string::npos) << st.error().text;
    // copyFileContents alone must refuse as well: writing a file onto itself would lose it.
    EXPECT_FALSE(copyFileContents(P("a"), P(dst))) << dst;
    EXPECT_EQ(readFile(P("a")), "precious") << dst;
  }
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"a", "hard", "soft"}));
  EXPECT_EQ(LogLines().size(), 6u)
      << "three lines per attempt, the last being the regular-file line";
}

TEST_F(ConnectorTest, VanishedSourceReportsAfterTheFirstLine) {
  auto st = CopyFile(P("gone"), P("out"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "stat " + P("gone") + ": no such file or directory");
  EXPECT_TRUE(st.error().Is(ErrorKind::kNotExist));
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Copying file from " + P("gone") + " to " + P("out")}));
  EXPECT_FALSE(fs::exists(P("out")));
}

TEST_F(ConnectorTest, NonRegularSourceCopiesNothingAndSucceeds) {
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0750), 0);
  ASSERT_EQ(::mkfifo(P("pipe").c_str(), 0640), 0);
  ASSERT_EQ(::symlink(P("dir").c_str(), P("dirlink").c_str()), 0);
  struct stat dirStat {};
  ASSERT_EQ(::stat(P("dir").c_str(), &dirStat), 0);
  struct Case {
    std::string src;
    std::string info;
  } cases[] = {
      {P("dir"), "Source file info: dir " + std::to_string(dirStat.st_size) + " drwxr-x---"},
      {P("pipe"), "Source file info: pipe 0 prw-r-----"},
      {P("dirlink"),
       "Source file info: dirlink " + std::to_string(dirStat.st_size) + " drwxr-x---"},
      {"/dev/null", "Source file info: null 0 Dcrw-rw-rw-"},
  };
  for (const auto& c : cases) {
    ::ftruncate(logFd_, 0);
    ::lseek(logFd_, 0, SEEK_SET);
    EXPECT_TRUE(CopyFile(c.src, P("out"))) << c.src;
    EXPECT_FALSE(fs::exists(fs::symlink_status(P("out")))) << c.src;
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "Copying file from " + c.src + " to " + P("out"),
                              c.info,
                          }));
  }
}

TEST_F(ConnectorTest, SymlinkedSourceGivesRegularCopyOfTarget) {
  writeFile(P("target.txt"), "through the link");
  ASSERT_EQ(::symlink("target.txt", P("link.txt").c_str()), 0);

  ASSERT_TRUE(CopyFile(P("link.txt"), P("out")));

  EXPECT_TRUE(S_ISREG(modeOf(P("out"))));
  EXPECT_EQ(readFile(P("out")), "through the link");
  EXPECT_EQ(LogLines().at(1), "Source file info: link.txt 16 -rw-r--r--");
}

// A link at the destination, dangling or not, to the source itself or elsewhere, is replaced by
// the copy: writing through it would write wherever it leads, outside the mirror too.
TEST_F(ConnectorTest, SymlinkedDestinationIsReplacedNotWrittenThrough) {
  writeFile(P("src"), "new");
  writeFile(P("real"), "old");
  struct Case {
    const char* dst;
    std::string target;
  } cases[] = {
      {"to-file", "real"},
      {"to-source", P("src")},
      {"dangling", P("nowhere")},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::symlink(c.target.c_str(), P(c.dst).c_str()), 0);
    ASSERT_TRUE(CopyFile(P("src"), P(c.dst))) << c.dst;
    EXPECT_TRUE(S_ISREG(modeOf(P(c.dst)))) << c.dst;
    EXPECT_EQ(readFile(P(c.dst)), "new") << c.dst;
  }
  EXPECT_EQ(readFile(P("real")), "old");
  EXPECT_EQ(readFile(P("src")), "new");
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("nowhere"))));
}

TEST_F(ConnectorTest, DestinationErrorsKeepTheirTexts) {
  writeFile(P("src"), "data");
  writeFile(P("file"), "data");
  ASSERT_EQ(::mkdir(P("dir").c_str(), 0750), 0);
  struct Case {
    std::string dst;
    std::string err;
    std::vector<std::string> extraLog;
  } cases[] = {
      {P("dir"), "CopyFile: non-regular destination file dir (\"drwxr-x---\")", {}},
      {P("missing/out"), "open " + P("missing/out") + ": no such file or directory", {}},
      {P("file/out"),
       "stat " + P("file/out") + ": not a directory",
       {"Error stating destination file: stat " + P("file/out") + ": not a directory"}},
      {"/dev/null", "CopyFile: non-regular destination file null (\"Dcrw-rw-rw-\")", {}},
  };
  for (const auto& c : cases) {
    ::ftruncate(logFd_, 0);
    ::lseek(logFd_, 0, SEEK_SET);
    auto st = CopyFile(P("src"), c.dst);
    ASSERT_FALSE(st) << c.dst;
    EXPECT_EQ(st.error().text, c.err);
    std::vector<std::string> want = {"Copying file from " + P("src") + " to " + c.dst,
                                     "Source file info: src 4 -rw-r--r--",
                                     "Source file is a regular file, can stat?"};
    want.insert(want.end(), c.extraLog.begin(), c.extraLog.end());
    EXPECT_EQ(LogLines(), want) << c.dst;
  }
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"src", "file", "dir"}));
  EXPECT_TRUE(fs::is_empty(P("dir")));
}

// Given the mirror folder, no operation passes through a link below it: each is an error for
// its entry, and the place the link leads to stays as it was. The root's own link is followed.
TEST_F(ConnectorTest, WithTheMirrorFolderNothingPassesThroughALinkBelowIt) {
  writeFile(P("src"), "new");
  ASSERT_EQ(::mkdir(P("outside").c_str(), 0755), 0);
  writeFile(P("outside/a"), "outside");
  ASSERT_EQ(::mkdir(P("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(P("real").c_str(), P("m").c_str()), 0);  // the configured mirror folder
  ASSERT_EQ(::symlink(P("outside").c_str(), P("real/sub").c_str()), 0);
  const std::string root = P("m");
  const std::string never =
      ": " + P("m/sub") + " is a symbolic link inside the mirror, which is never followed";
  struct Case {
    const char* what;
    std::function<Status()> op;
    std::string err;
  } cases[] = {
      {"copy", [&] { return CopyFile(P("src"), P("m/sub/a"), CopyOptions{.root = root}); },
       "open " + P("m/sub/a") + never},
      {"removal", [&] { return RemoveFile(P("m/sub/a"), root); }, "stat " + P("m/sub/a") + never},
      {"rename", [&] { return RenameFile(P("m/sub/a"), P("m/b"), root); },
       "rename " + P("m/sub/a") + never},
      {"folder", [&] { return Mkdir(P("m/sub/d"), 0755, root); }, "mkdir " + P("m/sub/d") + never},
      {"mode", [&] { return ChangeMode(P("m/sub/a"), 0600, root); },
       "chmod " + P("m/sub/a") + never},
      {"flush", [&] { return SyncFolder(P("m/sub/d"), root); }, "open " + P("m/sub/d") + never},
  };
  for (const auto& c : cases) {
    Status st = c.op();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text, c.err) << c.what;
  }
  EXPECT_EQ(entriesOf(P("outside")), (std::set<std::string>{"a"}));
  EXPECT_EQ(readFile(P("outside/a")), "outside");
  EXPECT_EQ(modeOf(P("outside/a")) & 0777, 0644u);

  // The link itself as the last step: removed, or replaced by the copy; and the root's own link
  // leads to the real folder.
  EXPECT_TRUE(CopyFile(P("src"), P("m/c"), CopyOptions{.root = root}));
  EXPECT_EQ(readFile(P("real/c")), "new");
  CaptureStdout([&] { EXPECT_TRUE(RemoveFile(P("m/sub"), root)); });
  EXPECT_FALSE(fs::exists(fs::symlink_status(P("real/sub"))));
  EXPECT_EQ(readFile(P("outside/a")), "outside");
}

// A write limit makes the copy fail half-way, as a full disk would.
TEST_F(ConnectorTest, FailedCopyLeavesOldDestinationAndNoTemporaryFile) {
  const std::string data = randomBytes(256 * 1024, 2);
  writeFile(P("src"), data);
  writeFile(P("old"), "previous contents");
  ::chmod(P("old").c_str(), 0604);

  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto replaced = CopyFile(P("src"), P("old"));
  auto created = CopyFile(P("src"), P("new"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text, "write " + P("old") + ": file too large");
  // The same file fails the same way until it changes: refused, not an outage.
  EXPECT_TRUE(replaced.error().Is(ErrorKind::kRefused));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().text, "write " + P("new") + ": file too large");
  EXPECT_EQ(readFile(P("old")), "previous contents");
  EXPECT_EQ(modeOf(P("old")), S_IFREG | 0604);
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"src", "old"}));
}

// What the stand-in flush saw, for the test that installed it (one copy at a time).
struct SyncRecord {
  std::string watched;                 // the destination path to look at during each flush
  std::vector<std::string> seenThere;  // its contents at each flush of a regular file
  std::vector<off_t> flushedSizes;     // size of each regular file flushed
};
SyncRecord syncRecord;

int countingSync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    syncRecord.flushedSizes.push_back(st.st_size);
    syncRecord.seenThere.push_back(readFile(syncRecord.watched));
  }
  return ::fsync(fd);
}

int failingSync(int) {
  errno = EIO;
  return -1;
}

// Installs a stand-in flush for one test and always puts fsync back.
class ScopedFileSync {
 public:
  explicit ScopedFileSync(FileSyncForTesting sync) { SetFileSyncForTesting(sync); }
  ~ScopedFileSync() { SetFileSyncForTesting(nullptr); }
  ScopedFileSync(const ScopedFileSync&) = delete;
  ScopedFileSync& operator=(const ScopedFileSync&) = delete;
};

TEST_F(ConnectorTest, NewFileIsFlushedBeforeItReplacesTheOldOne) {
  const std::string data = randomBytes(100 * 1024, 3);
  writeFile(P("src"), data);
  writeFile(P("old"), "previous contents");
  {
    syncRecord = {P("old"), {}, {}};
    ScopedFileSync counting(countingSync);
    ASSERT_TRUE(CopyFile(P("src"), P("old")));
  }
  // One flush of the whole new file, while the old one was still in place.
  EXPECT_EQ(syncRecord.flushedSizes, std::vector<off_t>{static_cast<off_t>(data.size())});
  EXPECT_EQ(syncRecord.seenThere, std::vector<std::string>{"previous contents"});
  EXPECT_EQ(readFile(P("old")), data);

  // A flush that fails stops the copy before the rename: the old file stays, nothing is left.
  writeFile(P("old"), "previous contents");
  ScopedFileSync failing(failingSync);
  auto copied = CopyFile(P("src"), P("old"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().text, "sync " + P("old") + ": input/output error");
  EXPECT_EQ(readFile(P("old")), "previous contents");
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"src", "old"}));
}

// Runs fn in a child process that sees no /proc, so copies must use named temporary files.
// Returns the child's complaints, or nullopt when this system cannot hide /proc.
template <class Fn>
std::optional<std::string> withoutProc(Fn fn) {
  int pipeFds[2];
  if (::pipe(pipeFds) < 0) return std::nullopt;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (::unshare(CLONE_NEWNS) < 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
        ::mount("none", "/proc", "tmpfs", 0, nullptr) < 0) {
      ::_exit(2);
    }
    WriteAll(pipeFds[1], fn());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string complaints;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) complaints.append(buf, n);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 2) return std::nullopt;
  return complaints;
}

TEST_F(ConnectorTest, NamedTemporaryFilesAreRenamedOrRemoved) {
  const std::string data = randomBytes(256 * 1024, 3);
  writeFile(P("src"), data);
  writeFile(P("old"), "previous contents");
  ::chmod(P("old").c_str(), 0604);

  auto complaints = withoutProc([&] {
    std::string out;
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 64 * 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    if (CopyFile(P("src"), P("old"))) out += "copy past the write limit succeeded\n";
    ::setrlimit(RLIMIT_FSIZE, &saved);
    if (entriesOf(root_) != std::set<std::string>{"src", "old"}) out += "temporary file left\n";
    if (readFile(P("old")) != "previous contents") out += "old destination changed\n";
    if (auto st = CopyFile(P("src"), P("old")); !st) out += st.error().text + "\n";
    if (auto st = CopyFile(P("src"), P("new")); !st) out += st.error().text + "\n";
    return out;
  });
  if (!complaints) GTEST_SKIP() << "cannot hide /proc here";
  EXPECT_EQ(*complaints, "");
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"src", "old", "new"}));
  EXPECT_EQ(readFile(P("old")), data);
  EXPECT_EQ(modeOf(P("old")), S_IFREG | 0604);
  EXPECT_EQ(readFile(P("new")), data);
  EXPECT_EQ(modeOf(P("new")), S_IFREG | 0644);
}

// Files under /proc report size zero, which the kernel copy takes for an empty file.
TEST_F(ConnectorTest, CopiesFilesWhoseSizeReadsAsZero) {
  const std::string want = readFile("/proc/self/cmdline");
  ASSERT_FALSE(want.empty());
  ASSERT_TRUE(CopyFile("/proc/self/cmdline", P("cmdline")));
  EXPECT_EQ(readFile(P("cmdline")), want);
}

TEST_F(ConnectorTest, RemoveFileRemovesTreesAndLinksButNotLinkTargets) {
  const std::string kFolderLine =
      "This is a directory, this is just a standard log, no action is required\n";
  ASSERT_TRUE(fs::create_directories(P("tree/a/b")));
  writeFile(P("tree/a/b/f"), "x");
  ASSERT_TRUE(fs::create_directories(P("kept/inner")));
  writeFile(P("kept/inner/f"), "x");
  ASSERT_EQ(::symlink(P("kept").c_str(), P("tree/a/link-out").c_str()), 0);
  ASSERT_EQ(::symlink(P("kept").c_str(), P("dirlink").c_str()), 0);
  writeFile(P("file"), "x");

  struct Case {
    std::string path;
    std::string out;
  } cases[] = {
      {P("tree"), kFolderLine},
      {P("dirlink"), kFolderLine},
      {P("file"), ""},
  };
  for (const auto& c : cases) {
    Status st;
    EXPECT_EQ(CaptureStdout([&] { st = RemoveFile(c.path); }), c.out) << c.path;
    EXPECT_TRUE(st) << c.path;
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.path))) << c.path;
  }
  EXPECT_EQ(readFile(P("kept/inner/f")), "x");
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"kept"}));
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(ConnectorTest, RemoveFileErrors) {
  Status missing;
  EXPECT_EQ(CaptureStdout([&] { missing = RemoveFile(P("missing")); }), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "stat " + P("missing") + ": no such file or directory");

  // An immutable file cannot be removed even by root; not every file system offers the flag.
  ASSERT_TRUE(fs::create_directories(P("locked")));
  writeFile(P("locked/f"), "x");
  int fd = ::open(P("locked/f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                   (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!immutable) {
    ::close(fd);
    GTEST_SKIP() << "immutable flag not available here";
  }
  Status locked;
  std::string out = CaptureStdout([&] { locked = RemoveFile(P("locked")); });
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  EXPECT_EQ(out, "This is a directory, this is just a standard log, no action is required\n");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text, "Couldnt delete regular file: " + P("locked"));
}

TEST_F(ConnectorTest, RenameFileReplacesFilesButNeverFolders) {
  const std::string kErr = "There was a problem while renaming a regular file";
  writeFile(P("a"), "a");
  writeFile(P("b"), "b");
  ASSERT_TRUE(fs::create_directories(P("dir/sub")));
  writeFile(P("dir/sub/f"), "f");
  ASSERT_TRUE(fs::create_directories(P("empty")));

  EXPECT_TRUE(RenameFile(P("a"), P("b")));
  EXPECT_EQ(readFile(P("b")), "a");
  EXPECT_TRUE(RenameFile(P("dir"), P("moved")));
  EXPECT_EQ(readFile(P("moved/sub/f")), "f");

  struct Case {
    std::string from, to;
  } failing[] = {
      {P("b"), P("empty")},   {P("moved"), P("empty")}, {P("empty"), P("empty")},
      {P("missing"), P("c")}, {P("b"), P("nowhere/c")},
  };
  for (const auto& c : failing) {
    auto st = RenameFile(c.from, c.to);
    ASSERT_FALSE(st) << c.from << " -> " << c.to;
    EXPECT_EQ(st.error().text, kErr);
  }
  EXPECT_EQ(entriesOf(root_), (std::set<std::string>{"b", "moved", "empty"}));
  EXPECT_TRUE(fs::is_empty(P("empty")));
}

TEST_F(ConnectorTest, MkdirAppliesModeBitsAndUmask) {
  struct Case {
    const char* name;
    mode_t perms;
    mode_t mask;
    mode_t want;
  } cases[] = {
      {"plain", S_IFDIR | 0755, 022, 0755},
      {"masked", 0777, 027, 0750},
      {"sticky", S_IFDIR | S_ISVTX | 0777, 022, S_ISVTX | 0755},
      // Linux drops setuid and setgid from a mkdir request.
      {"setid", S_ISUID | S_ISGID | 0700, 022, 0700},
  };
  for (const auto& c : cases) {
    ::umask(c.mask);
    ASSERT_TRUE(Mkdir(P(c.name), c.perms)) << c.name;
    EXPECT_EQ(modeOf(P(c.name)), S_IFDIR | c.want)
        << c.name << " got " << std::oct << modeOf(P(c.name));
  }
}

TEST_F(ConnectorTest, MkdirErrorsCarryPathAndReason) {
  ASSERT_TRUE(Mkdir(P("sub"), 0755));
  auto exists = Mkdir(P("sub"), 0755);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text, "mkdir " + P("sub") + ": file exists");
  auto orphan = Mkdir(P("none/sub"), 0755);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text, "mkdir " + P("none/sub") + ": no such file or directory");
}

}  // namespace
}  // namespace vorn
