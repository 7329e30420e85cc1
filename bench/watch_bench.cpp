// Watching a large tree, each figure beside its target and beside `find` listing the same
// metadata in the same run. Prints one JSON line per figure, in four groups:
//
//   listing  the polling round next to `find`, with none or 1,000 changed or removed files, one
//            worker, and the memory the reference listing holds
//   exclude  the same tree with half of it excluded ("/t[01]*/") beside the whole tree
//   modes    the watcher in "poll" and in "auto", each in a process of its own started from this
//            program: its CPU share while nothing changes (over --idle seconds in "auto", 61 by
//            default: the window must hold at least one full safety listing, and the figure
//            says in how many 100-ms ticks it worked hard), the latency of a new file (median and
//            max of 10, and in "auto" of files made while a round reads a slice of the safety
//            listing, which the served watcher announces), its peak resident memory (VmHWM) per
//            entry, and the kernel memory its watches pin
//   service  the built service itself (mirror setup, "auto"): the time from its start to
//            READY=1, the same in durable mode resuming from its saved listing, and its total
//            CPU while 10 files a second change in durable mode (over --changes seconds, 60 by
//            default, which holds its periodic saves and a safety listing)
//
//   watch_bench [--tree PATH] [--entries N] [--only GROUP,...] [--runs N] [--idle SECONDS]
//               [--changes SECONDS] [--listing-samples N] [--clean] [--exclude]
//
// Without --tree or --entries it uses 202,041 entries (40 x 50 folders of 100 files) at
// /tmp/vorn-watch-bench-tree. --entries N makes a tree of about N entries: 100 files a folder in
// T top folders of S folders each (T about the square root of N / 101), so 1000000 gives
// 100 x 100 folders of 100 files, 1,010,101 entries. It goes to /tmp/vorn-1m-tree, or to
// --tree PATH, and is reused when a finished tree of the same shape is there. Either tree is
// built once and kept (removing a million files takes minutes); --clean removes it at the end.
// --tree PATH alone measures any tree: the files the bench makes go to folders of it that this
// user can write in, and are removed again. --exclude is --only exclude. The listing figures set
// new times on 1,000 files of the tree. With a million entries all groups take some 20 minutes
// on a 2-core machine; --only picks groups, e.g. --only modes,service (--only none makes the
// tree and prints its entries and `find`).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench_tree.h"
#include "process.h"
#include "service/watch_run.h"
#include "watch/exclude_set.h"
#include "watch/name_filter.h"
#include "watch/tree_watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using vorn::testing::BenchTreeShape;
using vorn::testing::SpawnTied;

// The default tree: 40 x 50 = 2,000 folders of 100 files.
constexpr BenchTreeShape kDefaultShape{40, 50, 100};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "watch_bench: %s\n", message.c_str());
  std::exit(1);
}

// Removes everything beneath the open folder dirFd (owned) by names relative to it.
void removeBeneath(int dirFd) {
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) return;
  while (struct dirent* e = ::readdir(dir)) {
    const char* name = e->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    if (e->d_type == DT_DIR) {
      int sub = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) removeBeneath(sub);
      ::unlinkat(dirFd, name, AT_REMOVEDIR);
    } else {
      ::unlinkat(dirFd, name, 0);
    }
  }
  ::closedir(dir);
}

void removeTree(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) removeBeneath(fd);
  std::error_code ec;
  fs::remove_all(root, ec);  // whatever a non-folder entry type left behind
}

// Builds the tree at root unless a finished one of that shape is there; the marker beside it
// (outside the tree: not a watched entry) says which shape was finished.
void ensureTree(const std::string& root, const BenchTreeShape& shape) {
  const std::string marker = root + ".complete";
  const std::string want = std::to_string(shape.top) + "x" + std::to_string(shape.sub) + "x" +
                           std::to_string(shape.files) + " " + std::to_string(shape.Entries());
  std::string have;
  std::getline(std::ifstream(marker), have);
  // Earlier benches marked their finished default tree with "built".
  const bool legacy = have == "built" && shape.Entries() == kDefaultShape.Entries() &&
                      shape.top == kDefaultShape.top;
  if (have == want || legacy) return;
  const auto start = Clock::now();
  fs::remove(marker);
  removeTree(root);
  std::string error;
  if (!vorn::testing::BuildBenchTree(root, shape, error)) die(error);
  std::ofstream(marker) << want << "\n";
  std::fprintf(stderr, "built %s (%zu x %zu folders of %zu files, %zu entries) in %.0f s\n",
               root.c_str(), shape.top, shape.sub, shape.files, shape.Entries(),
               std::chrono::duration<double>(Clock::now() - start).count());
}

double least(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// The fastest run too: on a shared machine it says more about the cost than the median.
std::string withMin(const std::string& runsText, const std::vector<double>& v) {
  return runsText + ",\"min\":" + std::to_string(least(v));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Median of a[i] / b[i]: runs i of both were taken back to back, so a burst of load from
// elsewhere on the machine weighs on both sides of each ratio alike.
double pairedRatio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return median(r);
}

double timeFind(const std::string& root) {
  auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("find", "find", root.c_str(), "-printf", "%i %m %T@ %s\\n", (char*)nullptr);
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("find failed");
  return ms(Clock::now() - start);
}

size_t delivered = 0;

double timeRound(vorn::TreeWatcher& w) {
  auto start = Clock::now();
  auto st = w.Round([](const vorn::FileEvent&) {
    ++delivered;
    return true;
  });
  double t = ms(Clock::now() - start);
  if (!st) die("round failed: " + st.error().text);
  return t;
}

void configure(vorn::TreeWatcher& w) {
  using vorn::EventOp;
  w.SetMaxEvents(10);
  w.SetOpFilter({EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create, EventOp::Write});
  w.AddNameFilter(vorn::WatchedName);
}

void line(const char* name, double value, const char* unit, const std::string& extra = "") {
  std::printf("{\"figure\":\"%s\",\"value\":%.3f,\"unit\":\"%s\"%s}\n", name, value, unit,
              extra.c_str());
  std::fflush(stdout);
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// What every group shares: the tree, its entries, the folders the bench may write in, and
// `find` of the tree measured in this run.
struct Bench {
  const char* self = nullptr;
  std::string tree;
  size_t entries = 0;
  std::vector<std::string> writable;  // nearest the root first
  int runs = 9;
  std::vector<double> finds;

  // A folder of its own for each of n files, as far as the tree has them.
  const std::string& folderFor(size_t i) const { return writable[i % writable.size()]; }
  double findMs() {
    if (finds.empty()) {
      timeFind(tree);  // warm the caches as a round would find them
      for (int i = 0; i < std::min(runs, 3); ++i) finds.push_back(timeFind(tree));
    }
    return median(finds);
  }
};

// Creates an empty file at path, or ends the run saying why: a file that was never made gives
// no event to wait for. kill: a process to end first.
void makeFile(const std::string& path, pid_t kill = -1) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  const std::string why = std::strerror(errno);
  if (kill > 0) {
    ::kill(kill, SIGKILL);
    ::waitpid(kill, nullptr, 0);
  }
  die("cannot create " + path + ": " + why);
}

// ---- Processes ----

// User and system CPU time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (text.empty()) return 0;
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The peak resident memory of a running process (VmHWM), in bytes; 0 when unknown.
double peakResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with("VmHWM:")) return std::stod(l.substr(6)) * 1024.0;
  }
  return 0;
}

// Inotify watches the process holds, as the kernel lists them.
size_t kernelWatches(pid_t pid) {
  size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) n += l.starts_with("inotify wd:");
  }
  return n;
}

// Samples a process's CPU time every 100 ms: a busy tick (more than a quarter of a core) is a
// listing at work, since the idle process spends next to nothing.
class CpuWatch {
 public:
  explicit CpuWatch(pid_t pid) : pid(pid), last(cpuSeconds(pid)) {}
  // Sleeps one tick; true when the process worked hard in it.
  bool tick() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double now = cpuSeconds(pid);
    const bool busy = now - last >= 0.025;
    last = now;
    busyTicks += busy;
    return busy;
  }
  size_t busyTicks = 0;

 private:
  pid_t pid;
  double last;
};

// ---- The watcher in each mode, in a process of its own ----

// The service's watcher in one mode: writes the path of every created entry to standard output,
// one per line, until it is killed.
int serve(const std::string& mode, const std::string& tree) {
  vorn::TreeWatcher w;
  configure(w);
  w.SetWatchMode(mode == "poll" ? vorn::WatchMode::kPoll : vorn::WatchMode::kAuto);
  if (auto st = w.AddRecursive(tree); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  // A round that reads this many names from disk lists far more than a notified folder or two:
  // a slice of the safety listing (or everything). "listing" goes out while it still runs, so
  // that a file made on it is made during the listing, however short the listing is.
  constexpr int kListingNames = 2000;
  std::atomic<int> namesRead = 0;
  w.AddNameFilter([&](std::string_view) {
    if (++namesRead == kListingNames) (void)!::write(1, "listing\n", 8);
    return true;
  });
  struct NamesPerRound : vorn::RoundListener {
    explicit NamesPerRound(std::atomic<int>& names) : namesRead(names) {}
    void Heartbeat(vorn::TreeWatcher&, bool roundEnded) override {
      if (roundEnded) namesRead = 0;
    }
    std::atomic<int>& namesRead;
  } listener(namesRead);
  w.SetListener(&listener);
  namesRead = 0;                    // the names the start-up listing read
  (void)!::write(1, "ready\n", 6);  // entries that exist now give no event
  std::thread poller([&] { (void)w.Start(std::chrono::milliseconds(500)); });
  for (;;) {
    vorn::WatchItem item = w.Next();
    auto* e = std::get_if<vorn::FileEvent>(&item);
    if (!e) {
      std::fprintf(stderr, "watcher ended\n");
      std::_Exit(1);
    }
    if (e->Op == vorn::EventOp::Create) {
      std::string out = e->Path + "\n";
      (void)!::write(1, out.data(), out.size());
    }
  }
}

struct Served {
  pid_t pid = -1;
  int events = -1;  // read end of its standard output
  std::string buffered;
};

// The served watcher dies with this program, so an interrupted run leaves no listing behind.
Served startServing(const char* self, const std::string& mode, const std::string& tree) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) die("pipe failed");
  Served s;
  s.pid = SpawnTied({"/proc/self/exe", "--serve", mode, tree}, fds[1]);
  (void)self;
  ::close(fds[1]);
  if (s.pid < 0) die("cannot start the watcher");
  s.events = fds[0];
  return s;
}

// Waits until the served watcher writes the line path (a created entry); false after the timeout.
bool awaitCreate(Served& s, const std::string& path, std::chrono::seconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    size_t nl;
    while ((nl = s.buffered.find('\n')) != std::string::npos) {
      std::string line = s.buffered.substr(0, nl);
      s.buffered.erase(0, nl + 1);
      if (line == path) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd pfd = {s.events, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(s.events, buf, sizeof buf);
    if (n <= 0) return false;
    s.buffered.append(buf, static_cast<size_t>(n));
  }
}

struct ModeFigures {
  double idleCpu = 0, latencyMedian = 0, latencyMax = 0, peakRssPerEntry = 0;
  size_t watches = 0, idleBusyTicks = 0;
  std::vector<double> duringListing;  // latencies of files made while a full listing ran
};

ModeFigures measureMode(Bench& b, const std::string& mode, int idleSeconds, int listingSamples,
                        int listingWaitSeconds) {
  ModeFigures f;
  std::vector<std::string> made;
  auto pathIn = [&](size_t folder, const std::string& name) {
    return b.folderFor(folder) + "/" + name;
  };
  auto latencyFile = [&](int i) {
    return pathIn(static_cast<size_t>(i) + 1, "latency-" + mode + "-" + std::to_string(i) + ".dat");
  };
  auto listingFile = [&](int i) {
    return pathIn(static_cast<size_t>(i) + 11, "listing-" + std::to_string(i) + ".dat");
  };
  auto fileIn = [&](std::string path) {
    made.push_back(std::move(path));
    return made.back();
  };
  // What an interrupted run left goes before the watcher's first listing: a file it listed
  // and that is made again later gives a write, not the creation waited for.
  ::unlink(pathIn(0, "probe-" + mode + ".dat").c_str());
  for (int i = 0; i < 10; ++i) ::unlink(latencyFile(i).c_str());
  for (int i = 0; i < listingSamples; ++i) ::unlink(listingFile(i).c_str());
  // A round lists a million entries in seconds; starting takes a listing or two.
  const auto slow = std::chrono::seconds(std::max<size_t>(120, b.entries / 5000));
  const std::string probe = fileIn(pathIn(0, "probe-" + mode + ".dat"));
  Served s = startServing(b.self, mode, b.tree);
  if (!awaitCreate(s, "ready", slow)) die(mode + ": the watcher did not start");
  // Reported once the first round is behind.
  makeFile(probe, s.pid);
  if (!awaitCreate(s, probe, slow)) die(mode + ": the watcher never reported " + probe);
  CpuWatch watch(s.pid);
  const double cpu0 = cpuSeconds(s.pid);
  const auto t0 = Clock::now();
  while (Clock::now() - t0 < std::chrono::seconds(idleSeconds)) watch.tick();
  f.idleCpu = (cpuSeconds(s.pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  f.idleBusyTicks = watch.busyTicks;
  f.watches = kernelWatches(s.pid);

  auto latency = [&](const std::string& path) {
    auto start = Clock::now();
    makeFile(path, s.pid);
    if (!awaitCreate(s, path, std::chrono::seconds(60)))
      die(mode + ": " + path + " never reported");
    return ms(Clock::now() - start);
  };
  // A file created at a random moment, in a folder of its own each time.
  std::vector<double> latencies;
  std::srand(7);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
    latencies.push_back(latency(fileIn(latencyFile(i))));
  }
  f.latencyMedian = median(latencies);
  f.latencyMax = *std::max_element(latencies.begin(), latencies.end());

  // In "auto" the served watcher says "listing" while a round reads a slice of its safety
  // listing: a file made then shows whether the listing holds up the notified folders.
  if (mode == "auto") {
    const auto until = Clock::now() + std::chrono::seconds(listingWaitSeconds);
    for (int i = 0;
         static_cast<int>(f.duringListing.size()) < listingSamples && Clock::now() < until;) {
      // A "listing" read now is one of a listing that may be over: wait for a fresh one.
      s.buffered.clear();
      char drop[4096];
      for (struct pollfd pfd = {s.events, POLLIN, 0};
           ::poll(&pfd, 1, 0) > 0 && ::read(s.events, drop, sizeof drop) > 0;) {
      }
      const auto left = std::chrono::duration_cast<std::chrono::seconds>(until - Clock::now());
      if (left.count() <= 0 || !awaitCreate(s, "listing", left)) break;
      f.duringListing.push_back(latency(fileIn(listingFile(i))));
      ++i;
    }
  }

  f.peakRssPerEntry = peakResidentBytes(s.pid) / static_cast<double>(b.entries);
  ::kill(s.pid, SIGKILL);
  int status;
  ::waitpid(s.pid, &status, 0);
  ::close(s.events);
  // Removed only after the watcher is gone: no later round sees them.
  for (const auto& path : made) ::unlink(path.c_str());
  return f;
}

void compareModes(Bench& b, int idleSeconds, int listingSamples, int listingWaitSeconds) {
  const int pollIdle = std::min(idleSeconds, 15);
  std::map<std::string, ModeFigures> by;
  by["poll"] = measureMode(b, "poll", pollIdle, 0, 0);
  by["auto"] = measureMode(b, "auto", idleSeconds, listingSamples, listingWaitSeconds);
  auto pair = [&](const char* name, double ModeFigures::*field, const char* unit,
                  const std::string& target) {
    std::printf("{\"figure\":\"%s\",\"poll\":%.3f,\"auto\":%.3f,\"unit\":\"%s\"%s}\n", name,
                by["poll"].*field, by["auto"].*field, unit, target.c_str());
  };
  pair("idle_cpu_share", &ModeFigures::idleCpu, "cores",
       ",\"idle_seconds\":{\"poll\":" + std::to_string(pollIdle) +
           ",\"auto\":" + std::to_string(idleSeconds) +
           "},\"busy_100ms_ticks\":{\"poll\":" + std::to_string(by["poll"].idleBusyTicks) +
           ",\"auto\":" + std::to_string(by["auto"].idleBusyTicks) + "},\"target_auto_max\":0.02");
  pair("new_file_latency_median", &ModeFigures::latencyMedian, "ms",
       ",\"samples\":10,\"target_auto_max\":300");
  pair("new_file_latency_max", &ModeFigures::latencyMax, "ms",
       ",\"samples\":10,\"target_auto_max\":1000");
  const auto& during = by["auto"].duringListing;
  if (listingSamples == 0) {
    // not asked for
  } else if (during.empty()) {
    std::printf(
        "{\"figure\":\"new_file_latency_during_listing\",\"samples\":0,\"waited_seconds\":%d,"
        "\"note\":\"no full listing seen in the wait\"}\n",
        listingWaitSeconds);
  } else {
    std::printf(
        "{\"figure\":\"new_file_latency_during_listing\",\"median\":%.3f,\"max\":%.3f,"
        "\"unit\":\"ms\",\"mode\":\"auto\",\"samples\":%zu,\"target_median_max\":300,"
        "\"target_max\":1000}\n",
        median(during), *std::max_element(during.begin(), during.end()), during.size());
  }
  pair("peak_rss_per_entry", &ModeFigures::peakRssPerEntry, "bytes",
       ",\"entries\":" + std::to_string(b.entries) + ",\"measure\":\"VmHWM\",\"target_max\":150");
  const size_t watches = by["auto"].watches;
  std::printf(
      "{\"figure\":\"kernel_watch_memory_estimate\",\"value\":%zu,\"unit\":\"bytes\","
      "\"watches\":%zu,\"bytes_per_watch\":1024,\"poll_watches\":%zu}\n",
      watches * 1024, watches, by["poll"].watches);
  std::fflush(stdout);
}

// ---- The built service ----

// Receives the service's notifications on a datagram socket of this program, as the service
// manager would, and notes when READY=1 arrives. It reads every message as it comes: a socket
// left unread fills up, and the service then blocks on its next status message.
class ReadyWatch {
 public:
  explicit ReadyWatch(const std::string& path) : path(path) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) die("cannot make a socket at " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      die("bind " + path + ": " + std::strerror(errno));
    reader = std::thread([this] {
      while (!stop.load()) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        const auto at = Clock::now();
        if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find("READY=1") !=
                         std::string_view::npos) {
          std::lock_guard lock(mu);
          readyAt = at;
        }
      }
    });
  }
  ~ReadyWatch() {
    stop.store(true);
    reader.join();
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string env() const { return "NOTIFY_SOCKET=" + path; }
  // Forgets an earlier READY=1: for the next start.
  void reset() {
    std::lock_guard lock(mu);
    readyAt.reset();
  }
  // Waits for READY=1 until the deadline or the process ends; the moment it came.
  std::optional<Clock::time_point> await(pid_t pid, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (readyAt) return readyAt;
      }
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  std::string path;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::optional<Clock::time_point> readyAt;
  std::thread reader;
};

// One run of the service over the tree, mirroring into a folder of the bench's own.
struct ServiceRun {
  pid_t pid = -1;
  double readyMs = 0;  // from the start to READY=1
};

ServiceRun startService(const Bench& b, const fs::path& dir, ReadyWatch& ready) {
  const auto slow = std::chrono::seconds(std::max<size_t>(120, b.entries / 2000));
  ServiceRun run;
  ready.reset();
  const auto start = Clock::now();
  run.pid = SpawnTied(
      {VORN_BINARY, "-c", (dir / "config.json").string(), "-l", (dir / "service.log").string()}, -1,
      {"HOME=" + dir.string(), ready.env()}, dir.string());
  if (run.pid < 0) die("cannot start " VORN_BINARY);
  auto at = ready.await(run.pid, start + slow);
  if (!at) {
    ::kill(run.pid, SIGKILL);
    ::waitpid(run.pid, nullptr, 0);
    die("the service did not get ready; its log: " + (dir / "service.log").string());
  }
  run.readyMs = ms(*at - start);
  return run;
}

// Ends the service as its manager would (SIGTERM: durable mode saves its listing then); false
// when it had to be killed after the limit.
bool stopService(ServiceRun& run, std::chrono::seconds limit = std::chrono::seconds(600)) {
  ::kill(run.pid, SIGTERM);
  const auto until = Clock::now() + limit;
  bool stopped = true;
  while (::waitpid(run.pid, nullptr, WNOHANG) != run.pid) {
    if (Clock::now() > until) {
      std::fprintf(stderr, "watch_bench: the service did not stop within %lld s of SIGTERM\n",
                   static_cast<long long>(limit.count()));
      ::kill(run.pid, SIGKILL);
      ::waitpid(run.pid, nullptr, 0);
      stopped = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  run.pid = -1;
  return stopped;
}

// Until the process has spent under 10 ms of CPU in each of 10 ticks in a row, or a while.
void awaitQuiet(pid_t pid, std::chrono::seconds limit) {
  CpuWatch watch(pid);
  const auto until = Clock::now() + limit;
  for (int quiet = 0; quiet < 10 && Clock::now() < until;) quiet = watch.tick() ? 0 : quiet + 1;
}

void measureService(Bench& b, int changeSeconds) {
  vorn::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path mirror = dir / "mirror", state = dir / "state";
  fs::create_directories(mirror);
  // The mirror gets the changed files only: their folder is the one it needs.
  const std::string changeFolder = b.folderFor(0);
  fs::create_directories(mirror / fs::relative(changeFolder, b.tree));
  auto writeConfig = [&](bool durable) {
    std::ofstream(dir / "config.json")
        << R"({"workDir": ")" << b.tree << R"(", "dstPath": ")" << mirror.string() << "\""
        << (durable ? R"(, "stateDir": ")" + state.string() + "\"" : std::string())
        << R"(, "vornCloud": {"bucketMappings": [{"folder": ")" << b.tree
        << R"(", "bucketId": "b1"}]}})";
  };
  ReadyWatch ready((dir / "notify.sock").string());
  const double find = b.findMs();

  writeConfig(false);
  ServiceRun plain = startService(b, dir, ready);
  (void)stopService(plain);
  line("startup_to_ready", plain.readyMs, "ms",
       ",\"find_ms\":" + num(find) + ",\"ratio_to_find\":" + num(plain.readyMs / find) +
           ",\"target_ratio_max\":0.6,\"mode\":\"auto\"");

  writeConfig(true);
  ServiceRun first = startService(b, dir, ready);  // saves the listing it starts with
  if (!stopService(first)) die("the durable service did not stop, so no saved listing to resume");
  ServiceRun resumed = startService(b, dir, ready);
  const double extra = resumed.readyMs - plain.readyMs;
  line("durable_resume_extra", extra, "ms",
       ",\"durable_start_ms\":" + num(resumed.readyMs) +
           ",\"plain_start_ms\":" + num(plain.readyMs) +
           ",\"first_durable_start_ms\":" + num(first.readyMs) + ",\"find_ms\":" + num(find) +
           ",\"ratio_to_find\":" + num(extra / find) + ",\"target_ratio_max\":0.3");

  // The first round after a resume lists everything; the trickle starts after it.
  awaitQuiet(resumed.pid, std::chrono::seconds(300));
  std::vector<std::string> changed;
  for (int i = 0; i < 20; ++i)
    changed.push_back(changeFolder + "/change-" + std::to_string(i) + ".dat");
  const double cpu0 = cpuSeconds(resumed.pid);
  const auto t0 = Clock::now();
  auto next = t0;
  std::string lastContent, lastPath;
  for (int k = 0; Clock::now() - t0 < std::chrono::seconds(changeSeconds); ++k) {
    next += std::chrono::milliseconds(100);
    std::this_thread::sleep_until(next);
    lastContent = "change " + std::to_string(k) + "\n";
    lastPath = changed[static_cast<size_t>(k) % changed.size()];
    vorn::testing::WriteFile(lastPath, lastContent);
  }
  const double cpu =
      (cpuSeconds(resumed.pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  const double peak = peakResidentBytes(resumed.pid);
  // The last change reaching the mirror shows the service kept up rather than idled.
  const fs::path lastCopy = mirror / fs::relative(lastPath, b.tree);
  const bool mirrored = vorn::testing::WaitFor(
      [&] {
        std::error_code ec;
        return fs::exists(lastCopy, ec) && vorn::testing::ReadFile(lastCopy) == lastContent;
      },
      std::chrono::seconds(60));
  line("durable_cpu_at_10_changes_per_second", cpu, "cores",
       ",\"seconds\":" + std::to_string(changeSeconds) +
           ",\"last_change_mirrored\":" + (mirrored ? "true" : "false") + ",\"target_max\":0.03");
  line("durable_service_peak_rss_per_entry", peak / static_cast<double>(b.entries), "bytes",
       ",\"entries\":" + std::to_string(b.entries) + ",\"measure\":\"VmHWM\"");
  const auto stopping = Clock::now();
  const bool stopped = stopService(resumed, std::chrono::seconds(300));
  line("durable_stop", ms(Clock::now() - stopping), "ms",
       std::string(",\"stopped\":") + (stopped ? "true" : "false") + ",\"limit_ms\":300000");
  for (const auto& path : changed) ::unlink(path.c_str());
}

// ---- The polling round beside `find` ----

void compareListing(Bench& b) {
  vorn::TreeWatcher w;
  configure(w);
  if (auto st = w.AddRecursive(b.tree); !st) die(st.error().text);
  const int runs = b.runs;
  std::string runsText = ",\"runs\":" + std::to_string(runs);

  timeFind(b.tree);  // warm both the same way
  timeRound(w);
  std::vector<double> rounds, finds;
  for (int i = 0; i < runs; ++i) {
    finds.push_back(timeFind(b.tree));
    rounds.push_back(timeRound(w));
  }
  b.finds = finds;
  const double roundMs = median(rounds), findMs = median(finds);
  line("round_no_changes_median", roundMs, "ms", withMin(runsText, rounds));
  line("round_vs_find_ratio", roundMs / findMs, "ratio",
       ",\"of_min\":" + std::to_string(least(rounds) / least(finds)) + ",\"paired_median\":" +
           std::to_string(pairedRatio(rounds, finds)) + ",\"target_max\":0.6");
  line("reference_bytes_per_entry", static_cast<double>(w.ReferenceBytes()) / b.entries, "bytes",
       ",\"target_max\":100");

  {
    vorn::TreeWatcher single(1);
    configure(single);
    (void)single.AddRecursive(b.tree);
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) v.push_back(timeRound(single));
    line("round_no_changes_one_worker_median", median(v), "ms", withMin(runsText, v));
  }

  // 1,000 files spread over the tree get new times before every measured round, so each round
  // finds 1,000 changes, delivers 10 and carries the rest.
  std::vector<std::string> files, changed;
  for (const auto& e : fs::recursive_directory_iterator(b.tree))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (size_t i = 0; files.size() >= 1000 && i < 1000; ++i)
    changed.push_back(files[i * (files.size() / 1000)]);
  files.clear();
  files.shrink_to_fit();
  if (changed.size() != 1000) {
    std::fprintf(stderr, "tree too small for the changed-files figures\n");
    return;
  }
  std::vector<double> base, withChanges;
  time_t stamp = 1'500'000'000;
  for (int i = 0; i < runs; ++i) {
    base.push_back(timeRound(w));
    ++stamp;
    struct timespec ts[2] = {{stamp, 0}, {stamp, 0}};
    for (const auto& f : changed) ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
    size_t before = delivered;
    withChanges.push_back(timeRound(w));
    if (delivered - before != 10)
      die("expected 10 delivered events, got " + std::to_string(delivered - before));
  }
  const double base_ = median(base), c = median(withChanges);
  line("round_1000_changed_median", c, "ms", withMin(runsText, withChanges));
  line("round_1000_changed_vs_none_ratio", c / base_, "ratio",
       ",\"none_ms\":" + std::to_string(base_) +
           ",\"paired_median\":" + std::to_string(pairedRatio(withChanges, base)) + ",\"of_min\":" +
           std::to_string(least(withChanges) / least(base)) + ",\"target_max\":1.1");
  // 1,000 removals pending: held back removals keep their old entries in the reference.
  vorn::TreeWatcher fresh;
  configure(fresh);
  (void)fresh.AddRecursive(b.tree);
  for (const auto& f : changed) ::unlink(f.c_str());
  std::vector<double> removing;
  for (int i = 0; i < runs; ++i) removing.push_back(timeRound(fresh));
  line("round_1000_removed_median", median(removing), "ms", withMin(runsText, removing));
  for (const auto& f : changed) ::close(::open(f.c_str(), O_WRONLY | O_CREAT, 0644));
}

// ---- Excluding half of the tree ----

// A watcher in "auto" from its start: the full listing that puts a watch on every listed folder
// (AddRecursive) and its first round. Returns their time and the kernel watches this process
// holds afterwards.
std::pair<double, size_t> autoFullListing(const std::string& tree,
                                          std::shared_ptr<const vorn::ExcludeSet> excludes) {
  vorn::TreeWatcher w;
  configure(w);
  w.SetWatchMode(vorn::WatchMode::kAuto);
  if (excludes) w.SetExcludes(std::move(excludes));
  const size_t before = kernelWatches(::getpid());
  const auto start = Clock::now();
  if (auto st = w.AddRecursive(tree); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    std::exit(1);
  }
  const double t = ms(Clock::now() - start) + timeRound(w);
  return {t, kernelWatches(::getpid()) - before};
}

void compareExcludedHalf(const std::string& tree, int runs) {
  auto half = std::make_shared<vorn::ExcludeSet>();
  {
    vorn::IgnoreRules rules;
    auto pattern = vorn::ParseIgnorePattern("/t[01]*/");
    if (!pattern || !*pattern) std::exit(1);
    rules.Add(**pattern);
    half->Add(tree, std::move(rules));
  }
  vorn::TreeWatcher all, part;
  configure(all);
  configure(part);
  part.SetExcludes(half);
  if (!all.AddRecursive(tree) || !part.AddRecursive(tree)) {
    std::fprintf(stderr, "cannot list %s\n", tree.c_str());
    std::exit(1);
  }
  timeRound(all);
  timeRound(part);
  std::vector<double> a, p;
  for (int i = 0; i < runs; ++i) {
    a.push_back(timeRound(all));
    p.push_back(timeRound(part));
  }
  const std::string runsText = ",\"runs\":" + std::to_string(runs);
  std::printf(
      "{\"figure\":\"exclude_half_round_median\",\"all\":%.3f,\"excluded_half\":%.3f,"
      "\"unit\":\"ms\",\"paired_ratio\":%.3f,\"entries\":{\"all\":%zu,\"excluded_half\":%zu},"
      "\"pattern\":\"/t[01]*/\"%s,\"min\":{\"all\":%.3f,\"excluded_half\":%.3f}}\n",
      median(a), median(p), pairedRatio(p, a), all.ReferenceEntries(), part.ReferenceEntries(),
      runsText.c_str(), least(a), least(p));
  auto [allMs, allWatches] = autoFullListing(tree, nullptr);
  auto [partMs, partWatches] = autoFullListing(tree, half);
  std::printf(
      "{\"figure\":\"exclude_half_auto_full_listing\",\"all\":%.3f,\"excluded_half\":%.3f,"
      "\"unit\":\"ms\"}\n",
      allMs, partMs);
  std::printf(
      "{\"figure\":\"exclude_half_kernel_watches\",\"all\":%zu,\"excluded_half\":%zu,"
      "\"unit\":\"count\"}\n",
      allWatches, partWatches);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  Bench b;
  b.self = argv[0];
  size_t wantEntries = 0;
  int idleSeconds = 61, changeSeconds = 60, listingSamples = 3;
  bool clean = false;
  std::set<std::string> groups;
  const std::set<std::string> allGroups{"listing", "exclude", "modes", "service"};
  auto usage = [] {
    std::fprintf(
        stderr,
        "usage: watch_bench [--tree PATH] [--entries N] [--only GROUP,...] [--runs N] "
        "[--idle SECONDS]\n"
        "                   [--changes SECONDS] [--listing-samples N] [--clean] "
        "[--exclude]\n"
        "groups: listing, exclude, modes, service (all by default); none: only make the tree\n"
        "--entries N makes a tree of about N entries: 100 files a folder in T top\n"
        "folders of S folders each, T about sqrt(N / 101); 1000000 gives 100 x 100\n"
        "folders of 100 files, 1,010,101 entries, at /tmp/vorn-1m-tree or --tree PATH\n");
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--idle" && more) {
      idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--changes" && more) {
      changeSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--listing-samples" && more) {
      listingSamples = std::max(0, std::atoi(argv[++i]));
    } else if (a == "--tree" && more) {
      b.tree = argv[++i];
    } else if (a == "--entries" && more) {
      wantEntries = static_cast<size_t>(std::max(1L, std::atol(argv[++i])));
    } else if (a == "--runs" && more) {
      b.runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--only" && more) {
      std::stringstream list(argv[++i]);
      for (std::string g; std::getline(list, g, ',');) {
        if (!allGroups.contains(g) && g != "none") return usage();
        groups.insert(g);
      }
    } else if (a == "--clean") {
      clean = true;
    } else if (a == "--exclude") {
      groups.insert("exclude");
    } else {
      return usage();
    }
  }
  if (groups.empty()) groups = allGroups;
  bool own = false;
  if (wantEntries > 0) {
    own = true;
    if (b.tree.empty()) b.tree = "/tmp/vorn-1m-tree";
    ensureTree(b.tree, vorn::testing::ShapeForEntries(wantEntries));
  } else if (b.tree.empty()) {
    own = true;
    b.tree = "/tmp/vorn-watch-bench-tree";
    ensureTree(b.tree, kDefaultShape);
  }
  b.tree = fs::absolute(b.tree).lexically_normal().string();
  if (b.tree.size() > 1 && b.tree.back() == '/') b.tree.pop_back();

  {
    vorn::TreeWatcher w;
    configure(w);
    if (auto st = w.AddRecursive(b.tree); !st) die(st.error().text);
    b.entries = w.ReferenceEntries();
  }
  line("entries", static_cast<double>(b.entries), "count");
  // The bench's own files go where this user may write, a folder of its own for each. Enough
  // folders are tried to get past the top ones of a wide tree: the deepest found are used
  // first, as a file there is a file among many, as in use.
  std::string error;
  b.writable = vorn::testing::WritableFolders(b.tree, 300, 10000, error);
  if (b.writable.empty()) die(error);
  std::stable_sort(b.writable.begin(), b.writable.end(), [](const auto& x, const auto& y) {
    return std::count(x.begin(), x.end(), '/') > std::count(y.begin(), y.end(), '/');
  });

  if (groups.contains("listing")) compareListing(b);
  const double find = b.findMs();
  line("find_median", find, "ms", ",\"runs\":" + std::to_string(b.finds.size()));
  if (groups.contains("exclude")) compareExcludedHalf(b.tree, b.runs);
  if (groups.contains("modes")) {
    // Wait long enough for the safety listings the latency figure needs: a 30-s period and its
    // listing, a few times over.
    compareModes(b, idleSeconds, listingSamples, listingSamples * 45 + 30);
  }
  if (groups.contains("service")) measureService(b, changeSeconds);

  if (own && clean) {
    auto start = Clock::now();
    fs::remove(b.tree + ".complete");
    removeTree(b.tree);
    std::fprintf(stderr, "removed %s in %.0f ms\n", b.tree.c_str(), ms(Clock::now() - start));
  }
  return 0;
}
