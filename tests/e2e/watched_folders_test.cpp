// Where the watched folders lie, through the built binary: configurations that start-up refuses
// because copies would share places in the mirror or feed the watched folders (and the nestings
// that go on working), a watched folder that is a link to a folder, and trees deeper than the
// kernel's limit on one path.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "process.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// <tmp>/data/in (and others) watched, mirror <tmp>/mirror.
class WatchedFoldersTest : public WatchRunFixture {
 protected:
  void TearDown() override {
    if (proc) proc->Kill();
  }

  struct Setup {
    std::string workDir, dstPath;
    std::vector<std::string> folders;
    std::string topKeys{};    // more top-level keys, each with its leading comma
    std::string cloudKeys{};  // more keys of the cloud section, each with its leading comma
  };
  void configure(const Setup& s) {
    std::string maps;
    for (const auto& f : s.folders)
      maps += std::string(maps.empty() ? "" : ", ") + R"({"folder": ")" + f + R"("})";
    WriteFile(dir.path() / "config.json",
              R"({"workDir": ")" + s.workDir + R"(", "dstPath": ")" + s.dstPath + "\"" + s.topKeys +
                  R"(, "vornCloud": {"bucketMappings": [)" + maps + "]" + s.cloudKeys + "}}");
  }
  std::string P(const std::string& rel) const { return (dir.path() / rel).string(); }

  // Drops probe files into folder until one is reported, then one more: from then on every
  // change is seen, and the probe's own events are behind.
  void waitUntilWatching(const std::string& folder) {
    bool seen = WaitFor(
        [&] {
          writeIn(folder, "probe", std::to_string(++probes));
          return WaitFor([&] { return logHas("File Event Detected: " + folder + "/probe"); },
                         700ms);
        },
        30s);
    ASSERT_TRUE(seen) << tail();
    settle(folder);
  }
  // A file made now is handled after every change made before it.
  void settle(const std::string& folder) {
    const std::string name = "settled" + std::to_string(++settles);
    writeIn(folder, name, "s");
    ASSERT_TRUE(waitLog("File Event Detected: " + folder + "/" + name)) << tail();
  }
  std::string tail() const {
    const std::string err = proc ? proc->Err() : "";
    return err.size() > 3000 ? "..." + err.substr(err.size() - 3000) : err;
  }

  // Opens the folder at an absolute path of any length, one name at a time.
  static int openFolder(const std::string& path) {
    int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const auto& part : fs::path(path).relative_path()) {
      const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      if (next < 0) return -1;
      fd = next;
    }
    return fd;
  }
  // Writes a file in place in one step (beside it, then renamed), in a folder of any depth.
  static void writeIn(const std::string& folder, const std::string& name,
                      const std::string& content) {
    const int fd = openFolder(folder);
    ASSERT_GE(fd, 0) << folder;
    const std::string staged = "." + name + ".part~";
    const int f = ::openat(fd, staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(f);
    ASSERT_EQ(::renameat(fd, staged.c_str(), fd, name.c_str()), 0);
    ::close(fd);
  }
  // Makes levels folders one in the other beneath top, each name nameLen bytes; returns the
  // deepest.
  static std::string makeDeepTree(const std::string& top, int levels, size_t nameLen) {
    std::string path = top;
    int fd = openFolder(top);
    for (int i = 0; i < levels && fd >= 0; ++i) {
      std::string name = "d" + std::to_string(i) + "-";
      name.resize(nameLen, 'x');
      EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      fd = next;
      path += "/" + name;
    }
    if (fd >= 0) ::close(fd);
    return path;
  }
  // Removes what lies in the folder open at fd, at any depth (std::filesystem gives up on paths
  // past the kernel's limit).
  static void empty(int fd) {
    DIR* d = ::fdopendir(::dup(fd));
    if (d == nullptr) return;
    std::vector<std::pair<std::string, bool>> names;
    while (dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n, e->d_type == DT_DIR);
    }
    ::closedir(d);
    for (const auto& [n, isDir] : names) {
      if (isDir) {
        const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) {
          empty(sub);
          ::close(sub);
        }
      }
      ::unlinkat(fd, n.c_str(), isDir ? AT_REMOVEDIR : 0);
    }
  }

  int probes = 0, settles = 0;
};

// A configuration whose copies would share places in the mirror, or whose mirror or state folder
// lies in a watched folder, is refused at start like any configuration error, and -check-path
// says why with status 3; before, the second folder's removals deleted the first one's copies,
// and a mirror inside its source copied itself ever deeper.
TEST_F(WatchedFoldersTest, ConfigurationsWhoseFoldersCollideOrFeedThemselvesAreRefused) {
  const std::string data = P("data"), in = P("data/in"), in2 = P("data/in2"), other = P("other");
  const std::string mirrorDir = mirror.string();
  fs::create_directories(in2);
  fs::create_directories(other);
  fs::create_directories(P("data/in/copies"));
  // Durable mode with a storage service that does not answer keeps uploads pending: no mirror.
  const std::string down = R"(, "baseUrl": "http://127.0.0.1:1")";
  struct Case {
    const char* name;
    Setup setup;
    std::string want;
  } cases[] = {
      {"a folder whose place holds another's",
       {in, mirrorDir, {in, in2}},
       "the watched folders " + in + " and " + in2 + " collide in the mirror: with \"workDir\" \"" +
           in + "\", " + in2 + "/x and " + in + "/2/x would both be mirrored to " + mirrorDir +
           "/2/x; choose a \"workDir\" that gives each folder a place of its own"},
      {"a folder beyond workDir beside workDir itself",
       {in, mirrorDir, {in, other}},
       "the watched folders " + in + " and " + other +
           " collide in the mirror: with \"workDir\" \"" + in + "\", " + other + "/x and " + in +
           other + "/x would both be mirrored to " + mirrorDir + other +
           "/x; choose a \"workDir\" that gives each folder a place of its own"},
      {"workDir inside a watched folder",
       {in, mirrorDir, {data}},
       "\"workDir\" \"" + in + "\" lies inside the watched folder " + data +
           ": the mirror would cut it from some of that folder's paths and not from others (" +
           data + "/x and " + in + data + "/x would both be mirrored to " + mirrorDir + data +
           "/x); set \"workDir\" to that folder or a folder above it"},
      {"dstPath in a watched folder",
       {data, P("data/in/copies"), {in}},
       "\"dstPath\" " + P("data/in/copies") + " lies in the watched folder " + in +
           ": the mirror would copy its own copies into itself ever deeper; choose a destination "
           "outside the watched folders, or exclude it"},
      {"dstPath above a watched folder, workDir mapping the folder onto itself",
       {data, data, {in}},
       "the watched folder " + in + " would be mirrored to " + in +
           ", which lies in the watched folder " + in +
           ": the mirror would copy its own copies ever deeper; choose a \"dstPath\" or "
           "\"workDir\" that keeps the copies out of the watched folders"},
      {"stateDir in a watched folder",
       {data, mirrorDir, {in}, R"(, "stateDir": ")" + in + "/.state\""},
       "\"stateDir\" " + in + "/.state lies in the watched folder " + in +
           ": the service's own writes to it would be changes to deliver, for ever; choose a "
           "folder outside the watched folders, or exclude it"},
      {"stateDir in a watched folder, uploads kept pending",
       {data, "", {in}, R"(, "stateDir": ")" + in + "/.state\"", down},
       "\"stateDir\" " + in + "/.state lies in the watched folder " + in +
           ": the service's own writes to it would be changes to deliver, for ever; choose a "
           "folder outside the watched folders, or exclude it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.setup);
    auto r = RunBinary({"-d"}, dir.str());
    EXPECT_EQ(r.status, 1);
    auto lines = StripLogPrefix(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.want);
    for (const auto& l : lines) EXPECT_FALSE(l.starts_with("Starting to watch folders:")) << l;
    EXPECT_FALSE(fs::exists(in + "/.state")) << "refused before the state folder is made";
    auto check = RunBinary({"-check-path", in + "/a.txt"}, dir.str());
    EXPECT_EQ(check.status, 3);
    EXPECT_EQ(check.out, "");
    EXPECT_EQ(check.err, c.want + "\n");
  }
}

// What does not collide keeps working: a folder given twice, nested folders whose places nest
// alike (the usual nested mapping), a mirror inside a watched folder that is excluded there, and
// colliding places when nothing is mirrored.
TEST_F(WatchedFoldersTest, FoldersThatDoNotCollideStillWork) {
  const std::string data = P("data"), in = P("data/in"), in2 = P("data/in2");
  fs::create_directories(in2);
  fs::create_directories(P("data/in/.copies/in"));
  const std::string pending = R"(, "stateDir": ")" + P("state") + "\"";
  const std::string down = R"(, "baseUrl": "http://127.0.0.1:1")";
  struct Case {
    const char* name;
    Setup setup;
    std::string copy;  // where in/a.txt is mirrored; empty: uploads, nothing is mirrored
  } cases[] = {
      {"the same folder twice", {data, mirror.string(), {in, in}}, mirror / "in" / "a.txt"},
      {"nested folders, nested alike in the mirror",
       {data, mirror.string(), {data, in}},
       mirror / "in" / "a.txt"},
      {"dstPath excluded in the watched folder",
       {data, P("data/in/.copies"), {in}, R"(, "exclude": [".copies/"])"},
       P("data/in/.copies/in/a.txt")},
      {"colliding places without a mirror", {in, mirror.string(), {in, in2}, pending, down}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.setup);
    auto check = RunBinary({"-check-path", in + "/a.txt"}, dir.str());
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, in + "/a.txt: synced (watched folder " + in + ")\n");
    launch();
    waitUntilWatching(in);
    drop(fs::path(in) / "a.txt", c.name);
    if (c.copy.empty()) {
      EXPECT_TRUE(waitLog("File Event Detected: " + in + "/a.txt")) << tail();
    } else {
      EXPECT_TRUE(WaitFor([&] { return fs::exists(c.copy) && ReadFile(c.copy) == c.name; }))
          << tail();
    }
    EXPECT_EQ(logCount("File Event Detected: " + in + "/a.txt"), 1u) << "reported once";
    EXPECT_EQ(proc->Wait(0s), -1) << tail();
    proc->Kill();
    fs::remove_all(P("state"));
  }
}

// A watched folder that is itself a link to a folder is followed at start (and said so); events
// and copies keep the configured name, and no link beneath it is followed. Before, it was
// watched as that single entry: nothing in it was synced, while -check-path said it was.
TEST_F(WatchedFoldersTest, AWatchedFolderThatIsALinkIsFollowed) {
  const std::string in = P("data/in"), disk = P("disk"), outside = P("outside");
  struct Case {
    const char* name;
    const char* mode;
    bool durable;
  } cases[] = {{"auto", "auto", false}, {"poll", "poll", false}, {"durable", "auto", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& d : {in, disk, outside, P("state")}) fs::remove_all(d);
    fs::remove_all(mirror / "in");
    fs::create_directories(mirror / "in");
    fs::create_directories(disk);
    fs::create_directories(outside);
    fs::create_directory_symlink("../disk", in);
    fs::create_directory_symlink(outside, fs::path(disk) / "out");
    std::string top = R"(, "watchMode": ")" + std::string(c.mode) + "\"";
    if (c.durable) top += R"(, "stateDir": ")" + P("state") + "\"";
    configure({P("data"), mirror.string(), {in}, top});
    NotifySocket notify((dir.path() / "notify.sock").string());
    launch({notify.Env()});
    ASSERT_TRUE(waitLog("Watching " + in + " (a link to " + disk + ")")) << tail();
    waitUntilWatching(in);
    drop(fs::path(disk) / "a.txt", "through the link");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(mirror / "in" / "a.txt"); })) << tail();
    EXPECT_EQ(ReadFile(mirror / "in" / "a.txt"), "through the link");
    EXPECT_TRUE(logHas("File Event Detected: " + in + "/a.txt"));
    WriteFile(fs::path(outside) / "b.txt", "beyond a link beneath");
    settle(in);
    for (const auto& l : lines()) EXPECT_EQ(l.find("b.txt"), std::string::npos) << l;

    auto check = RunBinary({"-check-path", in + "/a.txt"}, dir.str());
    EXPECT_EQ(check.status, 0);
    EXPECT_EQ(check.out,
              in + "/a.txt: synced (watched folder " + in + ", a link to " + disk + ")\n");
    if (c.durable) {
      // A restart finds the link's folder as it saved it, and a removal then is delivered, not
      // held as a folder on another device.
      ::kill(proc->Pid(), SIGTERM);
      ASSERT_EQ(proc->Wait(30s), 0) << tail();
      notify.Clear();
      launch({notify.Env()});
      ASSERT_TRUE(WaitFor([&] { return notify.Has("READY=1"); }, 30s)) << tail();
      fs::remove(fs::path(disk) / "a.txt");
      ASSERT_TRUE(WaitFor([&] { return !fs::exists(mirror / "in" / "a.txt"); })) << tail();
      for (const auto& l : lines()) {
        EXPECT_FALSE(l.starts_with("Resume:")) << l;
        EXPECT_EQ(l.find("held"), std::string::npos) << l;
      }
    }
    EXPECT_EQ(proc->Wait(0s), -1) << tail();
    proc->Kill();
  }
}

// A watched folder that is a link to nothing, or to a file, ends the start as a missing folder
// does, and -check-path says the path is not synced.
TEST_F(WatchedFoldersTest, AWatchedLinkThatLeadsToNoFolderEndsTheStart) {
  const std::string in = P("data/in");
  WriteFile(dir.path() / "file", "f");
  struct Case {
    const char* name;
    std::string target, want, check;
  } cases[] = {
      {"dangling", P("gone"),
       "stat " + in + ": no such file or directory (the watched folder is a link to " + P("gone") +
           ")",
       "does not exist"},
      {"to a file", P("file"),
       "the watched folder " + in + " is a link to " + P("file") + ", which is not a folder",
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(in);
    fs::create_symlink(c.target, in);
    configure({P("data"), mirror.string(), {in}});
    auto r = RunBinary({"-d"}, dir.str());
    EXPECT_EQ(r.status, 1);
    auto all = StripLogPrefix(r.err);
    ASSERT_GE(all.size(), 2u) << r.err;
    EXPECT_EQ(all[all.size() - 2], "Starting to watch folders: [" + in + "]");
    EXPECT_EQ(all.back(), c.want);
    auto check = RunBinary({"-check-path", in + "/a.txt"}, dir.str());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, in + "/a.txt: not synced: the watched folder " + in + " is a link to " +
                             c.target + ", which " + c.check + "\n");
  }
}

// Paths past the kernel's limit of 4096 bytes (a deep tree of long names, or of very many
// levels) are listed and watched a stretch at a time: files made at depth are reported in both
// watch modes, where before such a tree ended the run ("file name too long") at start or at the
// first round that listed it.
TEST_F(WatchedFoldersTest, TreesDeeperThanThePathLimitAreWatched) {
  const std::string in = P("data/in");
  struct Case {
    const char* name;
    const char* mode;
    int levels;
    size_t nameLen;
    bool watchDeepest;  // the watched folder itself lies past the limit
  } cases[] = {
      {"long names, auto", "auto", 24, 200, false},
      {"long names, poll", "poll", 24, 200, false},
      {"many levels, auto", "auto", 110, 40, false},
      {"many levels, poll", "poll", 110, 40, false},
      {"the watched folder itself, auto", "auto", 24, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = openFolder(in);
    ASSERT_GE(fd, 0);
    empty(fd);
    ::close(fd);
    const std::string deepest = makeDeepTree(in, c.levels, c.nameLen);
    ASSERT_GT(deepest.size(), size_t{PATH_MAX});
    const std::string watched = c.watchDeepest ? deepest : in;
    configure({P("data"),
               mirror.string(),
               {watched},
               R"(, "watchMode": ")" + std::string(c.mode) + "\""});
    launch();
    waitUntilWatching(watched);
    writeIn(deepest, "deep.txt", "at depth");
    EXPECT_TRUE(waitLog("File Event Detected: " + deepest + "/deep.txt")) << tail();
    settle(watched);
    // In auto mode the deep folders have watches of their own, not a listing every round.
    for (const auto& l : lines()) EXPECT_FALSE(l.starts_with("Warning: inotify_add_watch")) << l;
    EXPECT_EQ(proc->Wait(0s), -1) << "the service must keep running: " << tail();
    proc->Kill();
  }
  const int fd = openFolder(in);
  ASSERT_GE(fd, 0);
  empty(fd);
  ::close(fd);
}

}  // namespace
}  // namespace vorn::testing
