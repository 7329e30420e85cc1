#include "service/watch_run.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <variant>

#include "service/durable_state.h"
#include "service/excludes.h"
#include "service/status_command.h"
#include "mirror/plain_mirror.h"
#include "mirror/local_mirror.h"
#include "base/format.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "cloud/vorn_cloud_handler.h"
#include "watch/name_filter.h"

namespace vorn {

namespace {

constexpr int kMaxEventsPerRound = 10;

// Set by SIGTERM or SIGINT in durable mode; the polling thread sees it at its next heartbeat.
std::atomic<bool> stopRequested{false};

void requestStop(int) { stopRequested.store(true); }

// In durable mode a stop saves the listing first, so a restart with nothing changed repeats
// nothing; without it, the signals keep their default action.
void catchStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = requestStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Routes one event: to the local mirror when handler is null or not enabled, otherwise to the
// handler, which alone decides what becomes of it.
void routeEvent(const FileEvent& event, const std::string& dstPath, const std::string& workDir,
                VornCloudHandler* handler) {
  if (handler == nullptr || !handler->IsEnabled()) {
    // The plain mirror logs its errors and goes on with the next event.
    (void)executeFilesystemOperation(event, dstPath, workDir);
  } else {
    handler->HandleFileOperation(event, workDir);
  }
}

}  // namespace

void runEventLoop(TreeWatcher& watcher, const EventRoute& route, const WatchErrorHandler& onError,
                  const IdleWork* idle) {
  for (;;) {
    WatchItem item;
    if (idle == nullptr) {
      item = watcher.Next();
    } else {
      auto due = idle->nextDue();
      auto next = watcher.NextUntil(
          due.value_or(std::chrono::steady_clock::now() + std::chrono::seconds(1)));
      if (!next) {
        if (due) idle->run();
        continue;
      }
      item = std::move(*next);
    }
    if (auto* event = std::get_if<FileEvent>(&item)) {
      Log("File Event Detected:", event->Path);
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

void configureWatcher(TreeWatcher& watcher, const WatchOptions& options) {
  const int64_t cap = options.maxEvents > 0 ? options.maxEvents : kMaxEventsPerRound;
  watcher.SetMaxEvents(static_cast<int>(std::min<int64_t>(cap, INT32_MAX)));
  watcher.SetWatchMode(options.mode);
  std::vector<EventOp> ops = {EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create,
                              EventOp::Write};
  if (options.keepModes) ops.push_back(EventOp::Chmod);
  watcher.SetOpFilter(ops);
  watcher.AddNameFilter(WatchedName);
  if (options.excludes) watcher.SetExcludes(options.excludes);
}

void StartFWatch(const std::vector<std::string>& folders, const std::string& dstPath,
                 const std::string& workDir, VornCloudHandler* handler,
                 const WatchOptions& options) {
  DurableState* const durable = options.durable;
  Log("Starting to watch folders:", FormatList(folders));
  if (options.excludes) LogExcludes(*options.excludes);
  const bool cloud = handler != nullptr && handler->IsEnabled();
  // Modes are a mirror's matter: uploads never see a mode change.
  const bool keepModes = options.keepModes && !cloud;
  TreeWatcher watcher;
  {
    WatchOptions configured = options;
    configured.keepModes = keepModes;
    configureWatcher(watcher, configured);
  }

  // The plain mirror unless durable mode, a raised cap or an initial sync asks for more.
  std::unique_ptr<LocalMirror> copies;
  std::optional<IdleWork> idle;
  if (durable != nullptr && cloud) {
    handler->MakeDurable(&durable->Journal(), workDir);
  } else if (!cloud && (durable != nullptr || options.maxEvents > kMaxEventsPerRound ||
                        options.initialSync || keepModes)) {
    LocalMirror::Options mirror;
    mirror.journal = durable ? &durable->Journal() : nullptr;
    mirror.batch = options.maxEvents > kMaxEventsPerRound;
    // An unreadable saved listing makes the start a first sync: copies that match are kept.
    mirror.initialSync = options.initialSync || (durable && durable->CatchesUp());
    mirror.keepModes = keepModes;
    copies = std::make_unique<LocalMirror>(dstPath, workDir, mirror);
    idle = IdleWork{[&] { return copies->NextDue(); }, [&] { copies->RunDue(); }};
  }
  auto pendingCount = [&] { return durable ? durable->Journal().Count() : size_t{0}; };
  std::string lastStatus;
  // What -status reads about pending deliveries, kept fresh every few seconds.
  std::optional<StatusFile> statusFile;
  if (durable) statusFile.emplace(durable->Dir());
  if (durable) catchStopSignals();
  watcher.SetHeartbeat([&](bool roundEnded) {
    NotifyWatchdog();
    if (stopRequested.load()) {
      watcher.Close();
      return;
    }
    if (!roundEnded) return;
    std::string status =
        fmt::format("Watching {} folder(s); {} file(s) pending", folders.size(), pendingCount());
    // Held removals wait for the operator: the status line says so while there are any.
    if (const size_t held = durable && durable->Guard() ? durable->Guard()->HeldCount() : 0)
      status += fmt::format("; {} removal(s) held", held);
    if (status != lastStatus) NotifyStatus(lastStatus = status);
    if (durable) durable->AfterRound(watcher);
    if (statusFile) statusFile->Update(durable->Journal());
  });

  std::thread loop([&] {
    runEventLoop(
        watcher,
        [&](const FileEvent& e) {
          if (copies) {
            copies->Handle(e);
          } else {
            routeEvent(e, dstPath, workDir, handler);
          }
          if (durable) durable->NoteChange();
        },
        [](const Error& e) { FatalLine(e.text); }, idle ? &*idle : nullptr);
  });
  for (const auto& folder : folders) {
    if (auto st = watcher.AddRecursive(folder); !st) FatalLine(st.error().text);
  }
  if (durable) {
    if (auto st = durable->Resume(watcher, options.initialSync); !st) {
      Logf("Warning: durable state: {}", st.error());
    }
  } else if (options.initialSync) {
    if (auto st = SeedRootsOnly(watcher); !st) FatalLine(st.error().text);
  }
  NotifyReady();
  if (auto st = watcher.Start(options.pause); !st) FatalLine(st.error().text);
  watcher.Close();
  loop.join();
  if (copies) copies->Flush();
  if (durable && stopRequested.load()) {
    NotifyStopping();
    // The event loop is done: every change it took is in the journal or delivered.
    if (auto st = durable->Save(watcher); !st) {
      Logf("Warning: could not save the listing: {}", st.error());
    } else {
      Logf("Stopped; the listing is saved in {}", durable->ListingPath());
    }
    if (statusFile) statusFile->Update(durable->Journal(), true);
  }
}

WatchMode watchModeNamed(std::string_view name) {
  return name == "poll" ? WatchMode::kPoll : WatchMode::kAuto;
}

}  // namespace vorn
