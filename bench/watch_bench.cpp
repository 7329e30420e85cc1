// Polling cycle cost on a large tree, next to `find` listing the same metadata, and the memory
// the reference listing holds. Prints one JSON line per figure.
//
//   watch_bench [--tree PATH] [--runs N] [--clean]
//
// Without --tree it uses 200,000 files in 2,000 folders at /tmp/vorn-watch-bench-tree, built on
// the first run and kept for the next ones (removing 200,000 files can take minutes on a busy
// disk); --clean removes it at the end. The changed-files figures set new times on 1,000 files
// of the tree.
#include <dirent.h>
#include <fcntl.h>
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
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "file_watcher.h"
#include "platform/poll_watcher.h"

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

double timeCycle(vorn::PollWatcher& w) {
  auto start = Clock::now();
  auto st = w.Cycle([](const vorn::FileEvent&) {
    ++delivered;
    return true;
  });
  double t = ms(Clock::now() - start);
  if (!st) {
    std::fprintf(stderr, "cycle failed: %s\n", st.error().text.c_str());
    std::exit(1);
  }
  return t;
}

void configure(vorn::PollWatcher& w) {
  using vorn::EventOp;
  w.SetMaxEvents(10);
  w.SetOpFilter({EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create, EventOp::Write});
  w.AddNameFilter(vorn::watchedName);
}

void line(const char* name, double value, const char* unit, const std::string& extra = "") {
  std::printf("{\"figure\":\"%s\",\"value\":%.3f,\"unit\":\"%s\"%s}\n", name, value, unit,
              extra.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  int runs = 9;
  bool clean = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clean") {
      clean = true;
    } else {
      std::fprintf(stderr, "usage: watch_bench [--tree PATH] [--runs N] [--clean]\n");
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

  vorn::PollWatcher w;
  configure(w);
  if (auto st = w.AddRecursive(tree); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  const size_t entries = w.ReferenceEntries();
  std::string runsText = ",\"runs\":" + std::to_string(runs);

  timeFind(tree);  // warm both the same way
  timeCycle(w);
  std::vector<double> cycles, finds;
  for (int i = 0; i < runs; ++i) {
    finds.push_back(timeFind(tree));
    cycles.push_back(timeCycle(w));
  }
  const double cycleMs = median(cycles), findMs = median(finds);
  line("entries", static_cast<double>(entries), "count");
  line("cycle_no_changes_median", cycleMs, "ms", withMin(runsText, cycles));
  line("find_median", findMs, "ms", withMin(runsText, finds));
  line("cycle_vs_find_ratio", cycleMs / findMs, "ratio",
       ",\"of_min\":" + std::to_string(least(cycles) / least(finds)) + ",\"paired_median\":" +
           std::to_string(pairedRatio(cycles, finds)) + ",\"target_max\":0.6");
  line("reference_bytes_per_entry", static_cast<double>(w.ReferenceBytes()) / entries, "bytes",
       ",\"target_max\":100");

  {
    vorn::PollWatcher single(1);
    configure(single);
    (void)single.AddRecursive(tree);
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) v.push_back(timeCycle(single));
    line("cycle_no_changes_one_worker_median", median(v), "ms", withMin(runsText, v));
  }

  // 1,000 files spread over the tree get new times before every measured cycle, so each cycle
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
      base.push_back(timeCycle(w));
      ++stamp;
      struct timespec ts[2] = {{stamp, 0}, {stamp, 0}};
      for (const auto& f : changed) ::utimensat(AT_FDCWD, f.c_str(), ts, 0);
      size_t before = delivered;
      withChanges.push_back(timeCycle(w));
      if (delivered - before != 10) {
        std::fprintf(stderr, "expected 10 delivered events, got %zu\n", delivered - before);
        return 1;
      }
    }
    const double b = median(base), c = median(withChanges);
    line("cycle_1000_changed_median", c, "ms", withMin(runsText, withChanges));
    line("cycle_1000_changed_vs_none_ratio", c / b, "ratio",
         ",\"none_ms\":" + std::to_string(b) +
             ",\"paired_median\":" + std::to_string(pairedRatio(withChanges, base)) +
             ",\"of_min\":" + std::to_string(least(withChanges) / least(base)) +
             ",\"target_max\":1.1");
    // 1,000 removals pending: held back removals keep their old entries in the reference.
    vorn::PollWatcher fresh;
    configure(fresh);
    (void)fresh.AddRecursive(tree);
    for (const auto& f : changed) ::unlink(f.c_str());
    std::vector<double> removing;
    for (int i = 0; i < runs; ++i) removing.push_back(timeCycle(fresh));
    line("cycle_1000_removed_median", median(removing), "ms", withMin(runsText, removing));
    for (const auto& f : changed) ::close(::open(f.c_str(), O_WRONLY | O_CREAT, 0644));
  } else {
    std::fprintf(stderr, "tree too small for the changed-files figures\n");
  }

  // Latency of a file created at a random moment. Created during the pause or before its folder
  // is listed, it is handed over by the end of the next cycle (within one pause plus one cycle);
  // created after its folder was listed, it waits for the rest of that cycle too.
  {
    vorn::PollWatcher live;
    configure(live);
    (void)live.AddRecursive(tree);
    std::thread poller([&] { (void)live.Start(std::chrono::milliseconds(500)); });
    std::vector<double> latencies;
    std::srand(7);
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
      std::string f = tree + "/t00/s00/latency-" + std::to_string(i) + ".dat";
      auto start = Clock::now();
      ::close(::open(f.c_str(), O_WRONLY | O_CREAT, 0644));
      for (;;) {
        vorn::WatchItem item = live.Next();
        auto* e = std::get_if<vorn::FileEvent>(&item);
        if (!e) return 1;
        if (e->Op == vorn::EventOp::Create && e->Path == f) break;
      }
      latencies.push_back(ms(Clock::now() - start));
    }
    live.Close();
    poller.join();
    // Removed only now: a new file could take a freed inode and be reported as a rename.
    for (int i = 0; i < 5; ++i)
      ::unlink((tree + "/t00/s00/latency-" + std::to_string(i) + ".dat").c_str());
    line("new_file_latency_max", *std::max_element(latencies.begin(), latencies.end()), "ms",
         ",\"samples\":5,\"median\":" + std::to_string(median(latencies)) +
             ",\"pause_plus_cycle_ms\":" + std::to_string(500 + cycleMs) +
             ",\"pause_plus_two_cycles_ms\":" + std::to_string(500 + 2 * cycleMs));
  }

  if (own && clean) {
    auto start = Clock::now();
    fs::remove(tree + ".complete");
    removeTree(tree);
    std::fprintf(stderr, "removed %s in %.0f ms\n", tree.c_str(), ms(Clock::now() - start));
  }
  return 0;
}
