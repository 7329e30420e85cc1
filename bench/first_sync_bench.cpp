// A first sync through the built service, next to the tools a new user compares it with, each
// measured in the same run on the same tree: 50,000 small files (sizes spread up to 8 KiB, 100 a
// folder) in durable mode with "initialSync" and the raised cap.
//   - into an empty mirror, until the first round has ended (every copy in place and flushed),
//     beside `cp -a` + `sync` and `rsync -a` + `sync` (rsync when it is installed);
//   - a second start of the same service: how long until its first round ends, and how many
//     copies it made (none is right);
//   - a fresh state folder over a mirror that already holds every file, beside `rsync -a` of the
//     same (both read every file's metadata on both sides).
// Prints one JSON line per figure; a ratio line carries its target.
//
//   first_sync_bench [--files=N]
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "notify_socket.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace vorn::testing;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

double timed(const std::string& cmd) {
  run("sync");
  const auto t0 = Clock::now();
  if (run(cmd) != 0) {
    std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    std::exit(1);
  }
  return seconds(Clock::now() - t0);
}

void makeTree(const fs::path& root, int files) {
  for (int i = 0; i < files; ++i) {
    const fs::path folder = root / ("d" + std::to_string(i / 100));
    if (i % 100 == 0) fs::create_directories(folder);
    const size_t size = (static_cast<size_t>(i) * 7919) % 8193;
    WriteFile(folder / ("f" + std::to_string(i) + ".dat"), std::string(size, 'a' + i % 26));
  }
}

size_t countFiles(const fs::path& root) {
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it)
    n += it->is_regular_file() ? 1 : 0;
  return n;
}

// Each mirror file's inode: a copy puts a new file in place, so a changed inode is a copy made.
std::map<std::string, ino_t> inodes(const fs::path& root) {
  std::map<std::string, ino_t> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[it->path()] = st.st_ino;
  }
  return out;
}

size_t copiesMade(const std::map<std::string, ino_t>& before,
                  const std::map<std::string, ino_t>& after) {
  size_t n = 0;
  for (const auto& [path, ino] : after) {
    const auto was = before.find(path);
    n += was == before.end() || was->second != ino ? 1 : 0;
  }
  return n;
}

// One start of the service over <root>/in, mirroring into <root>/<mirror>, until its first round
// has ended (the first status it reports comes at a round's end, after the round's deliveries);
// then it is stopped as systemd would. Returns the time and the copies it made.
struct Start {
  double took;
  size_t copies;
};
Start startOnce(const fs::path& root, const std::string& mirror, const std::string& state) {
  WriteFile(root / "config.json", R"({"workDir": ")" + root.string() + R"(", "dstPath": ")" +
                                      (root / mirror).string() + R"(", "stateDir": ")" +
                                      (root / state).string() +
                                      R"(", "initialSync": true, "maxEventsPerRound": 100000,)" +
                                      R"( "vornCloud": {"bucketMappings": [{"folder": ")" +
                                      (root / "in").string() + R"(", "bucketId": "b1"}]}})");
  const fs::path log = root / "service.log";
  fs::remove(log);
  const auto before = inodes(root / mirror);
  NotifySocket notify((root / "notify.sock").string());
  run("sync");
  const auto t0 = Clock::now();
  BackgroundProcess proc({"-l", log.string()}, root.string(),
                         {"HOME=" + root.string(), notify.Env()});
  const bool ended = WaitFor(
      [&] {
        const auto all = notify.Messages();
        return std::any_of(all.begin(), all.end(),
                           [](const std::string& m) { return m.starts_with("STATUS=Watching"); });
      },
      std::chrono::seconds(1200));
  const double took = seconds(Clock::now() - t0);
  ::kill(proc.Pid(), SIGTERM);
  proc.Wait(std::chrono::seconds(300));
  if (!ended) {
    std::fprintf(stderr, "the first round never ended\n");
    std::exit(1);
  }
  return {took, copiesMade(before, inodes(root / mirror))};
}

void figure(const char* name, double value, const char* unit) {
  std::printf("{\"figure\":\"%s\",\"value\":%.3f,\"unit\":\"%s\"}\n", name, value, unit);
}
void ratio(const char* name, double value, double target) {
  std::printf("{\"figure\":\"%s\",\"value\":%.2f,\"target_max\":%.2f,\"holds\":%s}\n", name, value,
              target, value <= target ? "true" : "false");
}

}  // namespace

int main(int argc, char** argv) {
  int files = 50000;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--files=")) {
      files = std::stoi(a.substr(8));
    } else {
      std::fprintf(stderr, "usage: first_sync_bench [--files=N]\n");
      return 2;
    }
  }
  TempDir dir;
  const fs::path root = dir.path();
  const std::string q = "'";
  makeTree(root / "in", files);
  const bool haveRsync = run("command -v rsync >/dev/null") == 0;

  const double cp = timed("cp -a " + q + (root / "in").string() + q + " " + q +
                          (root / "ref-cp").string() + q + " && sync");
  figure("cp_a_sync", cp, "s");
  double rsync = 0, rsyncFull = 0;
  if (haveRsync) {
    const std::string rs = "rsync -a " + q + (root / "in").string() + "/" + q + " " + q +
                           (root / "ref-rsync").string() + "/" + q;
    rsync = timed(rs + " && sync");
    rsyncFull = timed(rs);
    figure("rsync_a_sync", rsync, "s");
    figure("rsync_a_mirror_full", rsyncFull, "s");
  } else {
    std::fprintf(stderr, "rsync is not installed: its figures are left out\n");
  }

  fs::create_directories(root / "mirror" / "in");
  const Start first = startOnce(root, "mirror", "state");
  figure("first_sync_empty_mirror", first.took, "s");
  std::printf("{\"figure\":\"first_sync_empty_mirror_copies\",\"value\":%zu}\n", first.copies);
  if (countFiles(root / "mirror" / "in") != static_cast<size_t>(files)) {
    std::fprintf(stderr, "the first round ended before every copy was in place\n");
    return 1;
  }
  ratio("first_sync_vs_cp_a", first.took / cp, 1.3);
  if (haveRsync) ratio("first_sync_vs_rsync_a", first.took / rsync, 1.0);

  const Start second = startOnce(root, "mirror", "state");
  figure("second_start", second.took, "s");
  std::printf("{\"figure\":\"second_start_copies\",\"value\":%zu,\"target_max\":0}\n",
              second.copies);

  // A mirror that already holds every file (cp -a kept the times), a state folder never used.
  fs::create_directories(root / "full");
  fs::rename(root / "ref-cp", root / "full" / "in");
  const Start full = startOnce(root, "full", "state-full");
  figure("first_sync_full_mirror", full.took, "s");
  std::printf("{\"figure\":\"first_sync_full_mirror_copies\",\"value\":%zu,\"target_max\":0}\n",
              full.copies);
  if (haveRsync) ratio("first_sync_full_mirror_vs_rsync_a", full.took / rsyncFull, 0.5);
  return 0;
}
