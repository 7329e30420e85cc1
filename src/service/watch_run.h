// The watch run: configures the polling watcher, starts the event loop on a thread of its own
// and polls the folders on the calling thread for the life of the process. Called once, from
// the main thread, at the end of start-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/source_file.h"
#include "delivery/change_sink.h"
#include "watch/exclude_set.h"
#include "watch/file_event.h"
#include "watch/tree_watcher.h"

namespace vorn {

class DurableState;
class VersionStore;
class VornCloudHandler;

// How a watch run goes beyond its defaults; the defaults are the plain watch run.
struct WatchOptions {
  // Pause after each polling round.
  std::chrono::nanoseconds pause = std::chrono::milliseconds(500);
  // Changes handed on per round; 0 or less means 10.
  int64_t maxEvents = 0;
  // The first listing of a folder with no saved listing is delivered as creations too.
  bool initialSync = false;
  // Durable mode's state, or null: the first listing is compared with the saved one, copies
  // and uploads are journaled until they succeed, and the listing is saved as changes are taken.
  DurableState* durable = nullptr;
  // The configured "watchMode": notifications pick the folders to list, or every round lists
  // everything.
  WatchMode mode = WatchMode::kAuto;
  // The configured exclude patterns per watched folder, or null for none.
  std::shared_ptr<const ExcludeSet> excludes;
  // "keepModes": mirrored copies and folders take the source's permission bits, and mode
  // changes are handed on (to the local mirror only).
  bool keepModes = false;
  // "keepLinks": symbolic links are mirrored as links (see LocalMirror::Options::keepLinks), and
  // not uploaded.
  bool keepLinks = false;
  // "rescanSeconds": the safety listing's period in "auto" mode; zero follows its cost.
  std::chrono::seconds rescan{0};
  // "versionsDir": the local mirror keeps versions there (see LocalMirror::Options::versions);
  // null: none. Must outlive the run.
  VersionStore* versions = nullptr;
};

// One watch run: the watcher, the change sink chosen once for the whole run (the local mirror,
// literal or with its options, or the cloud upload) and the event loop. Built
// and run on the main thread.
class WatchRun {
 public:
  // cloudHandler may be null; it and runOptions.durable must outlive the run.
  WatchRun(std::vector<std::string> watchedFolders, std::string mirrorRoot, std::string workFolder,
           VornCloudHandler* cloudHandler, const WatchOptions& runOptions);
  ~WatchRun();
  WatchRun(const WatchRun&) = delete;
  WatchRun& operator=(const WatchRun&) = delete;

  // Adds the folders and polls until the process ends (or, in durable mode, a stop signal).
  void Run();

 private:
  const std::vector<std::string> folders;
  // A source link is followed only into these folders (the mirror's copies).
  const SourceScope sources;
  const std::string dstPath, workDir;
  VornCloudHandler* const handler;
  const WatchOptions options;
  TreeWatcher watcher;
  std::unique_ptr<ChangeSink> sink;
};

// handler may be null. Builds a WatchRun and runs it: returns only if polling ends, which the
// service never asks for, or, in durable mode, after a stop signal.
void StartFWatch(const std::vector<std::string>& folders, const std::string& dstPath,
                 const std::string& workDir, VornCloudHandler* handler,
                 const WatchOptions& options = {});

// Sets the watcher up as the watch run does: the cap per round, the kinds handed on (all but
// Chmod, unless keepModes), the name filter and the exclude patterns.
void configureWatcher(TreeWatcher& watcher, const WatchOptions& options);

// The watch mode a "watchMode" value names; the decoder admits only "auto" and "poll".
WatchMode watchModeNamed(std::string_view name);

using EventRoute = std::function<void(const FileEvent&)>;
using WatchErrorHandler = std::function<void(const Error&)>;

// Work the event loop does between events: run() when the time nextDue() gives has come.
struct IdleWork {
  std::function<std::optional<std::chrono::steady_clock::time_point>()> nextDue;
  std::function<void()> run;
};

// The event loop. Takes the watcher's items one at a time: logs "File Event Detected: <path>"
// and routes each event before taking the next; hands an error to onError (the watch run ends
// the process there) and then returns; logs "Watcher closed" and returns on the closed notice.
// idle, when given, runs on the same thread whenever it is due and no event is waiting.
void runEventLoop(TreeWatcher& watcher, const EventRoute& route, const WatchErrorHandler& onError,
                  const IdleWork* idle = nullptr);

}  // namespace vorn
