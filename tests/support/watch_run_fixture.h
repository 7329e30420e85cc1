// The common ground of the tests that run the built binary's watch run: a folder <tmp>/data/in
// watched with working directory <tmp>/data and mirror <tmp>/mirror, its configuration file,
// the process, its log, and a way to put files in place in one step.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "notify_socket.h"
#include "process.h"

namespace vorn::testing {

class WatchRunFixture : public ::testing::Test {
 public:
  void SetUp() override;

  // Writes config.json. topKeys and cloudKeys are further keys of the top level and of the
  // "vornCloud" section, each with its leading comma.
  void writeConfig(const std::string& topKeys = "", const std::string& cloudKeys = "",
                   const std::string& bucket = "b1");
  // Starts the service with -d (log on standard error) and HOME set to the test's folder.
  void launch(const std::vector<std::string>& extraEnv = {}, RunAs as = {});
  // launch, telling the service to report to notify, then waits until it reports READY=1 (its
  // first listing is done).
  void launchReady(NotifySocket& notify);
  // Stops the service as a service manager does (SIGTERM) and expects a clean exit.
  void stopService();

  std::vector<std::string> lines() const;
  bool logHas(const std::string& line) const;
  size_t logCount(const std::string& line) const;
  bool waitLog(const std::string& line,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Puts a file into place in one step (written beside, then renamed), so the watcher sees it
  // whole.
  void drop(const std::filesystem::path& to, const std::string& content, mode_t mode = 0644);

  TempDir dir;
  std::filesystem::path data, in, mirror;
  std::unique_ptr<BackgroundProcess> proc;
};

}  // namespace vorn::testing
