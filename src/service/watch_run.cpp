#include "service/watch_run.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <variant>

#include "base/format.h"
#include "base/log.h"
#include "base/service_notify.h"
#include "cloud/vorn_cloud_handler.h"
#include "durable/durable_state.h"
#include "durable/status_file.h"
#include "mirror/local_mirror.h"
#include "service/excludes.h"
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

// The cloud upload: the handler alone decides what becomes of each change; its upload tasks
// keep the pending deliveries (durable mode) on threads of their own.
class CloudSink : public ChangeSink {
 public:
  CloudSink(VornCloudHandler& handler, std::string work, const TreeWatcher* watcher)
      : handler(handler), workDir(std::move(work)), watcher(watcher) {}
  void Handle(const FileEvent& event) override { handler.HandleFileOperation(event, workDir); }
  size_t Pending() const override { return handler.PendingUploads(); }
  // What an earlier run left pending is looked at again once the watcher has caught up.
  std::optional<TimePoint> NextDue() const override {
    if (watcher == nullptr || !handler.EarlierToCheck()) return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  }
  void RunDue() override {
    if (watcher != nullptr && watcher->CaughtUp()) handler.DropVanishedEarlier();
  }

 private:
  VornCloudHandler& handler;
  const std::string workDir;
  const TreeWatcher* const watcher;
};

// The one choice of where changes go, made once at start: the cloud when the handler is
// enabled, else the local mirror, with pending deliveries, batches or a first sync when the
// options ask for them, else repeating each change literally.
std::unique_ptr<ChangeSink> chooseSink(const std::string& dstPath, const std::string& workDir,
                                       VornCloudHandler* handler, const WatchOptions& options,
                                       const TreeWatcher* watcher, const SourceScope* sources) {
  DurableState* const durable = options.durable;
  if (handler != nullptr && handler->IsEnabled()) {
    if (options.keepLinks) handler->LeaveOutLinks();
    if (durable != nullptr) handler->MakeDurable(&durable->Journal(), workDir);
    return std::make_unique<CloudSink>(*handler, workDir, watcher);
  }
  LocalMirror::Options mirror;
  mirror.sources = sources;
  mirror.literal = durable == nullptr && options.maxEvents <= kMaxEventsPerRound &&
                   !options.initialSync && !options.keepModes && !options.keepLinks &&
                   options.versions == nullptr;
  if (mirror.literal) return std::make_unique<LocalMirror>(dstPath, workDir, mirror);
  mirror.journal = durable ? &durable->Journal() : nullptr;
  mirror.batch = options.maxEvents > kMaxEventsPerRound;
  // An unreadable saved listing makes the start a first sync: copies that match are kept.
  mirror.initialSync = options.initialSync || (durable && durable->CatchesUp());
  mirror.keepModes = options.keepModes;
  mirror.keepLinks = options.keepLinks;
  mirror.versions = options.versions;
  if (watcher != nullptr) {
    mirror.watcherCaughtUp = [watcher] { return watcher->CaughtUp(); };
    mirror.watcherLists = [watcher](const std::string& path) { return watcher->Lists(path); };
  }
  // The guard exists once Resume has run, before the watcher hands on anything or catches up:
  // the mirror asks only then.
  if (durable != nullptr) {
    mirror.removalHeld = [durable](const std::string& path) {
      const RemovalGuard* guard = durable->Guard();
      return guard != nullptr && guard->HeldAt(path);
    };
  }
  return std::make_unique<LocalMirror>(dstPath, workDir, mirror);
}

// The rounds' one listener: the service manager's watchdog and status line, a stop request,
// and in durable mode the removal guard, the saves and the status file.
class RunListener : public RoundListener {
 public:
  RunListener(size_t watchedFolders, const ChangeSink& changeSink, DurableState* durableState)
      : folders(watchedFolders), sink(changeSink), durable(durableState) {
    // What -status reads about pending deliveries, kept fresh every few seconds.
    if (durable) statusFile.emplace(durable->Dir());
  }
  Wants Interest() const override { return durable ? durable->Interest() : Wants{}; }
  void JudgeRemovals(RoundRemovals& round) override { durable->JudgeRemovals(round); }
  void ReferenceChanged(ReferenceChanges&& delta) override {
    durable->ReferenceChanged(std::move(delta));
  }
  void Heartbeat(TreeWatcher& watcher, bool roundEnded) override {
    NotifyWatchdog();
    if (stopRequested.load()) {
      watcher.Close();
      return;
    }
    if (!roundEnded) return;
    std::string status = fmt::format("Watching {} folder(s); {} file(s) pending", folders,
                                     durable ? sink.Pending() : size_t{0});
    // Held removals wait for the operator: the status line says so while there are any.
    if (const size_t held = durable && durable->Guard() ? durable->Guard()->HeldCount() : 0)
      status += fmt::format("; {} removal(s) held", held);
    if (status != lastStatus) NotifyStatus(lastStatus = status);
    if (durable) durable->Heartbeat(watcher, roundEnded);
    if (statusFile) statusFile->Update(durable->Journal());
  }
  // After the last round, at a stop: the status file says what is left.
  void Stopped() {
    if (statusFile) statusFile->Update(durable->Journal(), true);
  }

 private:
  const size_t folders;
  const ChangeSink& sink;
  DurableState* const durable;
  std::string lastStatus;
  std::optional<StatusFile> statusFile;
};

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
      // Whatever the route records of the event is recorded: the round it came from may be
      // counted as drained.
      watcher.Acknowledge();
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
  watcher.SetRescanPeriod(options.rescan);
  std::vector<EventOp> ops = {EventOp::Rename, EventOp::Move, EventOp::Remove, EventOp::Create,
                              EventOp::Write};
  if (options.keepModes) ops.push_back(EventOp::Chmod);
  watcher.SetOpFilter(ops);
  watcher.AddNameFilter(WatchedName);
  if (options.excludes) watcher.SetExcludes(options.excludes);
}

WatchRun::WatchRun(std::vector<std::string> watchedFolders, std::string mirrorRoot,
                   std::string workFolder, VornCloudHandler* cloudHandler,
                   const WatchOptions& runOptions)
    : folders(std::move(watchedFolders)),
      sources(folders),
      dstPath(std::move(mirrorRoot)),
      workDir(std::move(workFolder)),
      handler(cloudHandler),
      options(runOptions) {}

WatchRun::~WatchRun() = default;

void WatchRun::Run() {
  DurableState* const durable = options.durable;
  Log("Starting to watch folders:", FormatList(folders));
  if (options.excludes) LogExcludes(*options.excludes);
  const bool cloud = handler != nullptr && handler->IsEnabled();
  // Modes are a mirror's matter: uploads never see a mode change.
  WatchOptions configured = options;
  configured.keepModes = options.keepModes && !cloud;
  configureWatcher(watcher, configured);
  if (durable && options.excludes) durable->DropExcluded(*options.excludes);
  sink = chooseSink(dstPath, workDir, handler, configured, &watcher, &sources);
  const IdleWork idle{[&] { return sink->NextDue(); }, [&] { sink->RunDue(); }};

  RunListener listener(folders.size(), *sink, durable);
  if (durable) catchStopSignals();
  watcher.SetListener(&listener);

  std::thread loop([&] {
    runEventLoop(
        watcher,
        [&](const FileEvent& e) {
          sink->Handle(e);
          if (durable) durable->NoteChange();
        },
        [](const Error& e) { FatalLine(e.text); }, &idle);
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
  sink->Flush();
  if (durable && stopRequested.load()) {
    NotifyStopping();
    // The event loop is done: every change it took is in the journal or delivered.
    if (auto st = durable->Save(watcher); !st) {
      Logf("Warning: could not save the listing: {}", st.error());
    } else {
      Logf("Stopped; the listing is saved in {}", durable->ListingPath());
    }
    listener.Stopped();
  }
}

void StartFWatch(const std::vector<std::string>& folders, const std::string& dstPath,
                 const std::string& workDir, VornCloudHandler* handler,
                 const WatchOptions& options) {
  WatchRun run(folders, dstPath, workDir, handler, options);
  run.Run();
}

WatchMode watchModeNamed(std::string_view name) {
  return name == "poll" ? WatchMode::kPoll : WatchMode::kAuto;
}

}  // namespace vorn
