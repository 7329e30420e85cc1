// Bulk changes through the built service: 2,000 small files moved into a watched folder at
// once, timed until every one is in the mirror (next to `cp -r` + `sync` of the same files) and
// until every one has reached the fake storage service; each with "maxEventsPerRound" raised and
// with the default cap of 10 for reference. Prints one JSON line per figure.
//
//   bulk_bench [--files=N] [--skip-default] [--durable]
// (--skip-default leaves out the slow reference runs; --durable mirrors with a state folder)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fake_storage_service.h"
#include "notify_socket.h"
#include "process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace vorn::testing;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Each file's text carries its number, so no two files have the same content.
void makeFiles(const fs::path& folder, int n) {
  fs::create_directories(folder);
  for (int i = 0; i < n; ++i) WriteFile(folder / ("f" + std::to_string(i) + ".txt"), "small " + std::to_string(i));
}

int run(const std::string& cmd) { return std::system(cmd.c_str()); }

// One watch run over <tmp>/in, mirroring to <tmp>/mirror or uploading to storage.
struct Service {
  // Writes the config, starts the service and returns only once READY=1 has arrived, so callers
  // start their clock with start-up already over. After 60 seconds without it the whole run ends.
  Service(const fs::path& root, const std::string& extraKeys, FakeStorageService* storage)
      : notify((root / "notify.sock").string()) {
    std::string cloud = storage ? R"(, "baseUrl": ")" + storage->BaseUrl() + R"(")" : "";
    // extraKeys is pasted in right after the closing quote of dstPath, so it must be empty or
    // begin with a comma. For example, the raised cap gives "dstPath": "...", "maxEventsPerRound":
    // 100000, "vornCloud": ...
    WriteFile(root / "config.json",
              R"({"workDir": ")" + root.string() + R"(", "dstPath": ")" + (root / "mirror").string() +
                  "\"" + extraKeys + R"(, "vornCloud": {"bucketMappings": [{"folder": ")" +
                  (root / "in").string() + R"(", "bucketId": "b1"}])" + cloud + "}}");
    proc = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"-l", (root / "service.log").string()}, root.string(),
        std::vector<std::string>{"HOME=" + root.string(), notify.Env()});
    if (!WaitFor([&] { return notify.Has("READY=1"); }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "service did not get ready\n");
      std::exit(1);
    }
  }
  // Declared before proc because the process gets notify's address in its environment; members are
  // destroyed in reverse, so the socket also outlives the process object.
  NotifySocket notify;
  std::unique_ptr<BackgroundProcess> proc;
};

// Set by main before the first run and read only in mirrorRun; upload runs do not use it.
bool durable = false;

double mirrorRun(int files, std::string keys) {
  TempDir dir;
  if (durable) keys += R"(, "stateDir": ")" + (dir.path() / "state").string() + "\"";
  fs::create_directories(dir.path() / "in");
  fs::create_directories(dir.path() / "mirror" / "in");
  // The files are written before the service starts and lie in the same temporary folder as the
  // watched one. The rename below is then a single step on one file system, and writing the batch
  // is not timed.
  makeFiles(dir.path() / "staging" / "batch", files);
  Service s(dir.path(), keys, nullptr);
  const fs::path target = dir.path() / "mirror" / "in" / "batch";
  const auto t0 = Clock::now();
  fs::rename(dir.path() / "staging" / "batch", dir.path() / "in" / "batch");
  WaitFor(
      [&] {
        // Iterating a folder that is not there would throw, and the service makes this one only
        // after the rename.
        if (!fs::exists(target)) return false;
        size_t n = 0;
        for (auto it = fs::directory_iterator(target); it != fs::directory_iterator(); ++it) ++n;
        return n == static_cast<size_t>(files);
      },
      std::chrono::seconds(600));
  return seconds(Clock::now() - t0);
}

double copyReference(int files) {
  TempDir dir;
  makeFiles(dir.path() / "batch", files);
  const auto t0 = Clock::now();
  // sync is inside the timing, so the reference includes getting the data to disk and not just
  // into the page cache.
  run("cp -r '" + (dir.path() / "batch").string() + "' '" + (dir.path() / "copy").string() +
      "' && sync");
  return seconds(Clock::now() - t0);
}

double cloudRun(int files, const std::string& keys) {
  FakeStorageService storage;
  // Only the number of POSTs is needed here, not what they carried.
  storage.SetRecordBodies(false);
  storage.Start();
  storage.Script("GET", "/Api/v1/Storage/Index",
                 {{200, {{"Set-Cookie", "RequestVerificationToken=t; Path=/"}}, "<html>"}});
  storage.Script("POST", "/Api/v1/Storage/b1", {{201, {}, R"({"cgid": "c", "targetPath": "t"})"}});
  TempDir dir;
  fs::create_directories(dir.path() / "in");
  makeFiles(dir.path() / "staging" / "batch", files);
  double took;
  {
    Service s(dir.path(), keys, &storage);
    const auto t0 = Clock::now();
    fs::rename(dir.path() / "staging" / "batch", dir.path() / "in" / "batch");
    // At least, not exactly: repeated uploads or several arrivals between two looks can carry the
    // count past files, and an equality test would then never hold.
    WaitFor([&] { return storage.Requests("POST", "/Api/v1/Storage/b1").size() >= static_cast<size_t>(files); },
            std::chrono::seconds(600));
    // Taken before Kill, so stopping the service is not counted.
    took = seconds(Clock::now() - t0);
    s.proc->Kill();
  }
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  int files = 2000;
  bool skipDefault = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--files=", 0) == 0) {
      files = std::stoi(a.substr(8));
    } else if (a == "--skip-default") {
      skipDefault = true;
    } else if (a == "--durable") {
      durable = true;
    } else {
      std::fprintf(stderr, "usage: bulk_bench [--files=N] [--skip-default] [--durable]\n");
      return 2;
    }
  }
  // Far above the 2,000 files of a default run, so the cap does not split the batch. With the
  // default cap of 10 and one event per file, the same batch needs 200 rounds.
  const std::string raised = R"(, "maxEventsPerRound": 100000)";
  const double cp = copyReference(files);
  const double mirror = mirrorRun(files, raised);
  std::printf("{\"figure\":\"cp_r_sync\",\"value\":%.3f,\"unit\":\"s\",\"files\":%d}\n", cp, files);
  std::printf("{\"figure\":\"mirror_all_raised_cap\",\"value\":%.3f,\"unit\":\"s\"}\n", mirror);
  // A mirror run of 3.0 s beside a copy of 1.5 s prints 2.00. The targets are only printed;
  // missing one does not change the exit status.
  std::printf("{\"figure\":\"mirror_vs_cp_ratio\",\"value\":%.2f,\"target_max\":5}\n", mirror / cp);
  const double cloud = cloudRun(files, raised);
  std::printf("{\"figure\":\"uploaded_all_raised_cap\",\"value\":%.3f,\"unit\":\"s\",\"target_max\":15}\n",
              cloud);
  if (!skipDefault) {
    std::printf("{\"figure\":\"mirror_all_default_cap\",\"value\":%.3f,\"unit\":\"s\"}\n",
                mirrorRun(files, ""));
    std::printf("{\"figure\":\"uploaded_all_default_cap\",\"value\":%.3f,\"unit\":\"s\"}\n",
                cloudRun(files, ""));
  }
  return 0;
}
