// Polling round cost on a large tree, next to `find` listing the same metadata, and the memory
// the reference listing holds. Then the service's watcher in each watch mode, side by side, each
// in a process of its own started from this program: its CPU share while nothing changes (over
// 61 s in "auto", so that two of its 30-s full listings fall inside), the latency of a new file
// (median and max), its peak RSS per watched entry, and the kernel memory its watches pin
// (watches counted in /proc/PID/fdinfo, about 1 KiB each). Then the same tree with half of it
// excluded ("/t[01]*/": 20 of the 40 top folders) beside the whole tree: a polling round and
// the full listing with its kernel watches in "auto". Prints one JSON line per figure.
//
//   watch_bench [--tree PATH] [--runs N] [--idle SECONDS] [--clean] [--exclude]
//
// --exclude prints only the excluded-half figures.
//
// Without --tree it uses 200,000 files in 2,000 folders at /tmp/vorn-watch-bench-tree, built on
// the first run and kept for the next ones (removing 200,000 files can take minutes on a busy
// disk); --clean removes it at the end. The changed-files figures set new times on 1,000 files
// of the tree.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "service/watch_run.h"
#include "watch/exclude_set.h"
#include "watch/name_filter.h"
#include "watch/tree_watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTopFolders = 40;
constexpr int kSubFolders = 50;  // 40 x 50 = 2,000 folders of files
constexpr int kFilesPerFolder = 100;

std::string filePath(const std::string& root, int top, int sub, int file) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "/t%02d/s%02d/file-%03d.dat", top, sub, file);
  return root + buf;
}

void buildTree(const std::string& root) {
  for (int t = 0; t < kTopFolders; ++t) {
    for (int s = 0; s < kSubFolders; ++s) {
      fs::create_directories(fs::path(filePath(root, t, s, 0)).parent_path());
      for (int f = 0; f < kFilesPerFolder; ++f) {
        int fd = ::open(filePath(root, t, s, f).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) {
          std::perror("open");
          std::exit(1);
        }
        (void)!::write(fd, "data", static_cast<size_t>(f % 5));
        ::close(fd);
      }
    }
  }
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "find failed\n");
    std::exit(1);
  }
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
  if (!st) {
    std::fprintf(stderr, "round failed: %s\n", st.error().text.c_str());
    std::exit(1);
  }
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

Served startServing(const char* self, const std::string& mode, const std::string& tree) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  Served s;
  s.pid = ::fork();
  if (s.pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", self, "--serve", mode.c_str(), tree.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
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

// User and system CPU time of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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

struct ModeFigures {
  double idleCpu = 0, latencyMedian = 0, latencyMax = 0, peakRssPerEntry = 0;
  size_t watches = 0;
};

ModeFigures measureMode(const char* self, const std::string& mode, const std::string& tree,
                        size_t entries, int idleSeconds) {
  ModeFigures f;
  const std::string probe = tree + "/t00/s00/probe-" + mode + ".dat";
  ::unlink(probe.c_str());  // left by an interrupted run, it would give no event
  Served s = startServing(self, mode, tree);
  if (!awaitCreate(s, "ready", std::chrono::seconds(120))) {
    std::fprintf(stderr, "%s: the watcher did not start\n", mode.c_str());
    std::exit(1);
  }
  // Reported once the first round is behind.
  ::close(::open(probe.c_str(), O_WRONLY | O_CREAT, 0644));
  if (!awaitCreate(s, probe, std::chrono::seconds(120))) {
    std::fprintf(stderr, "%s: the watcher never reported its probe\n", mode.c_str());
    std::exit(1);
  }
  const double cpu0 = cpuSeconds(s.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
  f.idleCpu = (cpuSeconds(s.pid) - cpu0) / std::chrono::duration<double>(Clock::now() - t0).count();
  f.watches = kernelWatches(s.pid);

  // A file created at a random moment, in a folder of its own each time.
  std::vector<double> latencies;
  std::srand(7);
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
    char name[96];
    std::snprintf(name, sizeof name, "/t%02d/s%02d/latency-%s-%d.dat", i * 3 % kTopFolders,
                  i * 7 % kSubFolders, mode.c_str(), i);
    const std::string path = tree + name;
    auto start = Clock::now();
    ::close(::open(path.c_str(), O_WRONLY | O_CREAT, 0644));
    if (!awaitCreate(s, path, std::chrono::seconds(60))) {
      std::fprintf(stderr, "%s: %s never reported\n", mode.c_str(), path.c_str());
      std::exit(1);
    }
    latencies.push_back(ms(Clock::now() - start));
  }
  f.latencyMedian = median(latencies);
  f.latencyMax = *std::max_element(latencies.begin(), latencies.end());

  ::kill(s.pid, SIGKILL);
  int status;
  struct rusage ru {};
  ::wait4(s.pid, &status, 0, &ru);
  ::close(s.events);
  f.peakRssPerEntry = static_cast<double>(ru.ru_maxrss) * 1024.0 / static_cast<double>(entries);
  // Removed only after the watcher is gone: no later round sees them.
  ::unlink(probe.c_str());
  for (int i = 0; i < 10; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "/t%02d/s%02d/latency-%s-%d.dat", i * 3 % kTopFolders,
                  i * 7 % kSubFolders, mode.c_str(), i);
    ::unlink((tree + name).c_str());
  }
  return f;
}

void compareModes(const char* self, const std::string& tree, size_t entries, int idleSeconds) {
  std::map<std::string, ModeFigures> by;
  by["poll"] = measureMode(self, "poll", tree, entries, std::min(idleSeconds, 15));
  by["auto"] = measureMode(self, "auto", tree, entries, idleSeconds);
  auto pair = [&](const char* name, double ModeFigures::*field, const char* unit,
                  const std::string& target) {
    std::printf("{\"figure\":\"%s\",\"poll\":%.3f,\"auto\":%.3f,\"unit\":\"%s\"%s}\n", name,
                by["poll"].*field, by["auto"].*field, unit, target.c_str());
  };
  pair("idle_cpu_share", &ModeFigures::idleCpu, "cores",
       ",\"idle_seconds\":{\"poll\":" + std::to_string(std::min(idleSeconds, 15)) +
           ",\"auto\":" + std::to_string(idleSeconds) + "},\"target_auto_max\":0.03");
  pair("new_file_latency_median", &ModeFigures::latencyMedian, "ms",
       ",\"samples\":10,\"target_auto_max\":600");
  pair("new_file_latency_max", &ModeFigures::latencyMax, "ms", ",\"samples\":10");
  pair("peak_rss_per_entry", &ModeFigures::peakRssPerEntry, "bytes",
       ",\"entries\":" + std::to_string(entries) + ",\"target_max\":200");
  const size_t watches = by["auto"].watches;
  std::printf(
      "{\"figure\":\"kernel_watch_memory_estimate\",\"value\":%zu,\"unit\":\"bytes\","
      "\"watches\":%zu,\"bytes_per_watch\":1024,\"poll_watches\":%zu}\n",
      watches * 1024, watches, by["poll"].watches);
  std::fflush(stdout);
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
  std::string tree;
  int runs = 9;
  int idleSeconds = 61;
  bool clean = false;
  bool excludeOnly = false;
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3]);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--idle" && i + 1 < argc) {
      idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clean") {
      clean = true;
    } else if (a == "--exclude") {
      excludeOnly = true;
    } else {
      std::fprintf(stderr,
                   "usage: watch_bench [--tree PATH] [--runs N] [--idle SECONDS] [--clean] "
                   "[--exclude]\n");
      return 2;
    }
  }
  bool own = false;
  if (tree.empty()) {
    own = true;
    tree = "/tmp/vorn-watch-bench-tree";
    const std::string marker = tree + ".complete";  // outside the tree: not a watched entry
    if (!fs::exists(marker)) {
      auto start = Clock::now();
      removeTree(tree);
      buildTree(tree);
      std::ofstream(marker) << "built\n";
      std::fprintf(stderr, "built %s in %.0f ms\n", tree.c_str(), ms(Clock::now() - start));
    }
  }

  if (excludeOnly) {
    compareExcludedHalf(tree, runs);
    return 0;
  }

  vorn::TreeWatcher w;
  configure(w);
  if (auto st = w.AddRecursive(tree); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  const size_t entries = w.ReferenceEntries();
  std::string runsText = ",\"runs\":" + std::to_string(runs);

  timeFind(tree);  // warm both the same way
  timeRound(w);
  std::vector<double> rounds, finds;
  for (int i = 0; i < runs; ++i) {
    finds.push_back(timeFind(tree));
    rounds.push_back(timeRound(w));
  }
  const double roundMs = median(rounds), findMs = median(finds);
  line("entries", static_cast<double>(entries), "count");
  line("round_no_changes_median", roundMs, "ms", withMin(runsText, rounds));
  line("find_median", findMs, "ms", withMin(runsText, finds));
  line("round_vs_find_ratio", roundMs / findMs, "ratio",
       ",\"of_min\":" + std::to_string(least(rounds) / least(finds)) + ",\"paired_median\":" +
           std::to_string(pairedRatio(rounds, finds)) + ",\"target_max\":0.6");
  line("reference_bytes_per_entry", static_cast<double>(w.ReferenceBytes()) / entries, "bytes",
       ",\"target_max\":100");

  {
    vorn::TreeWatcher single(1);
    configure(single);
    (void)single.AddRecursive(tree);
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) v.push_back(timeRound(single));
    line("round_no_changes_one_worker_median", median(v), "ms", withMin(runsText, v));
  }

  // 1,000 files spread over the tree get new times before every measured round, so each round
  // finds 1,000 changes, delivers 10 and carries the rest.
  std::vector<std::string> files, changed;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (size_t i = 0; files.size() >= 1000 && i < 1000; ++i)
    changed.push_back(files[i * (files.size() / 1000)]);
  files.clear();
  if (changed.size() == 1000) {
    std::vector<double> base, withChanges;
    time_t stamp = 1'500'000'000;
    for (int i = 0; i < runs; ++i) {
      base.push_back(timeRound(w));
      ++stamp;
      struct timespec ts[2] = {{stamp, 0}, {stamp, 0}};
      for (const auto& f : changed) ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
      size_t before = delivered;
      withChanges.push_back(timeRound(w));
      if (delivered - before != 10) {
        std::fprintf(stderr, "expected 10 delivered events, got %zu\n", delivered - before);
        return 1;
      }
    }
    const double b = median(base), c = median(withChanges);
    line("round_1000_changed_median", c, "ms", withMin(runsText, withChanges));
    line("round_1000_changed_vs_none_ratio", c / b, "ratio",
         ",\"none_ms\":" + std::to_string(b) +
             ",\"paired_median\":" + std::to_string(pairedRatio(withChanges, base)) +
             ",\"of_min\":" + std::to_string(least(withChanges) / least(base)) +
             ",\"target_max\":1.1");
    // 1,000 removals pending: held back removals keep their old entries in the reference.
    vorn::TreeWatcher fresh;
    configure(fresh);
    (void)fresh.AddRecursive(tree);
    for (const auto& f : changed) ::unlink(f.c_str());
    std::vector<double> removing;
    for (int i = 0; i < runs; ++i) removing.push_back(timeRound(fresh));
    line("round_1000_removed_median", median(removing), "ms", withMin(runsText, removing));
    for (const auto& f : changed) ::close(::open(f.c_str(), O_WRONLY | O_CREAT, 0644));
  } else {
    std::fprintf(stderr, "tree too small for the changed-files figures\n");
  }

  compareExcludedHalf(tree, runs);
  compareModes(argv[0], tree, entries, idleSeconds);

  if (own && clean) {
    auto start = Clock::now();
    fs::remove(tree + ".complete");
    removeTree(tree);
    std::fprintf(stderr, "removed %s in %.0f ms\n", tree.c_str(), ms(Clock::now() - start));
  }
  return 0;
}
