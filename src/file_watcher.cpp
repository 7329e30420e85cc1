/*
 * Polls folders on the calling thread and applies the resulting events, one at a time, on a second
 * thread. Each event goes either to the local mirror or to the cloud handler, not to both. The
 * event thread must be running before polling starts, and it ends only on an error item or once
 * the watcher is closed.
 */
#include "file_watcher.h"

#include <thread>
#include <variant>

#include "local_mirror.h"
#include "platform/format.h"
#include "platform/log.h"
#include "vorn_cloud_handler.h"

namespace vorn {

namespace {

constexpr int kMaxEventsPerCycle = 10;
constexpr std::chrono::milliseconds kPollInterval{500};

}  // namespace

// Judges a name by its last byte alone: "a.txt" passes through its "t", while "a.txt~" and an
// empty name do not.
bool watchedName(std::string_view name) {
  if (name.empty()) return false;
  const unsigned char c = static_cast<unsigned char>(name.back());
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

void routeEvent(const FileEvent& event, const std::string& dstPath, const std::string& workDir,
                VornCloudHandler* handler) {
  // The handler is asked again for each event. The mirror's returned status can be dropped here
  // because the mirror logs its own failures.
  if (handler == nullptr || !handler->IsEnabled()) {
    executeFilesystemOperation(event, dstPath, workDir);
  } else {
    handler->HandleFileOperation(event, workDir);
  }
}

void runEventLoop(PollWatcher& watcher, const EventRoute& route, const WatchErrorHandler& onError) {
  for (;;) {
    WatchItem item = watcher.Next();
    if (auto* event = std::get_if<FileEvent>(&item)) {
      Log("File Event Detected:", event->Path);
      // Routing finishes before the next item is taken, so events are applied in the order the
      // watcher gives them.
      route(*event);
    } else if (auto* err = std::get_if<Error>(&item)) {
      onError(*err);
      return;
    } else {
      LogLine("Watcher closed");
      return;
    }
  }
}

void watchFolders(const std::vector<std::string>& folders, const std::string& dstPath,
                  const std::string& workDir, VornCloudHandler* handler,
                  std::chrono::nanoseconds pause, WatchMode mode) {
  Log("Starting to watch folders:", FormatList(folders));
  PollWatcher watcher;
  watcher.SetWatchMode(mode);
  watcher.SetMaxEvents(kMaxEventsPerCycle);
  watcher.SetOpFilter(
      {EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create, EventOp::Write});
  watcher.AddNameFilter(watchedName);

  // The thread uses this function's locals and parameters by reference, so it has to be joined
  // before the function returns.
  std::thread loop([&] {
    runEventLoop(
        watcher, [&](const FileEvent& e) { routeEvent(e, dstPath, workDir, handler); },
        [](const Error& e) { FatalLine(e.text); });
  });
  for (const auto& folder : folders) {
    if (auto st = watcher.AddRecursive(folder); !st) FatalLine(st.error().text);
  }
  if (auto st = watcher.Start(pause); !st) FatalLine(st.error().text);
  // Closing comes before the join: the loop would otherwise keep waiting for an item and the join
  // would not end.
  watcher.Close();
  loop.join();
}

void StartFWatch(const std::vector<std::string>& folders, const std::string& dstPath,
                 const std::string& workDir, VornCloudHandler* handler, WatchMode mode) {
  watchFolders(folders, dstPath, workDir, handler, kPollInterval, mode);
}

// Only the exact name "poll" selects polling; an empty or unknown name falls back to kAuto.
WatchMode watchModeNamed(std::string_view name) {
  return name == "poll" ? WatchMode::kPoll : WatchMode::kAuto;
}

}  // namespace vorn
