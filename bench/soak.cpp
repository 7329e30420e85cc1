// Soak run: the built service in cloud mode against the fake storage service, for a given time,
// under continuous churn (creates, writes, renames, deletes) over a tree of up to --files files.
// Prints JSON lines: a sample of the service's RSS, open descriptors and threads every minute,
// then a summary with RSS after warm-up and at the end, changes made, Create/Write events the
// service logged, uploads it started and uploads the server received; then checks that every
// file whose last change was a create or a write reached the server with its last content.
// Exit status 0 when nothing is missing, nothing failed and RSS did not grow after warm-up.
//
//   build/bench/soak [--minutes 10] [--files 50000] [--ops-per-sec 6] [--warmup-seconds 60]
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fake_storage_service.h"
#include "process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vorn::testing::BackgroundProcess;

struct Options {
  double minutes = 10;
  int files = 50000;
  double opsPerSec = 6;
  double warmupSeconds = -1;  // default: a fifth of the run, at most 60 s
  int folders = 100;
};

struct Sample {
  double at = 0;  // seconds since churn began
  long rssKb = 0;
  int threads = 0;
  int fds = 0;
};

// Takes one reading from /proc. A field that is absent from the status text reads as -1, and a
// descriptor folder that cannot be opened counts as 0.
Sample sampleProcess(pid_t pid, double at) {
  Sample s;
  s.at = at;
  std::string status = vorn::testing::ReadFile(fmt::format("/proc/{}/status", pid));
  auto field = [&](const std::string& name) -> long {
    // The newline and the colon pin the name to a whole field at the start of a line. The offset
    // of two skips both characters, and atol then skips blanks and stops at the unit: a line
    // "VmRSS:   5120 kB" gives 5120.
    size_t p = status.find("\n" + name + ":");
    return p == std::string::npos ? -1 : std::atol(status.c_str() + p + name.size() + 2);
  };
  s.rssKb = field("VmRSS");
  s.threads = static_cast<int>(field("Threads"));
  std::error_code ec;
  // The error_code forms end the loop quietly when the process goes away in the middle of the
  // listing, where the plain ones would throw.
  for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    s.fds++;
  }
  return s;
}

// Throws on any failure, a short write included, so the record in Tree is never updated for a file
// that was not fully written.
void writeFile(const fs::path& p, const std::string& data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + p.string());
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    ::close(fd);
    throw std::runtime_error("write " + p.string());
  }
  ::close(fd);
}

// The files of the watched tree as the churn left them.
class Tree {
 public:
  // The tree is held three ways that must list the same paths: live_ for picking at random, index_
  // for each path's place in live_, files_ for its last content. There is no lock: run fills the
  // tree before the churn thread starts, leaves it to that thread alone, and reads it again after
  // the join.
  Tree(fs::path in, fs::path staging, int folders, uint32_t seed)
      : in_(std::move(in)), staging_(std::move(staging)), folders_(folders), rng_(seed) {}

  struct File {
    std::string content;
    bool uploadable = false;  // its last change was a create or a write
  };

  size_t Size() const { return live_.size(); }
  const std::unordered_map<std::string, File>& Files() const { return files_; }

  // Meant for the time before the service starts. These files are marked as not uploadable because
  // no create or write of theirs is there to be seen.
  void Populate(int n) {
    for (int i = 0; i < n; i++) {
      std::string p = newPath("s");
      std::string c = content(p);
      writeFile(p, c);
      add(p, {c, false});
    }
  }

  void Create() {
    std::string p = newPath("n");
    put(p);
    creates++;
  }
  void Write() {
    put(pick());
    writes++;
  }
  // Moves a file within its own folder. The last content goes along, but the new path is not
  // expected on the server, even if the file was created or written just before.
  void Rename() {
    std::string from = pick();
    std::string to = (fs::path(from).parent_path() / fmt::format("r{}.dat", next_++)).string();
    fs::rename(from, to);
    // Copied before remove, which erases the entry.
    File f = files_[from];
    f.uploadable = false;
    remove(from);
    add(to, f);
    renames++;
  }
  void Delete() {
    std::string p = pick();
    fs::remove(p);
    remove(p);
    deletes++;
  }

  long creates = 0, writes = 0, renames = 0, deletes = 0;

 private:
  // Every new name takes the next value of next_, which Rename shares, so no path is ever used
  // twice. The prefix tells in the logs where a file came from: s from Populate, n from Create, r
  // from Rename.
  std::string newPath(const char* prefix) {
    int folder = static_cast<int>(rng_() % static_cast<uint32_t>(folders_));
    return (in_ / fmt::format("d{:02}", folder) / fmt::format("{}{}.dat", prefix, next_++))
        .string();
  }
  // The path and a rising version number make each content unique, so an older upload of a file
  // cannot pass for its last one. The filler is 32 to 2,079 equal letters.
  std::string content(const std::string& path) {
    size_t filler = 32 + rng_() % 2048;
    return fmt::format("{} #{}\n{}\n", path, version_++, std::string(filler, 'a' + rng_() % 26));
  }
  // Needs at least one live file, since the size is the divisor. The churn loop sees to that by
  // only creating while fewer than two files are left.
  std::string pick() { return live_[rng_() % live_.size()]; }
  // Whole files only: staged outside the tree, then renamed over the old one.
  void put(const std::string& p) {
    std::string c = content(p);
    fs::path staged = staging_ / "next";
    writeFile(staged, c);
    fs::rename(staged, p);
    // A known path keeps its place in live_; going through add again would list it twice.
    if (files_.count(p)) {
      files_[p] = {c, true};
    } else {
      add(p, {c, true});
    }
  }
  void add(const std::string& p, File f) {
    index_[p] = live_.size();
    live_.push_back(p);
    files_[p] = std::move(f);
  }
  // Removes in constant time by moving the last path into the gap: taking b out of {a, b, c} sets
  // c's index to 1 and leaves {a, c}. If p is itself the last one, its index is written again and
  // then erased, so the erase has to come last. p must not refer into live_, whose slot is
  // overwritten on the way; callers pass their own copy.
  void remove(const std::string& p) {
    size_t at = index_[p];
    index_[live_.back()] = at;
    live_[at] = live_.back();
    live_.pop_back();
    index_.erase(p);
    files_.erase(p);
  }

  fs::path in_, staging_;
  int folders_;
  std::mt19937 rng_;
  long next_ = 0, version_ = 0;
  std::vector<std::string> live_;
  std::unordered_map<std::string, size_t> index_;
  std::unordered_map<std::string, File> files_;
};

// Field name (the target path) and file content of a recorded upload body.
std::pair<std::string, std::string> uploadParts(const vorn::testing::RecordedRequest& r) {
  // Each search starts where the one before it hit, and a miss carries through as npos, so one
  // check afterwards covers them all. The closing boundary is searched from the end, so file
  // content that itself contains a line starting with two dashes is not cut short.
  const std::string& b = r.body;
  size_t n = b.find("name=\"");
  size_t ne = b.find("\"; filename=", n);
  size_t c = b.find("\r\n\r\n", ne);
  size_t ce = b.rfind("\r\n--");
  if (n == std::string::npos || ne == std::string::npos || c == std::string::npos ||
      ce == std::string::npos || ce < c + 4) {
    return {"", ""};
  }
  // The 6 skips name=" and the 4 skips the blank line after the part's headers.
  return {b.substr(n + 6, ne - n - 6), b.substr(c + 4, ce - c - 4)};
}

long countLines(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// Returns 0 when the verdict holds, 1 when it does not, and 2 when the storage service or the
// watching never got going.
int run(const Options& opt) {
  vorn::testing::TempDir dir;
  // staging lies outside data, so half-written files never appear under the watched folder, yet
  // inside the same temporary folder, so they can be renamed into place.
  fs::path data = dir.path() / "data", in = data / "in", staging = dir.path() / "staging";
  fs::create_directories(staging);
  for (int k = 0; k < opt.folders; k++) fs::create_directories(in / fmt::format("d{:02}", k));

  Tree tree(in, staging, opt.folders, 20261216);
  // Leaves room for the tree to grow: of 50,000 files, 45,000 exist at the start.
  const int initial = opt.files * 9 / 10;
  auto t0 = Clock::now();
  tree.Populate(initial);
  fmt::print(
      "{{\"bench\": \"soak\", \"phase\": \"populated\", \"files\": {}, \"seconds\": {:.1f}}}\n",
      initial, std::chrono::duration<double>(Clock::now() - t0).count());

  vorn::testing::FakeStorageService storage;
  if (!storage.Start()) {
    fmt::print(stderr, "soak: fake storage service did not start\n");
    return 2;
  }
  storage.Script("GET", "/Api/v1/Storage/Index",
                 {{200, {{"Set-Cookie", "RequestVerificationToken=soak-csrf; Path=/"}}, "<html>"}});
  storage.Script("POST", "/Api/v1/Storage/b1",
                 {{201, {}, R"({"detail": "ok", "cgid": "cg-soak", "targetPath": "soak"})"}});
  vorn::testing::WriteFile(
      dir.path() / "config.json",
      R"({"workDir": ")" + data.string() + R"(", "dstPath": ")" + (dir.path() / "mirror").string() +
          R"(", "vornCloud": {"baseUrl": ")" + storage.BaseUrl() +
          R"(", "authToken": "soak-token", "retryCount": 1, "bucketMappings": [{"folder": ")" +
          in.string() + R"(", "bucketId": "b1"}]}})");
  BackgroundProcess proc({"-d"}, dir.str(), {"HOME=" + dir.str()});
  const pid_t pid = proc.Pid();

  // Watching once a probe file is reported.
  fs::path probe = in / "probe";
  // The probe is written again every second until the log names it, because a write made before
  // the watch is in place would go unreported.
  bool watching = vorn::testing::WaitFor(
      [&] {
        writeFile(probe, "p");
        return vorn::testing::WaitFor(
            [&] {
              return proc.Err().find("File Event Detected: " + probe.string()) != std::string::npos;
            },
            1s);
      },
      120s);
  if (!watching) {
    fmt::print(stderr, "soak: the service did not start watching:\n{}\n", proc.Err());
    return 2;
  }
  // The probe's own uploads finish before counting starts: the log stays still for two seconds.
  for (size_t last = 0, now = proc.Err().size(); now != last; now = proc.Err().size()) {
    last = now;
    std::this_thread::sleep_for(2s);
  }
  // The log offset and the cleared recording start both counts at the same moment; the verdict
  // compares uploads logged with uploads received.
  const size_t logStart = proc.Err().size();
  storage.ClearRecording();

  const double duration = opt.minutes * 60;
  // A 10-minute run warms up for 60 s, a 2-minute run for 24 s.
  const double warmup = opt.warmupSeconds >= 0 ? opt.warmupSeconds : std::min(60.0, duration / 5);
  std::vector<Sample> samples;
  auto begin = Clock::now();
  auto since = [&] { return std::chrono::duration<double>(Clock::now() - begin).count(); };

  std::atomic<bool> stop{false};
  std::thread churn([&] {
    std::mt19937 rng(7);
    const auto step = std::chrono::duration<double>(1.0 / opt.opsPerSec);
    auto due = Clock::now();
    while (!stop) {
      unsigned roll = rng() % 100;
      // Of 100 rolls, 30 create, 40 write, 15 rename and 15 delete. Creates outnumber deletes, so
      // the tree grows until it reaches the limit; there, a roll below 30 falls through to a
      // write.
      if (tree.Size() < 2 || (roll < 30 && static_cast<int>(tree.Size()) < opt.files)) {
        tree.Create();
      } else if (roll < 70) {
        tree.Write();
      } else if (roll < 85) {
        tree.Rename();
      } else {
        tree.Delete();
      }
      // The due time moves by a fixed step and not from the current time, so after a slow change
      // the loop catches up and the average rate holds.
      due += std::chrono::duration_cast<Clock::duration>(step);
      std::this_thread::sleep_until(due);
    }
  });

  double nextReport = 0;
  while (since() < duration) {
    Sample s = sampleProcess(pid, since());
    samples.push_back(s);
    if (s.at >= nextReport) {
      fmt::print(
          "{{\"bench\": \"soak\", \"phase\": \"sample\", \"seconds\": {:.0f}, \"rss_kb\": {}, "
          "\"fds\": {}, \"threads\": {}, \"requests_received\": {}}}\n",
          s.at, s.rssKb, s.fds, s.threads, storage.RequestCount());
      std::fflush(stdout);
      nextReport += 60;
    }
    // A wait of zero only polls, and -1 means still running. If the service has ended, sampling
    // stops and the verdict reports it.
    if (proc.Wait(0s) != -1) break;
    std::this_thread::sleep_for(5s);
  }
  // The tree may be read only after the join; until then the churn thread can still be in the
  // middle of a change.
  stop = true;
  churn.join();
  // Taken before the drain, so the growth check compares two readings made under load.
  const Sample atChurnEnd = sampleProcess(pid, since());

  // Drain: the watcher may still hold changes beyond its per-round cap.
  size_t lastSize = 0;
  int stillFor = 0;
  auto drainStart = Clock::now();
  // Ends after ten looks in a row, one second apart, with no growth in the log, after ten minutes,
  // or when the service ends.
  while (stillFor < 10 && Clock::now() - drainStart < 10min && proc.Wait(0s) == -1) {
    size_t now = proc.Err().size();
    stillFor = now == lastSize ? stillFor + 1 : 0;
    lastSize = now;
    std::this_thread::sleep_for(1s);
  }
  const double drainSeconds = std::chrono::duration<double>(Clock::now() - drainStart).count();
  const Sample drained = sampleProcess(pid, since());
  // Has to be read before Kill, after which the process is gone in any case.
  const bool alive = proc.Wait(0s) == -1;
  proc.Kill();

  // What the service logged, and what the server received.
  std::string log = proc.Err().substr(logStart);
  std::vector<std::string> lines = vorn::testing::StripLogPrefix(log);
  std::map<std::string, std::vector<std::string>> received;  // target path -> contents in order
  long unreadable = 0;
  auto posts = storage.Requests("POST", "/Api/v1/Storage/b1");
  for (const auto& r : posts) {
    auto [target, content] = uploadParts(r);
    if (target.empty()) {
      unreadable++;
    } else {
      received[target].push_back(std::move(content));
    }
  }
  long missing = 0, staleLast = 0, expected = 0;
  std::vector<std::string> missingPaths;
  for (const auto& [path, file] : tree.Files()) {
    if (!file.uploadable) continue;
    expected++;
    // Targets are relative to the service's workDir, which is data: data/in/d03/n7.dat is looked
    // up as in/d03/n7.dat.
    auto it = received.find(fs::relative(path, data).string());
    // A file is missing when its last content never arrived at all. If it arrived but a different
    // content came after it, the file counts in staleLast, which is reported without affecting the
    // verdict.
    if (it == received.end() ||
        std::find(it->second.begin(), it->second.end(), file.content) == it->second.end()) {
      // Counts every missing file but keeps only the first three paths for the report.
      if (missing++ < 3) missingPaths.push_back(path);
    } else if (it->second.back() != file.content) {
      staleLast++;
    }
  }

  // RSS after warm-up: the first sample at or after it; the end: the last sample of the churn.
  Sample warm = samples.empty() ? atChurnEnd : samples.back();
  long peakAfterWarmup = 0;
  for (const auto& s : samples) {
    if (s.at >= warmup) {
      warm = s;
      break;
    }
  }
  for (const auto& s : samples) {
    if (s.at >= warmup) peakAfterWarmup = std::max(peakAfterWarmup, s.rssKb);
  }
  const long events = countLines(lines, "File Event Detected:");
  const long uploadsStarted = countLines(lines, "Uploading file to VornCloud:");
  const long uploadsOk = countLines(lines, "Successfully uploaded to VornCloud:");
  const long uploadsFailed = countLines(lines, "Failed to upload file to VornCloud:");
  const long renamesLogged = countLines(lines, "File renamed locally:");
  const long deletesLogged = countLines(lines, "File deleted locally:");
  // Allows a tenth plus 2,048 kB of growth: from 20,000 kB after warm-up, up to 24,048 kB still
  // counts as flat.
  const bool rssFlat = atChurnEnd.rssKb <= warm.rssKb + warm.rssKb / 10 + 2048;
  // Uploads started, uploads logged as successful and requests received must all be the same
  // number, so a lost or repeated request fails the run even when every content arrived.
  const bool ok = alive && missing == 0 && unreadable == 0 && uploadsFailed == 0 &&
                  uploadsStarted == static_cast<long>(posts.size()) &&
                  uploadsOk == uploadsStarted && rssFlat;

  fmt::print(
      "{{\"bench\": \"soak\", \"phase\": \"summary\", \"minutes\": {:.2f}, \"files_at_end\": {}, "
      "\"warmup_seconds\": {:.0f}, \"rss_kb_after_warmup\": {}, \"rss_kb_at_churn_end\": {}, "
      "\"rss_kb_peak_after_warmup\": {}, \"rss_kb_after_drain\": {}, \"fds_after_warmup\": {}, "
      "\"fds_at_churn_end\": {}, \"fds_after_drain\": {}, \"threads_after_warmup\": {}, "
      "\"threads_at_churn_end\": {}, \"threads_after_drain\": {}, \"drain_seconds\": {:.0f}}}\n",
      since() / 60, tree.Size(), warmup, warm.rssKb, atChurnEnd.rssKb, peakAfterWarmup,
      drained.rssKb, warm.fds, atChurnEnd.fds, drained.fds, warm.threads, atChurnEnd.threads,
      drained.threads, drainSeconds);
  fmt::print(
      "{{\"bench\": \"soak\", \"phase\": \"changes\", \"made_creates\": {}, \"made_writes\": {}, "
      "\"made_renames\": {}, \"made_deletes\": {}, \"events_logged\": {}, "
      "\"create_write_uploads_started\": {}, \"uploads_received\": {}, \"uploads_ok_logged\": {}, "
      "\"uploads_failed_logged\": {}, \"renames_logged\": {}, \"deletes_logged\": {}, "
      "\"files_expected_uploaded\": {}, \"missing\": {}, \"last_upload_not_last_content\": {}, "
      "\"unreadable_bodies\": {}}}\n",
      tree.creates, tree.writes, tree.renames, tree.deletes, events, uploadsStarted, posts.size(),
      uploadsOk, uploadsFailed, renamesLogged, deletesLogged, expected, missing, staleLast,
      unreadable);
  for (const auto& path : missingPaths) {
    fmt::print(stderr, "soak: missing {}; the service's lines about it:\n", path);
    for (const auto& l : lines) {
      // The bare file name is enough to find a file's lines, as its number is never given out
      // twice.
      if (l.find(fs::path(path).filename().string()) != std::string::npos) {
        fmt::print(stderr, "  {}\n", l);
      }
    }
  }
  if (!alive) fmt::print(stderr, "soak: the service ended early:\n{}\n", proc.Err());
  fmt::print(
      "{{\"bench\": \"soak\", \"phase\": \"verdict\", \"ok\": {}, \"alive\": {}, "
      "\"rss_flat\": {}}}\n",
      ok, alive, rssFlat);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Moves i onto the value, so the outer loop goes on with the next flag. Text that is not a
    // number reads as 0, which the check after the loop turns down for minutes, files and
    // ops-per-sec.
    auto value = [&]() -> double {
      if (i + 1 >= argc) {
        fmt::print(stderr, "soak: {} needs a value\n", a);
        std::exit(2);
      }
      return std::atof(argv[++i]);
    };
    if (a == "--minutes") {
      opt.minutes = value();
    } else if (a == "--files") {
      opt.files = static_cast<int>(value());
    } else if (a == "--ops-per-sec") {
      opt.opsPerSec = value();
    } else if (a == "--warmup-seconds") {
      opt.warmupSeconds = value();
    } else {
      fmt::print(stderr,
                 "usage: soak [--minutes 10] [--files 50000] [--ops-per-sec 6] "
                 "[--warmup-seconds S]\n");
      return 2;
    }
  }
  // With the smallest allowed tree of 10 files, 9 exist at the start. The warm-up is not checked
  // here because a negative value selects the default.
  if (opt.minutes <= 0 || opt.files < 10 || opt.opsPerSec <= 0) {
    fmt::print(stderr, "soak: minutes, files and ops-per-sec must be positive (files >= 10)\n");
    return 2;
  }
  return run(opt);
}
