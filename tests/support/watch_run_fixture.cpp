/*
 * Prepares a folder tree and a config file for the service, runs it in the background and checks
 * its log. A test writes the config, launches, drops files into a folder and waits for log lines,
 * which are read from the child's standard error.
 */
#include "watch_run_fixture.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>

namespace vorn::testing {

namespace fs = std::filesystem;

void WatchRunFixture::SetUp() {
  data = dir.path() / "data";
  in = data / "in";
  mirror = dir.path() / "mirror";
  fs::create_directories(in);
  fs::create_directories(mirror / "in");
  fs::create_directories(dir.path() / "staging");
}

// topKeys and cloudKeys are pasted right after a finished value, so each must be empty or begin
// with a comma.
void WatchRunFixture::writeConfig(const std::string& topKeys, const std::string& cloudKeys,
                                  const std::string& bucket) {
  WriteFile(dir.path() / "config.json",
            R"({"workDir": ")" + data.string() + R"(", "dstPath": ")" + mirror.string() + "\"" +
                topKeys + R"(, "vornCloud": {"bucketMappings": [{"folder": ")" + in.string() +
                R"(", "bucketId": ")" + bucket + "\"}]" + cloudKeys + "}}");
}

void WatchRunFixture::launch(const std::vector<std::string>& extraEnv, RunAs as) {
  std::vector<std::string> env{"HOME=" + dir.str()};
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  proc = std::make_unique<BackgroundProcess>(std::vector<std::string>{"-d"}, dir.str(), env, as);
}

void WatchRunFixture::launchReady(NotifySocket& notify) {
  // Cleared before the launch, so that a READY=1 from an earlier run cannot count for this one.
  notify.Clear();
  launch({notify.Env()});
  ASSERT_TRUE(WaitFor([&] { return notify.Has("READY=1"); }, std::chrono::seconds(30)))
      << proc->Err();
}

void WatchRunFixture::stopService() {
  ::kill(proc->Pid(), SIGTERM);
  // A service that dies from SIGTERM instead of handling it gives 143 (128 + 15) and fails here.
  ASSERT_EQ(proc->Wait(std::chrono::seconds(30)), 0) << proc->Err();
  proc.reset();
}

std::vector<std::string> WatchRunFixture::lines() const { return StripLogPrefix(proc->Err()); }

bool WatchRunFixture::logHas(const std::string& line) const { return logCount(line) > 0; }

// Counts whole lines equal to line, without the time prefix; a partial match does not count.
size_t WatchRunFixture::logCount(const std::string& line) const {
  auto all = lines();
  return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

bool WatchRunFixture::waitLog(const std::string& line, std::chrono::milliseconds limit) const {
  return WaitFor([&] { return logHas(line); }, limit);
}

void WatchRunFixture::drop(const fs::path& to, const std::string& content, mode_t mode) {
  fs::path staged = dir.path() / "staging" / to.filename();
  WriteFile(staged, content);
  ::chmod(staged.c_str(), mode);
  // The rename shows a watcher the file complete and with its final mode, never half written.
  fs::rename(staged, to);
}

}  // namespace vorn::testing
