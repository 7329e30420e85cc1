#include "watch/tree_watcher.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/paths.h"
#include "watch/carry_over.h"
#include "watch/entry_stat.h"
#include "watch/exclude_set.h"
#include "watch/listing_entries.h"
#include "watch/listing_walk.h"
#include "watch/notified_listing.h"
#include "watch/round_pipeline.h"
#include "watch/tree_listing.h"

namespace vorn {
namespace {

std::chrono::nanoseconds processCpu() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The callback of a watcher the calling thread is in, if any (see refuseCallback).
struct CallbackFrame {
  const TreeWatcher* watcher = nullptr;
  const char* name = nullptr;
  bool heartbeat = false;
};
thread_local CallbackFrame currentCallback;

// Marks the calling thread as inside one of the watcher's callbacks for its scope.
class InCallback {
 public:
  InCallback(const TreeWatcher* watcher, const char* name, bool heartbeat = false)
      : outer(currentCallback) {
    currentCallback = CallbackFrame{watcher, name, heartbeat};
  }
  ~InCallback() { currentCallback = outer; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  const CallbackFrame outer;
};

}  // namespace

void TreeWatcher::refuseCallback(const char* method, bool allowedInHeartbeat) const {
  const CallbackFrame& in = currentCallback;
  if (in.watcher != this || (in.heartbeat && allowedInHeartbeat)) return;
  Fatalf("error: the watcher's {} called TreeWatcher::{}, which it must not", in.name, method);
}

TreeWatcher::TreeWatcher(unsigned workers)
    : workers(workers ? workers : std::clamp(std::thread::hardware_concurrency(), 1u, 4u)),
      reference(std::make_unique<TreeListing>()),
      devices(std::make_shared<DeviceTable>()),
      notified(std::make_unique<NotifiedListing>(stateMu, *devices)) {}

TreeWatcher::~TreeWatcher() = default;

void TreeWatcher::SetMaxEvents(int maxPerRound) {
  refuseCallback("SetMaxEvents");
  MutexLock lock(stateMu);
  maxEvents = maxPerRound;
}

void TreeWatcher::SetOpFilter(const std::vector<EventOp>& ops) {
  refuseCallback("SetOpFilter");
  MutexLock lock(stateMu);
  opMask = 0;
  for (EventOp op : ops) opMask |= uint64_t{1} << static_cast<int>(op);
}

void TreeWatcher::AddNameFilter(NameFilter filter) {
  refuseCallback("AddNameFilter");
  MutexLock lock(stateMu);
  nameFilters.push_back(std::move(filter));
}

void TreeWatcher::SetExcludes(std::shared_ptr<const ExcludeSet> excluded) {
  refuseCallback("SetExcludes");
  MutexLock lock(stateMu);
  excludes = std::move(excluded);
}

void TreeWatcher::SetWatchMode(WatchMode watchMode) {
  refuseCallback("SetWatchMode");
  MutexLock round(roundMu);
  mode = watchMode;
}

void TreeWatcher::SetRescanPeriod(std::chrono::seconds period) {
  refuseCallback("SetRescanPeriod");
  MutexLock round(roundMu);
  notified->SetRescanPeriod(period);
}

void TreeWatcher::SetSliceEntriesForTesting(size_t entries) {
  refuseCallback("SetSliceEntriesForTesting");
  MutexLock round(roundMu);
  notified->SetSliceEntries(entries);
}

void TreeWatcher::SetAddWatchForTesting(AddWatchFn addWatch) {
  refuseCallback("SetAddWatchForTesting");
  MutexLock round(roundMu);
  notified->SetAddWatch(std::move(addWatch));
}

void TreeWatcher::SetListener(RoundListener* roundListener) {
  refuseCallback("SetListener");
  MutexLock lock(stateMu);
  listener = roundListener;
}

std::vector<std::string> TreeWatcher::rootPaths() const {
  std::vector<std::string> paths;
  for (const auto& r : roots) paths.push_back(r.path);
  return paths;
}

std::vector<std::string> TreeWatcher::WatchedFolders() const {
  refuseCallback("WatchedFolders", true);
  MutexLock lock(stateMu);
  return rootPaths();
}

bool TreeWatcher::Lists(std::string_view path) const {
  refuseCallback("Lists", true);
  MutexLock lock(stateMu);
  return reference->listed(FindNode(*reference, rootPaths(), path));
}

std::chrono::nanoseconds TreeWatcher::LastPassCost() const {
  refuseCallback("LastPassCost");
  MutexLock round(roundMu);
  return notified->LastPassCost();
}

std::chrono::nanoseconds TreeWatcher::RescanPeriod() const {
  refuseCallback("RescanPeriod");
  MutexLock round(roundMu);
  return notified->RescanPeriod();
}

size_t TreeWatcher::ReferenceEntries() const {
  refuseCallback("ReferenceEntries", true);
  MutexLock lock(stateMu);
  return reference->nodes.size();
}

size_t TreeWatcher::ReferenceBytes() const {
  refuseCallback("ReferenceBytes", true);
  MutexLock lock(stateMu);
  return reference->bytes();
}

// A watched folder lies inside another one's listing when the path between them runs through
// real folders only: a symbolic link on the way is listed as a link and not followed, and so is
// the inner folder when it is a link itself, which its own listing follows. The outer folder's
// own link is followed, as its listing follows it.
void TreeWatcher::updateRoots() {
  auto covers = [](const std::string& outer, const std::string& inner) {
    const bool beneath = outer == "/" || (inner.size() > outer.size() && inner.starts_with(outer) &&
                                          inner[outer.size()] == '/');
    if (!beneath) return false;
    std::string step = outer;
    size_t pos = outer == "/" ? 1 : outer.size() + 1;
    for (bool first = true;; first = false) {
      struct stat st;
      BirthTag birth;
      if (step.size() == inner.size())
        return StatPath(step, st, birth) != 0 || !S_ISLNK(st.st_mode);
      if (StatPath(step, st, birth, first) != 0 || !S_ISDIR(st.st_mode)) return false;
      size_t next = inner.find('/', pos);
      step = inner.substr(0, next);
      pos = next == std::string::npos ? inner.size() : next + 1;
    }
  };
  for (auto& r : roots) {
    r.walked = true;
    for (const auto& other : roots) {
      if (&other != &r && covers(other.path, r.path)) r.walked = false;
    }
  }
}

Result<std::unique_ptr<TreeListing>> TreeWatcher::listAll(
    const RoundSettings& settings, std::function<void(const std::string&)> beforeRead) {
  ListingWalk walk(workers, settings.passes, *devices, settings.excludes.get(),
                   std::move(beforeRead));
  return walk.run(settings.rootPaths, settings.walked, settings.expected);
}

Result<std::string> TreeWatcher::absoluteFolder(std::string_view folder) {
  if (!folder.empty() && folder[0] == '/') return CleanPath(folder);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return Fail(SysError("getwd", "", errno));
  std::string joined(cwd);
  AppendComponent(joined, folder);
  return CleanPath(joined);
}

// A watched folder that is itself a link to a folder is followed (that link only); one that
// leads to no folder is refused, as a missing folder is.
Result<std::string> TreeWatcher::linkTargetOf(const std::string& folder) {
  struct stat st;
  BirthTag birth;
  if (StatPath(folder, st, birth) != 0 || !S_ISLNK(st.st_mode)) return std::string();
  std::string raw(PATH_MAX, '\0');
  const int parent = OpenPath(std::string(DirName(folder)), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const ssize_t n =
      ::readlinkat(parent, std::string(BaseName(folder)).c_str(), raw.data(), raw.size());
  if (parent >= 0) ::close(parent);
  raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
  if (StatPath(folder, st, birth, true) != 0) {
    return Fail("{} (the watched folder is a link to {})", SysError("stat", folder, errno), raw);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail("the watched folder {} is a link to {}, which is not a folder", folder, raw);
  }
  char* real = ::realpath(folder.c_str(), nullptr);
  std::string target = real != nullptr ? real : raw;
  std::free(real);
  return target;
}

bool TreeWatcher::addRoot(const std::string& folder) {
  MutexLock lock(stateMu);
  auto it =
      std::find_if(roots.begin(), roots.end(), [&](const Root& r) { return r.path == folder; });
  if (it != roots.end()) return false;
  roots.push_back(Root{folder, true});
  updateRoots();
  return true;
}

Status TreeWatcher::AddRecursive(std::string_view folder) {
  refuseCallback("AddRecursive");
  // Checked before taking the round lock too: a running round may be waiting on a hand-over.
  if (handover.Begun()) return Fail("cannot add {}: polling has already started", folder);
  MutexLock round(roundMu);
  if (handover.Begun()) return Fail("cannot add {}: polling has already started", folder);
  auto abs = absoluteFolder(folder);
  if (!abs) return Fail(abs.error());
  auto linkTarget = linkTargetOf(*abs);
  if (!linkTarget) return Fail(linkTarget.error());
  const bool added = addRoot(*abs);
  // In kAuto each folder gets its watch before the walk reads it, as a round's listing does, so
  // the first round lists only what changed since instead of everything once more. Without a
  // notification instance the first round says so and falls back to listing everything.
  std::function<void(const std::string&)> beforeRead;
  if (mode == WatchMode::kAuto && notified->Open())
    beforeRead = notified->WatchBeforeRead(WatchedFolders());
  const auto cpu0 = processCpu();
  auto listing = listAll(roundSettings(), beforeRead);
  const auto cost = processCpu() - cpu0;
  notified->WalkEnded();
  MutexLock lock(stateMu);
  if (!listing) {
    if (added) {
      roots.pop_back();
      updateRoots();
    }
    return Fail(listing.error());
  }
  if (added && !linkTarget->empty()) Logf("Watching {} (a link to {})", *abs, *linkTarget);
  reference = std::move(*listing);
  notified->ReferenceBuiltWhole(reference->nodes.size());
  if (beforeRead) {
    holdsCarried = false;
    replays.clear();
    notified->WalkListed(*reference, cost);
  }
  return Ok();
}

// ---- Saved reference ----

void TreeWatcher::VisitReference(const std::function<void(const ListedEntry&)>& fn) const {
  refuseCallback("VisitReference", true);
  MutexLock lock(stateMu);
  InCallback in(this, "VisitReference function");
  VisitListing(*reference, rootPaths(), *devices, fn);
}

Status TreeWatcher::SeedReference(const std::vector<ListedEntry>& entries) {
  refuseCallback("SeedReference");
  if (handover.Begun()) return Fail("cannot seed the reference: polling has already started");
  MutexLock round(roundMu);
  MutexLock lock(stateMu);
  const std::vector<std::string> paths = rootPaths();
  std::vector<bool> walked;
  for (const auto& r : roots) walked.push_back(r.walked);
  // Entries that still follow the listing (a start after nothing or little changed) take its
  // shape; the others are put in place path by path.
  auto seeded = [&](const std::vector<ListedEntry>& seed) REQUIRES(stateMu) {
    auto like = ListingFromEntriesLike(*reference, seed, paths, walked, *devices);
    return like ? std::move(like) : ListingFromEntries(seed, paths, walked, *devices);
  };
  if (excludes != nullptr && !excludes->Empty()) {
    // What is excluded now is not watched, so its saved state must not turn into removals.
    std::vector<ListedEntry> kept;
    kept.reserve(entries.size());
    for (const auto& e : entries) {
      if (!excludes->Excluding(e.path, S_ISDIR(e.mode))) kept.push_back(e);
    }
    reference = seeded(kept);
  } else {
    reference = seeded(entries);
  }
  // Nothing of it was listed by this watcher: the next round lists everything, and what it finds
  // is the start's listing.
  notified->ListEverythingNext();
  startNext = true;
  holdsCarried = false;
  replays.clear();
  return Ok();
}

RoundSettings TreeWatcher::roundSettings() const {
  MutexLock lock(stateMu);
  RoundSettings s{maxEvents, opMask, rootPaths(), {}, {}, excludes, reference->nodes.size()};
  for (const auto& r : roots) s.walked.push_back(r.walked);
  s.passes = [filters = nameFilters](std::string_view name) {
    for (const auto& f : filters)
      if (!f(name)) return false;
    return true;
  };
  return s;
}

std::pair<RoundListener*, RoundListener::Wants> TreeWatcher::roundListener() const {
  MutexLock lock(stateMu);
  if (listener == nullptr) return {nullptr, {}};
  return {listener, listener->Interest()};
}

Result<RoundListing> TreeWatcher::listRound(const RoundSettings& settings) {
  if (mode == WatchMode::kAuto) {
    if (Status opened = notified->Open(); !opened) {
      Logf("Warning: {}: every folder is listed in full every round", opened.error().text);
      mode = WatchMode::kPoll;
    }
  }
  if (mode == WatchMode::kAuto) {
    return notified->List(roundReference(), settings, holdsCarried, !replays.empty());
  }
  auto listed = listEveryFolder(settings);
  if (!listed) return Fail(listed.error());
  return RoundListing{std::move(*listed), nullptr, {}};
}

Result<std::unique_ptr<TreeListing>> TreeWatcher::listEveryFolder(const RoundSettings& settings) {
  const TreeListing& ref = roundReference();
  auto same = WatchedFoldersAsListed(ref, settings.rootPaths, *devices);
  if (!same) return Fail(same.error());
  auto listed = listAll(settings);
  if (!listed && !WatchedFoldersAsListed(ref, settings.rootPaths, *devices))
    return Fail(kWatchedFolderDeleted);
  return listed;
}

Status TreeWatcher::Round(const EventSink& sink) {
  refuseCallback("Round");
  MutexLock round(roundMu);
  notified->BeginRound();
  const RoundSettings settings = roundSettings();
  auto listed = listRound(settings);
  if (!listed) return Fail(listed.error());
  const bool startRound = std::exchange(startNext, false);
  bool replaced = false;
  if (listed->Empty()) {
    // Nothing could have changed, and nothing was carried: every change is handed on.
    caughtUp.store(true, std::memory_order_release);
  } else {
    const auto [roundListens, wants] = roundListener();
    RoundListener* const guard = wants.removals ? roundListens : nullptr;
    RoundListener* const observer = wants.referenceChanges ? roundListens : nullptr;
    // A patched round compares the reference with itself: before the patch and through it.
    TreeListing& ref = roundReference();
    RoundView view{ref,
                   listed->patch ? &ref : listed->listing.get(),
                   listed->patch ? &listed->patch->redirects : nullptr,
                   settings,
                   *devices,
                   startRound};
    RoundChanges found = CompareRound(view, listed->verbatim, observer != nullptr);
    std::vector<bool>().swap(listed->verbatim);
    std::vector<Change> guarded;
    {
      InCallback in(this, "removal guard");
      guarded = TakeGuardedRemovals(found, view, guard);
    }
    ReplayHeldMoves(found, view, replays);
    SelectDeliveries(found, view);
    Deliver(found, view, sink);
    caughtUp.store(found.held.empty(), std::memory_order_release);
    KeepHeldReplays(found, view, replays);
    HoldGuarded(found, std::move(guarded));
    replaced = !listed->patch || !found.held.empty();
    if (replaced) {
      replaceReference(view, found, *listed, observer);
    } else {
      commitPatch(view, found, *listed, observer);
    }
  }
  notified->EndRound(roundReference(), replaced, caughtUp.load(std::memory_order_relaxed));
  return Ok();
}

void TreeWatcher::commitPatch(const RoundView& view, const RoundChanges& found,
                              RoundListing& listed, RoundListener* observer) {
  const std::unordered_map<uint32_t, uint32_t> noMoves;
  tellObserver(view, found, MovedPlaces{view.ref, view.ref, noMoves, view.settings.rootPaths},
               observer);
  {
    MutexLock lock(stateMu);
    listed.patch->Commit(view.ref);
  }
  listed.patch.reset();
}

void TreeWatcher::replaceReference(RoundView& view, const RoundChanges& found, RoundListing& listed,
                                   RoundListener* observer) {
  // Whatever is held back needs the two views apart: the view after the patch becomes a listing
  // of its own (same node numbers), and the round goes on as one that listed beside the
  // reference.
  const bool whole = !listed.patch;
  if (listed.patch) {
    listed.listing = std::make_unique<TreeListing>(view.ref);
    listed.patch->Commit(*listed.listing);
    listed.patch.reset();
    view.now = listed.listing.get();
    view.redirects = nullptr;
  }
  holdsCarried = HoldBack(found, view);
  std::unordered_map<uint32_t, uint32_t> moves;
  std::unique_ptr<TreeListing> next;
  if (holdsCarried) {
    moves = FolderMoves(found, view.ref);
    next = RebuildReference(view.ref, *view.now, &moves);
  }
  const MovedPlaces moved{view.ref, *view.now, moves, view.settings.rootPaths};
  FollowFolderMoves(found, view, moved, replays);
  if (mode == WatchMode::kAuto) notified->ListAgain(FoldersOfHeld(found, moved));
  tellObserver(view, found, moved, observer);
  if (!holdsCarried) next = std::move(listed.listing);
  listed.listing.reset();
  // Built whole, or rebuilt from the round's listing and the reference: no replaced entries.
  if (whole || holdsCarried) notified->ReferenceBuiltWhole(next->nodes.size());
  {
    MutexLock lock(stateMu);
    reference.swap(next);
  }
  // In kAuto the replaced reference is the next round's listing to fill; a round builds its
  // listing beside the reference anyway, so this raises the peak by nothing.
  if (mode == WatchMode::kAuto) notified->KeepSpare(std::move(next));
  next.reset();
  // Listings are freed whole, and the heap keeps what it got back; returned to the system, the
  // resident size between rounds stays that of the listings held.
  ::malloc_trim(0);
}

void TreeWatcher::tellObserver(const RoundView& view, const RoundChanges& found,
                               const MovedPlaces& moved, RoundListener* observer) const {
  if (observer == nullptr || (found.changes.empty() && found.quiet.empty())) return;
  ReferenceChanges delta = ReferenceChangesOf(found, view, moved);
  if (delta.empty()) return;
  InCallback in(this, "reference observer");
  observer->ReferenceChanged(std::move(delta));
}

bool TreeWatcher::handOver(WatchItem item) {
  return handover.Give(std::move(item), [this] { beat(false); });
}

WatchItem TreeWatcher::Next() {
  refuseCallback("Next");
  return handover.Next();
}

std::optional<WatchItem> TreeWatcher::NextUntil(std::chrono::steady_clock::time_point deadline) {
  refuseCallback("NextUntil");
  return handover.NextUntil(deadline);
}

uint64_t TreeWatcher::HandedOver() const {
  refuseCallback("HandedOver", true);
  return handover.EventsTaken();
}

void TreeWatcher::Acknowledge() {
  refuseCallback("Acknowledge");
  handover.Acknowledge();
}

bool TreeWatcher::Drained() const {
  refuseCallback("Drained", true);
  return handover.Drained();
}

void TreeWatcher::beat(bool roundEnded) {
  RoundListener* beating = nullptr;
  {
    MutexLock lock(stateMu);
    beating = listener;
  }
  if (beating == nullptr) return;
  InCallback in(this, "heartbeat", true);
  beating->Heartbeat(*this, roundEnded);
}

void TreeWatcher::Close() {
  refuseCallback("Close", true);
  handover.Close();
}

Status TreeWatcher::Start(std::chrono::nanoseconds interval) {
  refuseCallback("Start");
  if (Status begun = handover.Begin(); !begun) return begun;
  while (!handover.Closed()) {
    Status st = Round([this](const FileEvent& e) { return handOver(e); });
    if (!st) handOver(st.error());
    beat(true);
    if (roundDueAtOnce()) continue;
    if (!handover.Pause(std::chrono::steady_clock::now() + interval)) break;
  }
  return Ok();
}

bool TreeWatcher::roundDueAtOnce() const {
  MutexLock round(roundMu);
  return notified->DueAtOnce();
}

}  // namespace vorn
