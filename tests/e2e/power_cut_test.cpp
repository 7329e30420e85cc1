// Power cuts through the built binary in durable mode. The mirror and the state folder lie on
// the power-cut test file system (tests/support/power_cut_fs), which keeps only what was flushed
// as the strict reading of POSIX says (a file's data after its fsync, an entry after its folder's
// fsync, everything after syncfs); the watched tree stays on the test's own disk, the source of
// truth. A workload of new files, replacements, renames and moves of files and folders,
// removals, bulk drops (with "maxEventsPerRound": 100000 in some runs), removals held at a start
// and accepted, and a first sync runs while the power is cut again and again: at the N-th
// operation of a kind (a journal append, a copy's write or flush, a batch's syncfs, a rename, a
// save of the listing or its log, a write of the held removals) or at rest. The service dies with
// the machine (SIGKILL while its operation is held), the volumes come back with what was
// durable, and the service starts again. After each cut:
//  - no mirror file holds what its source never held (no torn or empty copy in place of a good
//    one): every content the workload ever put at a path (or renamed there) is kept;
//  - every copy the log reported done ("Pending copy done: <path>") and nothing later touched is
//    in the mirror;
// and over the whole run:
//  - no start finds its saved listing or held removals unreadable, and no removal is delivered
//    that the workload did not make;
//  - the mirror converges to the watched tree (checked every few cuts and at the end).
//
// VORN_POWER_CUT_SEED sets the seed (0 draws one; printed either way), VORN_POWER_CUT_CUTS the
// number of cuts (`make power-test` runs 500 on a fresh seed). After a start the workload waits
// until the service has done its start's work; VORN_POWER_CUT_CHANGES_AT_START=1 changes the tree
// at once instead, while the start's own checks and deliveries are still under way. That shows a
// fault still open: on seed 20251 a file removed while the service was stopped kept its copy in
// the mirror for good, once in a few runs.
#include "power_cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "notify_socket.h"
#include "process.h"
#include "state/listing_log.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kSuiteSeed = 20251;

uint32_t envUint(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? static_cast<uint32_t>(std::strtoul(v, nullptr, 10))
                                    : fallback;
}

// The watcher's name filter: the last character is an ASCII letter, digit, "_", "-" or ".".
bool admitted(const std::string& name) {
  if (name.empty()) return false;
  const char c = name.back();
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

// Whether the process has ended (a zombie not yet reaped counts).
bool ended(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(") ");
  return paren == std::string::npos || stat[paren + 2] == 'Z';
}

bool within(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The kinds of operation a cut is armed on, how often each is drawn, and a first guess of how
// many of them one step of the workload makes (learned as the run goes).
struct CutKind {
  const char* kind;
  int weight;
  double perStep;
};
CutKind kCutKinds[] = {{"op", 4, 100},      {"write", 3, 40},  {"fsync", 4, 15},
                       {"fsyncdir", 4, 15}, {"rename", 3, 15}, {"create", 2, 15},
                       {"unlink", 1, 1},    {"syncfs", 2, 1},  {"mkdir", 1, 1}};

class PowerCutTest : public WatchRunFixture {
 public:
  void SetUp() override {
    WatchRunFixture::SetUp();
    if (std::string why = PowerCutFs::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    state = dir.path() / "state";
    if (std::string why = disk.Mount({{"mirror", dir.path() / "disk-mirror", mirror},
                                      {"state", dir.path() / "disk-state", state}},
                                     dir.path() / "power.sock");
        !why.empty()) {
      GTEST_SKIP() << "cannot mount the power-cut file system: " << why;
    }
    fs::create_directories(mirror / "in");
    ASSERT_EQ(disk.Request("sync"), "ok");
    // Entries no step touches, so that removals made while stopped are mostly not held.
    fs::create_directories(in / "ballast");
    for (int i = 0; i < 24; ++i) WriteFile(in / "ballast" / ("b" + std::to_string(i)), "ballast");
    for (int i = 0; i < 24; ++i) history["ballast/b" + std::to_string(i)].insert("ballast");
    countsAtStart = disk.Counts();
  }
  void TearDown() override {
    if (proc) {
      ::kill(proc->Pid(), SIGKILL);
      (void)disk.Request("release");
      proc->Kill();
    }
  }

  std::string rel(const fs::path& p) const { return p.lexically_relative(in).string(); }
  std::string fresh(const char* prefix) { return prefix + std::to_string(counter++); }
  std::string content() {
    return "c" + std::to_string(counter++) + "-" + std::string(1 + rng() % 3000, 'x');
  }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
  }
  // What the workload may pick: entries of the watched tree outside the ballast.
  std::vector<fs::path> entries(bool folders) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(in)) {
      if (*fs::relative(e.path(), in).begin() == "ballast") continue;
      if (e.is_directory() == folders) out.push_back(e.path());
    }
    return out;
  }
  fs::path folder() {
    auto dirs = entries(true);
    dirs.push_back(in);
    return pick(dirs);
  }
  void put(const fs::path& p, const std::string& data) {
    drop(p, data);
    history[rel(p)].insert(data);
  }
  // Whatever was at from (and beneath it) may be found at to now.
  void moved(const fs::path& from, const fs::path& to) {
    const std::string a = rel(from), b = rel(to);
    std::vector<std::pair<std::string, std::set<std::string>>> add;
    for (const auto& [p, contents] : history)
      if (within(p, a)) add.emplace_back(b + p.substr(a.size()), contents);
    for (auto& [p, contents] : add) history[p].insert(contents.begin(), contents.end());
    // A removal made beneath a renamed folder may be reported at its new place.
    std::vector<std::string> goneBeneath;
    for (const auto& g : gone)
      if (within(g, a) && g != a) goneBeneath.push_back(b + g.substr(a.size()));
    gone.insert(goneBeneath.begin(), goneBeneath.end());
    gone.insert(a);
  }

  // One change of the watched tree; returns what it did.
  std::string step(bool running) {
    auto files = entries(false);
    auto dirs = entries(true);
    switch (rng() % 11) {
      case 0:
      case 1: {
        const fs::path p = folder() / fresh("f");
        put(p, content());
        return "create " + rel(p);
      }
      case 2: {
        if (files.empty()) return "";
        const fs::path p = pick(files);
        put(p, content());
        return "replace " + rel(p);
      }
      case 3: {
        if (files.empty()) return "";
        const fs::path p = pick(files);
        const fs::path to = p.parent_path() / fresh("r");
        fs::rename(p, to);
        moved(p, to);
        return "rename " + rel(p) + " -> " + rel(to);
      }
      case 4: {
        if (files.empty()) return "";
        const fs::path p = pick(files);
        const fs::path d = folder() / fresh("n");
        fs::create_directory(d);
        fs::rename(p, d / p.filename());
        moved(p, d / p.filename());
        return "move " + rel(p) + " into new " + rel(d);
      }
      case 5: {
        if (dirs.empty()) return "";
        const fs::path p = pick(dirs);
        const fs::path to = p.parent_path() / fresh("dr");
        fs::rename(p, to);
        moved(p, to);
        return "rename folder " + rel(p) + " -> " + rel(to);
      }
      case 6: {
        if (files.empty()) return "";
        const fs::path p = pick(files);
        fs::remove(p);
        gone.insert(rel(p));
        return "remove " + rel(p);
      }
      case 7: {
        if (dirs.empty() || rng() % 2 != 0) return "";
        const fs::path p = pick(dirs);
        fs::remove_all(p);
        gone.insert(rel(p));
        return std::string("remove folder ") + rel(p) + (running ? "" : " (stopped)");
      }
      case 8: {
        // While stopped, a folder emptied: at the next start its removals look like an
        // unmounted disk's and are held until accepted.
        if (running || dirs.empty()) return "";
        const fs::path p = pick(dirs);
        if (fs::is_empty(p)) return "";
        for (const auto& e : fs::directory_iterator(p)) {
          gone.insert(rel(e.path()));
          fs::remove_all(e.path());
        }
        return "empty folder " + rel(p);
      }
      default: {
        // Many files at once: one rename of a folder made beside the watched tree.
        const fs::path staged = dir.path() / "staging" / fresh("bulk");
        fs::create_directory(staged);
        // Fewer without batches, which deliver 10 changes a round.
        const int n =
            batch ? 50 + static_cast<int>(rng() % 150) : 10 + static_cast<int>(rng() % 50);
        std::vector<std::pair<std::string, std::string>> made;
        for (int i = 0; i < n; ++i) {
          const std::string name = "b" + std::to_string(i), data = content();
          WriteFile(staged / name, data);
          made.emplace_back(name, data);
        }
        const fs::path to = folder() / staged.filename();
        fs::rename(staged, to);
        for (const auto& [name, data] : made) history[rel(to / name)].insert(data);
        return "bulk drop of " + std::to_string(n) + " files into " + rel(to);
      }
    }
  }

  void start(std::optional<bool> batches = std::nullopt) {
    batch = batches.value_or(rng() % 2 == 0);
    writeConfig(R"(, "stateDir": ")" + state.string() + R"(", "initialSync": true)" +
                (batch ? R"(, "maxEventsPerRound": 100000)" : ""));
    notify.Clear();
    accepted = 0;  // the holds a new run announces are counted in its own log
    std::vector<std::string> env{notify.Env()};
    for (const auto& e : disk.Env()) env.push_back(e);
    launch(env);
    done.push_back(std::string("start") + (batch ? " (batches)" : ""));
  }
  bool cutCame() const { return !disk.WaitCut(0ms).empty(); }
  // Started and ready, or cut on the way.
  void ready() {
    ASSERT_TRUE(WaitFor([&] { return notify.Has("READY=1") || cutCame(); }, 60s))
        << failure("the service did not get ready");
  }

  // Waits until the service has done nothing on either volume over three of its heartbeats in a
  // row (one at each round's end, one a second while a round's events wait for the event loop):
  // its start's saves, a round's deliveries and the log append after them are through.
  void quiet() {
    auto beats = [&] {
      const auto all = notify.Messages();
      return static_cast<size_t>(std::count(all.begin(), all.end(), "WATCHDOG=1"));
    };
    // A start with thousands of changes at a small cap takes minutes on a loaded machine: the
    // wait goes on while the service makes progress and gives up after a minute without any.
    uint64_t last = disk.Counts().at("op");
    size_t since = beats();
    bool quietNow = false;
    for (int minute = 0; minute < 20 && !quietNow; ++minute) {
      const uint64_t before = last;
      quietNow = WaitFor(
          [&] {
            const uint64_t now = disk.Counts().at("op");
            const size_t beat = beats();
            if (now != last) {
              last = now;
              since = beat;
            }
            return beat >= since + 3;
          },
          60s);
      if (last == before) break;
    }
    ASSERT_TRUE(quietNow) << failure("the service never went quiet");
  }

  // Removals held at a start are accepted as an operator would, through the binary.
  void acceptHolds() {
    const std::string log = proc->Err();
    size_t holds = 0;
    for (size_t at = log.find("holds back"); at != std::string::npos;
         at = log.find("holds back", at + 1))
      ++holds;
    if (holds <= accepted) return;
    accepted = holds;
    const auto r = RunBinary({"-accept-removals", in.string()}, dir.str());
    done.push_back("accepted held removals: " + r.out);
  }

  // Arms the next cut: a kind drawn by weight, at a count drawn from what one step makes.
  void arm(int steps) {
    int total = 0;
    for (const auto& k : kCutKinds) total += k.weight;
    int w = static_cast<int>(rng() % total);
    CutKind* k = kCutKinds;
    while (w >= k->weight) w -= (k++)->weight;
    const uint64_t span = std::max<uint64_t>(1, static_cast<uint64_t>(k->perStep * steps * 0.7));
    const uint64_t n = 1 + rng() % span;
    // Now and then only one volume's operations count: the state's are fewer.
    const char* volumes[] = {"", "", "", "", "mirror", "state"};
    const std::string volume = volumes[rng() % 6];
    disk.Arm(k->kind, n, volume);
    armed = {k, n};
    done.push_back("armed: " + std::string(k->kind) + " " + std::to_string(n) + " " + volume);
  }

  // Waits for the armed cut while the service works; cuts at rest once it has done nothing on
  // either volume for a while (or has stopped) without the cut coming.
  std::string waitForCut() {
    uint64_t last = disk.Counts().at("op");
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      if (std::string at = disk.WaitCut(100ms); !at.empty()) return at;
      if (proc && ended(proc->Pid())) break;
      const uint64_t now = disk.Counts().at("op");
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > 1200ms) {
        break;
      }
    }
    (void)disk.Request("disarm");
    if (std::string at = disk.WaitCut(0ms); !at.empty()) return at;
    disk.CutNow();
    return "rest - -";
  }

  // The machine goes down: the service dies with it, the volumes come back durable.
  void powerCut(const std::string& at) {
    const auto counts = disk.Counts();
    if (at == "rest - -" && stepsThisRun > 0) {
      // All a step's operations came: learns how many of each kind that is, for the next draws.
      for (auto& k : kCutKinds) {
        const double seen = static_cast<double>(counts.at(k.kind) - countsAtStart.at(k.kind));
        k.perStep = 0.7 * k.perStep + 0.3 * std::max(1.0, seen / stepsThisRun);
      }
    }
    std::string log;
    if (proc) {
      if (proc->Pid() > 0) ::kill(proc->Pid(), SIGKILL);
      disk.Release();
      ASSERT_NE(proc->Wait(30s), -1) << failure("the service did not die with the machine");
      log = proc->Err();
      checkRunLog(log);
      earlierLogs += log + "-- power cut at " + at + "\n";
      proc.reset();
    } else {
      disk.Release();
    }
    disk.Restore();
    countsAtStart = disk.Counts();
    stepsThisRun = 0;
    ++cuts;
    tally[category(at)]++;
    done.push_back("power cut at " + at);
    checkMirrorAfterCut(log);
  }

  static std::string category(const std::string& at) {
    std::istringstream in(at);
    std::string kind, volume, path;
    in >> kind >> volume >> path;
    if (kind == "rest" || kind == "command") return "at rest";
    std::string name = path.substr(path.rfind('/') + 1);
    if (name.empty()) return kind + " " + volume + " folder";
    if (volume == "state") {
      if (name.back() == '~') name = name.substr(1, name.find('.', 1) - 1) + " (new)";
      return kind + " state/" + name;
    }
    return kind + " mirror " + (name.back() == '~' ? "copy being written" : "entry");
  }

  // Each regular file in the mirror holds a content its path had in the watched tree at some
  // time, and each copy reported done (and not touched since) is there.
  void checkMirrorAfterCut(const std::string& log) {
    std::string problems;
    std::map<std::string, std::string> copies;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(mirror / "in", ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      const std::string r = it->path().lexically_relative(mirror / "in").string();
      if (!admitted(it->path().filename().string())) {
        leftovers.insert(r);
        continue;
      }
      if (!it->is_regular_file()) {
        copies[r] = "<dir>";
        continue;
      }
      const std::string data = ReadFile(it->path());
      copies[r] = data;
      auto h = history.find(r);
      if (h == history.end() || !h->second.contains(data)) {
        problems += "  " + r + " holds " +
                    (data.empty() ? "nothing" : "\"" + data.substr(0, 24) + "...\"") +
                    ", which its source never held\n";
      }
    }
    for (const auto& p : deliveredUntouched(log)) {
      if (!copies.contains(p))
        problems += "  " + p + " was reported copied but is not in the mirror\n";
    }
    if (!problems.empty()) ADD_FAILURE() << failure("after the power cut:\n" + problems);
  }

  // The paths whose copy the log reported done, with no later line naming them or a folder
  // above them (a later change, removal or rename may have taken them away since).
  std::set<std::string> deliveredUntouched(const std::string& log) const {
    const std::string root = in.string() + "/";
    const std::string doneLine = "Pending copy done: ";
    std::map<std::string, size_t> last;  // path -> line of its last report
    const auto all = StripLogPrefix(log);
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].starts_with(doneLine) && all[i].size() > doneLine.size() + root.size()) {
        last[all[i].substr(doneLine.size() + root.size())] = i;
      }
    }
    std::set<std::string> out;
    for (const auto& [p, at] : last) {
      bool touched = false;
      for (size_t i = at + 1; i < all.size() && !touched; ++i) {
        const size_t colon = all[i].rfind(": ");
        if (colon == std::string::npos) continue;
        const std::string x = all[i].substr(colon + 2);
        if (x.starts_with(root) && within(p, x.substr(root.size()))) touched = true;
      }
      if (!touched) out.insert(p);
    }
    return out;
  }

  // No start may find its state damaged by a cut, and no removal may be delivered that the
  // workload did not make.
  void checkRunLog(const std::string& log) {
    std::string problems;
    for (const auto& line : StripLogPrefix(log)) {
      if (line.find("is unreadable") != std::string::npos ||
          line.find("are unreadable") != std::string::npos) {
        problems += "  " + line + "\n";
      }
      const std::string removal = "File Deletion Detected: " + in.string() + "/";
      if (line.starts_with(removal)) {
        const std::string p = line.substr(removal.size());
        bool made = false;
        for (const auto& g : gone) made = made || within(p, g);
        if (!made) problems += "  a removal nobody made: " + p + "\n";
      }
    }
    if (!problems.empty()) ADD_FAILURE() << failure("in the service's log:\n" + problems);
  }

  // Relative path -> "<dir>" or the file's content, for admitted names only.
  static std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!admitted(it->path().filename().string())) continue;
      std::error_code typeEc;
      const bool isDir = fs::is_directory(fs::symlink_status(it->path(), typeEc));
      out[it->path().lexically_relative(root).string()] = isDir ? "<dir>" : ReadFile(it->path());
    }
    return out;
  }

  void converge() {
    if (!proc) {
      start();
      ASSERT_NO_FATAL_FAILURE(ready());
    }
    const bool equal = WaitFor(
        [&] {
          acceptHolds();
          return snapshot(in) == snapshot(mirror / "in");
        },
        120s);
    if (!equal) {
      std::string diff;
      const auto want = snapshot(in), got = snapshot(mirror / "in");
      for (const auto& [k, v] : want) {
        if (!got.contains(k))
          diff += "  missing in the mirror: " + k + "\n";
        else if (got.at(k) != v)
          diff += "  differs: " + k + "\n";
      }
      for (const auto& [k, v] : got)
        if (!want.contains(k)) diff += "  only in the mirror: " + k + "\n";
      FAIL() << failure("the mirror does not converge:\n" + diff);
    }
    done.push_back("-- converged");
  }

  std::string failure(const std::string& what) const {
    std::string steps;
    for (const auto& d : done) steps += "  " + d + "\n";
    return "seed " + std::to_string(seed) + ", cut " + std::to_string(cuts) + ": " + what +
           "steps:\n" + steps + "log:\n" + earlierLogs + (proc ? proc->Err() : "");
  }

  // Runs the workload with cuts until `total` cuts have come.
  void run(uint32_t s, int total) {
    seed = s == 0 ? std::random_device{}() : s;
    rng.seed(seed);
    std::cerr << "power cut test: seed " << seed << ", " << total << " cut(s)\n";
    // A first sync: files there before the first start.
    for (int i = 0; i < 8; ++i) put(in / ("start" + std::to_string(i)), content());
    countsAtStart = disk.Counts();
    while (cuts < total) {
      const bool early = !proc && rng() % 4 == 0;
      int steps = 0;
      if (!proc) {
        // Some changes while stopped, removals among them.
        for (int k = static_cast<int>(rng() % 3); k > 0; --k) {
          if (std::string w = step(false); !w.empty()) done.push_back(w + " (stopped)");
        }
        if (early) arm(2);
        start();
        ASSERT_NO_FATAL_FAILURE(ready());
      }
      if (!cutCame()) {
        if (!changesAtStart && !early) {
          ASSERT_NO_FATAL_FAILURE(quiet());
        }
        // Not while a cut is armed: the command would be held at it.
        if (!early) acceptHolds();
        steps = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < steps; ++k) {
          if (std::string w = step(true); !w.empty()) done.push_back(w);
          if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
        }
        stepsThisRun += steps;
        if (!early) arm(steps);
        if (rng() % 8 == 0) {
          ::kill(proc->Pid(), SIGTERM);
          done.push_back("stop");
        }
      }
      ASSERT_NO_FATAL_FAILURE(powerCut(waitForCut()));
      if (HasFailure()) return;
      if (cuts % 10 == 0) {
        ASSERT_NO_FATAL_FAILURE(converge());
      }
    }
    ASSERT_NO_FATAL_FAILURE(converge());
    if (proc) checkRunLog(proc->Err());
    std::string spread;
    for (const auto& [c, n] : tally) spread += "  " + std::to_string(n) + " x " + c + "\n";
    std::cerr << "power cut test: seed " << seed << ": " << cuts << " cuts:\n" << spread;
    if (!leftovers.empty()) {
      std::cerr << leftovers.size() << " temporary name(s) were left in the mirror by cuts\n";
    }
    // A start removes what the cuts left beside the copies still owed: none is left for good.
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(mirror / "in")) {
      if (!admitted(e.path().filename().string())) left.push_back(e.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " temporary name(s) left, the first "
                              << left.front();
  }

  PowerCutFs disk;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
  fs::path state;
  uint32_t seed = 0;
  std::mt19937 rng;
  int counter = 0;
  bool batch = false;
  struct {
    CutKind* kind = nullptr;
    uint64_t n = 0;
  } armed;
  std::map<std::string, uint64_t> countsAtStart;
  int stepsThisRun = 0;
  const bool changesAtStart = envUint("VORN_POWER_CUT_CHANGES_AT_START", 0) != 0;
  int cuts = 0;
  size_t accepted = 0;
  // Every content each path of the watched tree ever held (moves included), and the paths the
  // workload removed or renamed away.
  std::map<std::string, std::set<std::string>> history;
  std::set<std::string> gone;
  std::set<std::string> leftovers;
  std::map<std::string, int> tally;
  std::vector<std::string> done;
  std::string earlierLogs;
};

// Faults the cuts found, each with a cut that shows it every time: the service makes something
// in the mirror (a copy, a folder, a renamed copy), the power fails before the journal record
// that says so was flushed, and the source moves on while the service is down. Nothing would
// ever tell the next start that the mirror holds that entry.
struct FoundFault {
  const char* name;
  bool batches;
  std::function<void(PowerCutTest&)> before;  // delivered and saved before the cut is armed
  std::function<void(PowerCutTest&)> change;  // whose delivery the cut interrupts
  // The cut: at this write of the journal after the change (the first is the settled record of
  // the watched folder, whose modification comes first).
  int journalWrite;
  const char* made;  // in the mirror at the cut
  std::function<void(PowerCutTest&)> whileDown;
};

void PrintTo(const FoundFault& row, std::ostream* os) { *os << row.name; }

class FoundFaultTest : public PowerCutTest, public ::testing::WithParamInterface<FoundFault> {};

TEST_P(FoundFaultTest, StaysFixed) {
  const FoundFault& row = GetParam();
  seed = 1;
  rng.seed(seed);
  start(row.batches);
  ASSERT_NO_FATAL_FAILURE(ready());
  if (row.before) row.before(*this);
  ASSERT_NO_FATAL_FAILURE(quiet());
  disk.Arm("write", static_cast<uint64_t>(row.journalWrite), "state", "/pending");
  done.push_back("armed at journal write " + std::to_string(row.journalWrite));
  row.change(*this);
  const std::string at = disk.WaitCut(60s);
  ASSERT_EQ(at, "write state /pending") << failure("the cut did not come");
  ASSERT_NO_FATAL_FAILURE(powerCut(at));
  ASSERT_TRUE(fs::exists(mirror / "in" / row.made))
      << failure("the cut came before the mirror had it");
  row.whileDown(*this);
  ASSERT_NO_FATAL_FAILURE(converge());
}

void rename(PowerCutTest& t, const char* from, const char* to) {
  fs::rename(t.in / from, t.in / to);
  t.moved(t.in / from, t.in / to);
  t.done.push_back(std::string("rename ") + from + " -> " + to);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoundFaultTest,
    ::testing::Values(
        // A copy: its record, the copy, then its settled record: the cut comes there.
        FoundFault{"copy", false, nullptr, [](PowerCutTest& t) { t.put(t.in / "x", "x1"); }, 3, "x",
                   [](PowerCutTest& t) { rename(t, "x", "y"); }},
        FoundFault{"batched_copy", true, nullptr, [](PowerCutTest& t) { t.put(t.in / "x", "x1"); },
                   3, "x", [](PowerCutTest& t) { rename(t, "x", "y"); }},
        FoundFault{"folder", false, nullptr,
                   [](PowerCutTest& t) { fs::create_directory(t.in / "d"); }, 3, "d",
                   [](PowerCutTest& t) { rename(t, "d", "e"); }},
        // A rename: the new place's record, the old place's, the rename, then the settled record.
        FoundFault{"renamed_copy", false, [](PowerCutTest& t) { t.put(t.in / "x", "x1"); },
                   [](PowerCutTest& t) { rename(t, "x", "y"); }, 4, "y",
                   [](PowerCutTest& t) { rename(t, "y", "z"); }}),
    [](const ::testing::TestParamInfo<FoundFault>& info) { return info.param.name; });

// The flushes that only a power cut shows the need of, each with a cut that fails when that flush
// is gone. Each runs the service without batches, cuts, starts it again and waits for the mirror.
struct FlushGuard {
  const char* name;
  std::function<void(PowerCutTest&)> untilCut;
};

void PrintTo(const FlushGuard& row, std::ostream* os) { *os << row.name; }

class FlushGuardTest : public PowerCutTest, public ::testing::WithParamInterface<FlushGuard> {
 public:
  // Waits until the mirror has the copy, and the service has settled after it.
  void copied(const std::string& name, const std::string& data) {
    ASSERT_TRUE(WaitFor([&] { return ReadFile(mirror / "in" / name) == data; }, 30s))
        << failure("no copy of " + name);
    ASSERT_NO_FATAL_FAILURE(quiet());
  }
  // Whether the listing saved in the state folder (with its log) holds path.
  bool saved(const std::string& name) const {
    auto listing = ReadListingWithLog((state / "listing").string(),
                                      (state / "listing-log").string(), nullptr, nullptr);
    if (!listing) return false;
    for (const auto& e : listing->entries)
      if (e.path == (in / name).string()) return true;
    return false;
  }
};

TEST_P(FlushGuardTest, ACutRightAfterIsSurvived) {
  seed = 1;
  rng.seed(seed);
  start(false);
  ASSERT_NO_FATAL_FAILURE(ready());
  ASSERT_NO_FATAL_FAILURE(quiet());
  ASSERT_NO_FATAL_FAILURE(GetParam().untilCut(*this));
  disk.Fail("mirror", 0);
  disk.Fail("state", 0);
  ASSERT_NO_FATAL_FAILURE(converge());
  checkRunLog(proc->Err());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FlushGuardTest,
    ::testing::Values(
        // The saved listing's data flushed before its rename: a stop saves it, the cut comes
        // when the service has gone; the next start must read it.
        FlushGuard{"listing_data_before_rename",
                   [](PowerCutTest& t) {
                     t.put(t.in / "x", "x1");
                     ASSERT_NO_FATAL_FAILURE(static_cast<FlushGuardTest&>(t).copied("x", "x1"));
                     ::kill(t.proc->Pid(), SIGTERM);
                     ASSERT_TRUE(WaitFor([&] { return ended(t.proc->Pid()); }, 60s));
                     t.disk.CutNow();
                     t.powerCut("rest - -");
                   }},
        // The journal flushed before a listing that no longer reports what it holds: with the
        // listing's log full (every save writes the whole listing, and nothing but that save
        // flushes the journal) and the mirror read-only (a removal stays pending), the cut comes
        // right after a listing without the removed file is saved.
        FlushGuard{"journal_before_listing",
                   [](PowerCutTest& t) {
                     auto& g = static_cast<FlushGuardTest&>(t);
                     t.put(t.in / "x", "x1");
                     ASSERT_NO_FATAL_FAILURE(g.copied("x", "x1"));
                     t.disk.Fail("state", ENOSPC, "/listing-log");
                     t.put(t.in / "w", "w1");
                     ASSERT_TRUE(WaitFor([&] { return g.saved("w"); }, 60s))
                         << t.failure("no listing with w was saved");
                     // That save started a new log; the next change breaks it again, and what
                     // comes after waits for the next save, which flushes nothing else first.
                     auto failedAppends = [&] {
                       const std::string log = t.proc->Err();
                       size_t n = 0;
                       for (size_t at = log.find("could not save the listing's changes");
                            at != std::string::npos;
                            at = log.find("could not save the listing's changes", at + 1))
                         ++n;
                       return n;
                     };
                     const size_t failed = failedAppends();
                     t.put(t.in / "v", "v1");
                     ASSERT_TRUE(WaitFor([&] { return failedAppends() > failed; }, 60s))
                         << t.failure("the log took v");
                     t.disk.Fail("mirror", EROFS);
                     t.disk.Arm("create", 1, "state", "/.listing-log.*");
                     fs::remove(t.in / "x");
                     t.gone.insert("x");
                     t.done.push_back("remove x");
                     const std::string at = t.disk.WaitCut(60s);
                     ASSERT_TRUE(at.starts_with("create state /.listing-log.")) << t.failure(at);
                     t.powerCut(at);
                     ASSERT_FALSE(g.saved("x")) << t.failure("the listing saved still has x");
                   }},
        // A copy's folder flushed after its rename: a copy that failed once (the mirror was
        // full) is reported done when its retry succeeds, and the cut comes right then.
        FlushGuard{"copy_folder_after_rename",
                   [](PowerCutTest& t) {
                     t.disk.Fail("mirror", ENOSPC);
                     t.put(t.in / "x", "x1");
                     const std::string x = (t.in / "x").string();
                     ASSERT_TRUE(WaitFor(
                         [&] { return t.logHas("Copy of " + x + " kept pending: next try in 4s"); },
                         30s))
                         << t.failure("the copy did not fail");
                     t.disk.Fail("mirror", 0);
                     ASSERT_TRUE(t.waitLog("Pending copy done: " + x, 30s))
                         << t.failure("the copy was not retried");
                     t.disk.CutNow();
                     t.powerCut("rest - -");
                   }}),
    [](const ::testing::TestParamInfo<FlushGuard>& info) { return info.param.name; });

TEST_F(PowerCutTest, DurableModeKeepsEveryPromiseThroughPowerCuts) {
  run(envUint("VORN_POWER_CUT_SEED", kSuiteSeed),
      static_cast<int>(envUint("VORN_POWER_CUT_CUTS", 50)));
}

}  // namespace
}  // namespace vorn::testing
