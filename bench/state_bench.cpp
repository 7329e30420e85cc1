// Durable mode's cost on a large tree: saving the watcher's listing next to a polling round of
// the same tree, the bytes the saved listing takes on disk per entry, and what a start costs to
// load it back; and what the pending set costs when a folder with 100,000 pending files beneath
// it is removed or renamed, beside the whole-set scan every removal cost before. Prints one JSON
// line per figure.
//
// Then the cost of one round's saves at 202,000 and 1,010,101 entries: the change log's append
// beside the whole listing's write (--log-only: that alone).
//
//   state_bench [--tree PATH] [--runs N] [--clean] [--pending-only] [--log-only]
//
// Without --tree it uses 200,000 files in 2,000 folders at /tmp/vorn-state-bench-tree, built on
// the first run and kept for the next ones; --clean removes it at the end.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/paths.h"
#include "delivery/pending_deliveries.h"
#include "delivery/retry_schedule.h"
#include "durable/durable_state.h"
#include "service/watch_run.h"
#include "state/listing_log.h"
#include "state/pending_journal.h"
#include "watch/name_filter.h"
#include "watch/tree_watcher.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTopFolders = 40;
constexpr int kSubFolders = 50;
constexpr int kFilesPerFolder = 100;

void buildTree(const std::string& root) {
  char buf[64];
  for (int t = 0; t < kTopFolders; ++t) {
    for (int s = 0; s < kSubFolders; ++s) {
      std::snprintf(buf, sizeof buf, "/t%02d/s%02d", t, s);
      const std::string folder = root + buf;
      fs::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        std::snprintf(buf, sizeof buf, "/file-%03d.dat", f);
        int fd = ::open((folder + buf).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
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

// CPU time of the whole process (every thread), in milliseconds.
double cpuMs() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Cost {
  std::vector<double> cpu, wall;
};

template <class F>
void measure(Cost& c, F&& f) {
  const double c0 = cpuMs();
  const auto t0 = Clock::now();
  f();
  c.wall.push_back(ms(Clock::now() - t0));
  c.cpu.push_back(cpuMs() - c0);
}

// A pending set of 200,000 files: 100,000 beneath /w/big, the rest in 1,000 small folders.
// Figures: removing /w/big (each entry cleared: O(log n + 100,000)), renaming it (each entry
// carried), removing a small folder of 100 entries, and the reference: the copy, sort and scan
// of the whole set with which every removal used to start, measured on the same set.
void pendingBench(const std::string& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto journal = vorn::PendingJournal::Open(dir + "/pending");
  if (!journal) {
    std::fprintf(stderr, "%s\n", journal.error().text.c_str());
    std::exit(1);
  }
  vorn::PendingDeliveries pending(**journal);
  char buf[64];
  auto fill = [&](const std::string& top) {
    for (int i = 0; i < 100'000; ++i) {
      std::snprintf(buf, sizeof buf, "/f%06d", i);
      pending.Record(top + buf, vorn::PendingEntry{});
      (void)pending.Failed(top + buf);
    }
  };
  fill("/w/big");
  for (int d = 0; d < 1000; ++d) {
    for (int i = 0; i < 100; ++i) {
      std::snprintf(buf, sizeof buf, "/w/small%04d/f%03d", d, i);
      pending.Record(buf, vorn::PendingEntry{});
    }
  }
  const size_t total = pending.Count();

  // The reference: what each removal did before, whatever the folder's size.
  Cost scan;
  for (int r = 0; r < 3; ++r) {
    measure(scan, [&] {
      size_t n = 0;
      for (const auto& p : (*journal)->Paths())
        if (vorn::PathWithin(p, "/w/small0001")) ++n;
      if (n != 100) std::exit(3);
    });
  }
  Cost small, rename, removal;
  for (int d = 0; d < 5; ++d) {
    std::snprintf(buf, sizeof buf, "/w/small%04d", d);
    measure(small, [&] { pending.Removed(buf); });
  }
  measure(rename, [&] {
    if (pending.CarryBeneath("/w/big", "/w/moved").size() != 100'000) std::exit(3);
  });
  measure(removal, [&] { pending.Removed("/w/moved"); });
  // The watcher reports each file beneath a removed folder too: each such event used to cost a
  // whole-set scan (100,000 of them: hours); now a lookup.
  Cost children;
  measure(children, [&] {
    for (int i = 0; i < 10'000; ++i) {
      std::snprintf(buf, sizeof buf, "/w/moved/f%06d", i);
      pending.Removed(buf);
    }
  });
  std::printf(
      "{\"figure\":\"pending_folder_removal_100k\",\"value\":%.1f,\"unit\":\"ms\","
      "\"cpu\":%.1f,\"pending_total\":%zu,\"reference_whole_set_scan_ms\":%.1f}\n",
      removal.wall[0], removal.cpu[0], total, median(scan.wall));
  std::printf(
      "{\"figure\":\"pending_folder_rename_100k\",\"value\":%.1f,\"unit\":\"ms\","
      "\"cpu\":%.1f,\"reference_whole_set_scan_ms\":%.1f}\n",
      rename.wall[0], rename.cpu[0], median(scan.wall));
  std::printf(
      "{\"figure\":\"pending_removal_per_file_event\",\"value\":%.4f,\"unit\":\"ms\","
      "\"reference_whole_set_scan_ms\":%.1f,\"reference_for_100k_events_h\":%.2f}\n",
      children.wall[0] / 10'000, median(scan.wall), median(scan.wall) * 100'000 / 3.6e6);
  std::printf(
      "{\"figure\":\"pending_small_folder_removal\",\"value\":%.2f,\"unit\":\"ms\","
      "\"entries_beneath\":100,\"reference_whole_set_scan_ms\":%.1f}\n",
      median(small.wall), median(scan.wall));
  journal->reset();
  fs::remove_all(dir);
}

// Durable saves at E entries: the reference is built in memory (seeded under an empty folder, no
// tree on disk), then one round's N changes are saved the two ways: appended to the change log
// (journal flush, encode, append, flush), and the whole listing written as before (what a fold
// costs too). At 10 changes a second the log takes one append a second, the whole listing one
// write every 10 s, and a fold comes once the log has grown by a quarter of the listing.
void logBench(const std::string& dir, size_t entries, int runs) {
  fs::remove_all(dir);
  const std::string root = dir + "/root";
  fs::create_directories(root);
  vorn::TreeWatcher w(1);
  if (auto st = w.AddRecursive(root); !st) std::exit(1);
  std::vector<std::string> paths;
  paths.reserve(entries + 1);
  char buf[64];
  const size_t folders = entries / 101;
  for (size_t f = 0; f < folders; ++f) {
    std::snprintf(buf, sizeof buf, "/d%05zu", f);
    paths.push_back(root + buf);
    for (int i = 0; i < 100; ++i) {
      std::snprintf(buf, sizeof buf, "/d%05zu/file-%03d.dat", f, i);
      paths.push_back(root + buf);
    }
  }
  std::vector<vorn::TreeWatcher::ListedEntry> seed;
  seed.reserve(paths.size() + 1);
  struct stat rootSt {};
  ::stat(root.c_str(), &rootSt);
  seed.push_back({{.size = 4096,
                   .mtimeNs = 1'700'000'000'000'000'000,
                   .dev = rootSt.st_dev,
                   .ino = rootSt.st_ino,
                   .mode = S_IFDIR | 0755},
                  root});
  for (size_t i = 0; i < paths.size(); ++i) {
    const bool folder = i % 101 == 0;
    seed.push_back({{.size = folder ? 4096 : static_cast<int64_t>(i % 5000),
                     .mtimeNs = 1'700'000'000'000'000'000 + static_cast<int64_t>(i) * 1'000'003,
                     .dev = rootSt.st_dev,
                     .ino = 1'000'000 + i,
                     .mode = folder ? S_IFDIR | 0755u : S_IFREG | 0644u,
                     .birth = static_cast<uint16_t>(i * 7919)},
                    paths[i]});
  }
  if (auto st = w.SeedReference(seed); !st) std::exit(1);
  auto state = vorn::DurableState::Open(dir + "/state");
  if (!state) std::exit(1);
  w.SetListener(state->get());
  if (!(*state)->Resume(w)) std::exit(1);
  const size_t listingBytes = fs::file_size((*state)->ListingPath());

  Cost full;
  for (int r = 0; r < runs; ++r) measure(full, [&] { (void)(*state)->Save(w); });
  for (size_t n : {size_t{1}, size_t{10}, size_t{100}}) {
    auto log = vorn::ListingLog::Create(dir + "/state/bench-log", 1);
    if (!log) std::exit(1);
    std::vector<vorn::ListingChange> changes;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (k * 7727 + 13) % paths.size();
      changes.push_back({false, vorn::SavedEntry{{.size = 5000,
                                                  .mtimeNs = 1'800'000'000'000'000'000,
                                                  .dev = 1,
                                                  .ino = 77,
                                                  .mode = S_IFREG | 0644,
                                                  .birth = 3},
                                                 paths[i]}});
    }
    Cost append;
    for (int r = 0; r < std::max(runs, 20); ++r) {
      measure(append, [&] {
        (void)(*state)->Journal().Sync();
        (void)(*log)->Append(changes);
      });
    }
    const double recordBytes = static_cast<double>(vorn::EncodeListingRecord(changes).size());
    // At 10 changes a second: one append a second of the changes of that second; a fold each
    // time the log has grown by a quarter of the listing.
    const double perSecondLog = median(append.cpu) / 1000.0;
    const double foldEverySeconds = (static_cast<double>(listingBytes) / 4) / recordBytes;
    const double foldShare = median(full.cpu) / 1000.0 / foldEverySeconds;
    std::printf(
        "{\"figure\":\"durable_save_per_round\",\"entries\":%zu,\"changes\":%zu,"
        "\"log_append_cpu_ms\":%.3f,\"log_append_wall_ms\":%.2f,\"record_bytes\":%.0f,"
        "\"full_save_cpu_ms\":%.1f,\"full_save_wall_ms\":%.1f,\"listing_bytes\":%zu,"
        "\"full_vs_log_cpu\":%.0f}\n",
        w.ReferenceEntries(), n, median(append.cpu), median(append.wall), recordBytes,
        median(full.cpu), median(full.wall), listingBytes, median(full.cpu) / median(append.cpu));
    if (n == 10) {
      std::printf(
          "{\"figure\":\"durable_save_cpu_core_at_10_changes_per_s\",\"entries\":%zu,"
          "\"value\":%.5f,\"log_appends\":%.5f,\"folds\":%.6f,\"fold_every_s\":%.0f,"
          "\"reference_full_save_every_10s\":%.5f,\"target_service_total_max\":0.03}\n",
          w.ReferenceEntries(), perSecondLog + foldShare, perSecondLog, foldShare, foldEverySeconds,
          median(full.cpu) / 10'000.0);
    }
  }
  state->reset();
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree;
  int runs = 5;
  bool clean = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--log-only") {
      int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      vorn::SetLogFd(devnull);
      for (size_t e : {size_t{202'000}, size_t{1'010'101}})
        logBench("/tmp/vorn-state-bench-log", e, 5);
      return 0;
    }
    if (std::string(argv[i]) == "--pending-only") {
      int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      vorn::SetLogFd(devnull);
      pendingBench("/tmp/vorn-state-bench-pending");
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tree" && i + 1 < argc) {
      tree = argv[++i];
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--clean") {
      clean = true;
    } else if (a == "--pending-only" || a == "--log-only") {
    } else {
      std::fprintf(stderr,
                   "usage: state_bench [--tree PATH] [--runs N] [--clean] [--pending-only] "
                   "[--log-only]\n");
      return 2;
    }
  }
  if (tree.empty()) {
    tree = "/tmp/vorn-state-bench-tree";
    const std::string marker = tree + ".complete";  // outside the tree: not a watched entry
    if (!fs::exists(marker)) {
      std::fprintf(stderr, "building %s ...\n", tree.c_str());
      fs::remove_all(tree);
      buildTree(tree);
      std::FILE* f = std::fopen(marker.c_str(), "w");
      if (f) std::fclose(f);
    }
  }
  const std::string stateDir = "/tmp/vorn-state-bench-state";
  fs::remove_all(stateDir);
  // The durable state logs a line or two; keep them out of the figures.
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  vorn::SetLogFd(devnull);

  vorn::TreeWatcher w;
  w.AddNameFilter(vorn::WatchedName);
  if (auto st = w.AddRecursive(tree); !st) {
    std::fprintf(stderr, "%s\n", st.error().text.c_str());
    return 1;
  }
  const size_t entries = w.ReferenceEntries();
  auto state = vorn::DurableState::Open(stateDir);
  if (state) w.SetListener(state->get());
  if (!state || !(*state)->Resume(w)) {
    std::fprintf(stderr, "state folder unusable\n");
    return 1;
  }

  Cost round, save, resume;
  for (int r = 0; r < runs; ++r) {
    measure(round, [&] { (void)w.Round([](const vorn::FileEvent&) { return true; }); });
    measure(save, [&] { (void)(*state)->Save(w); });
  }
  struct stat st {};
  ::stat((*state)->ListingPath().c_str(), &st);
  for (int r = 0; r < runs; ++r) {
    vorn::TreeWatcher again;
    again.AddNameFilter(vorn::WatchedName);
    (void)again.AddRecursive(tree);
    auto reopened = vorn::DurableState::Open(stateDir);
    again.SetListener(reopened->get());
    measure(resume, [&] { (void)(*reopened)->Resume(again); });
  }

  const double roundCpu = median(round.cpu), roundWall = median(round.wall);
  const double saveCpu = median(save.cpu), saveWall = median(save.wall);
  // A save comes at most once per save interval, and only after changes; the rounds in that
  // interval are a 500 ms pause plus a round each.
  const double interval = 10'000;
  const double roundsPerSave = interval / (500 + roundWall);
  std::printf("{\"figure\":\"entries\",\"value\":%zu}\n", entries);
  std::printf("{\"figure\":\"round_cpu_median\",\"value\":%.1f,\"unit\":\"ms\",\"wall\":%.1f}\n",
              roundCpu, roundWall);
  std::printf("{\"figure\":\"save_cpu_median\",\"value\":%.1f,\"unit\":\"ms\",\"wall\":%.1f}\n",
              saveCpu, saveWall);
  std::printf("{\"figure\":\"save_vs_round_cpu\",\"value\":%.3f}\n", saveCpu / roundCpu);
  std::printf(
      "{\"figure\":\"save_share_of_round_cpu_average\",\"value\":%.4f,\"rounds_per_save\":%.1f,"
      "\"target_max\":0.05}\n",
      saveCpu / (roundsPerSave * roundCpu), roundsPerSave);
  std::printf(
      "{\"figure\":\"saved_bytes_per_entry\",\"value\":%.1f,\"on_disk_blocks\":%.1f,"
      "\"target_max\":64}\n",
      static_cast<double>(st.st_size) / static_cast<double>(entries),
      static_cast<double>(st.st_blocks) * 512 / static_cast<double>(entries));
  std::printf("{\"figure\":\"resume_cpu_median\",\"value\":%.1f,\"unit\":\"ms\",\"wall\":%.1f}\n",
              median(resume.cpu), median(resume.wall));
  fs::remove_all(stateDir);
  pendingBench("/tmp/vorn-state-bench-pending");
  for (size_t e : {size_t{202'000}, size_t{1'010'101}})
    logBench("/tmp/vorn-state-bench-log", e, runs);
  if (clean) {
    fs::remove_all(tree);
    fs::remove(tree + ".complete");
  }
  return 0;
}
