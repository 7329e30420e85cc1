#include "watch/notified_listing.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "base/log.h"
#include "base/paths.h"
#include "watch/round_pipeline.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

// The safety listing's period is this many times the CPU a whole pass took: about 1 % of a core.
constexpr int kCostShare = 100;

// Replaced entries that patched rounds may leave in the reference however small it is.
constexpr size_t kPatchedKept = 4096;

std::chrono::nanoseconds threadCpu() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

bool isWatchedFolder(const RoundSettings& settings, const std::string& path) {
  return std::find(settings.rootPaths.begin(), settings.rootPaths.end(), path) !=
         settings.rootPaths.end();
}

}  // namespace

NotifiedListing::NotifiedListing(Mutex& referenceMu, DeviceTable& devices)
    : referenceMu(referenceMu),
      devices(devices),
      entriesPerSlice(TreeWatcher::kEntriesPerSlice),
      period(TreeWatcher::kMinRescanPeriod) {}

NotifiedListing::~NotifiedListing() = default;

void NotifiedListing::SetRescanPeriod(std::chrono::seconds p) {
  rescanOverride = p;
  if (p.count() > 0) period = p;
}

void NotifiedListing::SetSliceEntries(size_t entries) {
  entriesPerSlice = std::max<size_t>(1, entries);
}

void NotifiedListing::SetAddWatch(FolderNotifier::AddWatchFn addWatch) {
  addWatchForTesting = std::move(addWatch);
}

Status NotifiedListing::Open() {
  if (notifier) return Ok();
  auto opened = FolderNotifier::Open(addWatchForTesting);
  if (!opened) return Fail(opened.error());
  notifier = std::move(*opened);
  return Ok();
}

std::function<void(const std::string&)> NotifiedListing::WatchBeforeRead(
    std::vector<std::string> rootPaths) {
  // The walk's workers call this while the round lock's holder waits for them; walkMu keeps
  // the notifier's calls one at a time.
  return [this, rootPaths = std::move(rootPaths)](const std::string& path) {
    MutexLock lock(walkMu);
    Error err;
    const bool root = std::find(rootPaths.begin(), rootPaths.end(), path) != rootPaths.end();
    const auto outcome = notifier->watch(path, err, root);
    if (outcome != FolderNotifier::Outcome::kNew && outcome != FolderNotifier::Outcome::kKept)
      refused.push_back(Refused{path, outcome, std::move(err)});
  };
}

void NotifiedListing::WalkEnded() {
  std::vector<Refused> seen;
  {
    MutexLock lock(walkMu);
    seen.swap(refused);
  }
  for (const auto& r : seen) notWatched(r.path, r.outcome, r.err);
}

void NotifiedListing::WalkListed(const TreeListing& reference, std::chrono::nanoseconds cost) {
  fullNext = false;
  pending.clear();
  startPass(reference.nodes.size(), std::chrono::steady_clock::now(), cost);
}

void NotifiedListing::ListEverythingNext() {
  fullNext = true;
  pending.clear();
}

void NotifiedListing::BeginRound() {
  roundCpuStart = threadCpu();
  sliceRound = false;
  wideRound = false;
  catchingUp = std::exchange(notifiedMeanwhile, false);
}

Result<RoundListing> NotifiedListing::List(TreeListing& reference, const RoundSettings& settings,
                                           bool holdsCarried, bool replaysDue) {
  if (!notifier->drain(pending)) fullNext = true;
  const auto now = std::chrono::steady_clock::now();
  if (fullNext) {
    wideRound = true;
    const auto cpu0 = threadCpu();
    auto listed = refresh(reference, settings, true, holdsCarried);
    if (listed) {
      fullNext = false;
      startPass(reference.nodes.size(), now, threadCpu() - cpu0);
    }
    return listed;
  }
  // Divided first: a period of years times the slice count would overflow.
  sliceRound = !catchingUp && now >= passStart + period / sliceCount * (sliceNext + 1);
  wideRound = sliceRound;
  auto roots = WatchedFoldersAsListed(reference, settings.rootPaths, devices);
  if (!roots) return Fail(roots.error());
  if (*roots && pending.empty() && unwatched.empty() && !holdsCarried && !replaysDue &&
      !sliceRound) {
    return RoundListing{};  // nothing can have changed
  }
  return refresh(reference, settings, false, holdsCarried);
}

void NotifiedListing::ListAgain(const std::vector<std::string>& folders) {
  pending.insert(folders.begin(), folders.end());
}

void NotifiedListing::EndRound(const TreeListing& reference, bool replaced, bool caughtUp) {
  if (!replaced) dropSpare();
  // The slice is listed; what the round costs counts toward the pass, whose cost sets the next
  // period.
  if (sliceRound) {
    passCost += threadCpu() - roundCpuStart;
    if (++sliceNext >= sliceCount)
      startPass(reference.nodes.size(), std::chrono::steady_clock::now(), passCost);
  }
  checkNotifiedMeanwhile(caughtUp);
}

void NotifiedListing::startPass(size_t entries, std::chrono::steady_clock::time_point start,
                                std::chrono::nanoseconds lastCost) {
  period = rescanOverride.count() > 0 ? std::chrono::nanoseconds(rescanOverride)
                                      : std::max<std::chrono::nanoseconds>(
                                            TreeWatcher::kMinRescanPeriod, lastCost * kCostShare);
  lastPassCost = lastCost;
  sliceCount = static_cast<uint32_t>(std::max<size_t>(1, entries / entriesPerSlice));
  sliceNext = 0;
  passStart = start;
  passCost = std::chrono::nanoseconds(0);
}

bool NotifiedListing::inSlice(const std::string& path) const {
  const uint64_t h = std::hash<std::string>()(path);
  return static_cast<uint32_t>((static_cast<unsigned __int128>(h) * sliceCount) >> 64) == sliceNext;
}

// Outside a full or slice listing, only the folders named and those above them can lead to one
// that is listed again; every other subtree is copied whole.
std::unordered_set<std::string> NotifiedListing::foldersToSearch(
    const TreeListing& reference, const RoundSettings& settings) const {
  std::unordered_set<std::string> above;
  auto addAbove = [&above](std::string q) {
    while (above.insert(q).second && q.size() > 1) q = std::string(DirName(q));
  };
  for (const auto* named : {&pending, &unwatched}) {
    for (const std::string& p : *named) addAbove(p);
  }
  if (sliceRound) {
    // A slice is scattered by hash, but most subtrees hold none of it: those are copied whole
    // too, and the comparison skips them.
    for (uint32_t i = 0; i < reference.nodes.size(); ++i) {
      if (!reference.isDir(i) || reference.gone(i)) continue;
      std::string path = reference.pathOf(i, settings.rootPaths);
      if (inSlice(path)) addAbove(std::move(path));
    }
  }
  return above;
}

// A round of a few notified folders patches the reference where they are instead of copying
// the rest of the tree beside it. Not where the reference holds what a listing would not
// (carried entries), nor for a slice, which reaches across the tree anyway.
bool NotifiedListing::patchesInPlace(const TreeListing& reference, bool everything,
                                     bool holdsCarried) const {
  const size_t size = reference.nodes.size();
  return !everything && !sliceRound && !holdsCarried &&
         size - std::min(size, compactEntries) <=
             std::max<size_t>(compactEntries / 32, kPatchedKept);
}

// Serial, and one listing beside the reference, not the parallel walk's worker chunks: it runs
// in every round that lists something, for months, and its peak memory is the service's. Each
// folder gets its watch before it is read, so nothing changes unseen after.
Result<RoundListing> NotifiedListing::refresh(TreeListing& reference, const RoundSettings& settings,
                                              bool everything, bool holdsCarried) {
  // The listing calls these on this thread, within this round.
  auto relist = [&](const std::string& path) {
    return everything || pending.contains(path) || unwatched.contains(path) ||
           (sliceRound && inSlice(path));
  };
  auto beforeListing = [&](const std::string& path) {
    if (!unwatched.contains(path)) watchFolder(path, isWatchedFolder(settings, path));
  };
  auto vanished = [&](const std::string& path) {
    notifier->unwatch(path);
    unwatched.erase(path);
  };
  std::unordered_set<std::string> above;
  ListingRefresh::FolderTest relistBeneath;
  if (!everything) {
    above = foldersToSearch(reference, settings);
    relistBeneath = [&above](const std::string& path) { return above.contains(path); };
  }
  ListingRefresh listing(reference, settings.passes, devices, relist, beforeListing, vanished,
                         settings.excludes.get(), std::move(relistBeneath));
  RoundListing out;
  if (patchesInPlace(reference, everything, holdsCarried)) {
    std::optional<ListingPatch> patched;
    {
      // Readers of the reference hold its lock alone; the old view stays whole meanwhile, but
      // the arrays may move.
      MutexLock lock(referenceMu);
      patched = listing.patch(reference, settings.rootPaths, settings.walked);
    }
    if (patched) {
      out.verbatim = patched->Verbatim(reference.nodes.size());
      out.patch = std::make_unique<ListingPatch>(std::move(*patched));
      pending.clear();
      return out;
    }
  }
  auto listed = listing.run(settings.rootPaths, settings.walked, std::move(spare));
  spareUsed = std::chrono::steady_clock::now();
  if (!listed) {
    if (!WatchedFoldersAsListed(reference, settings.rootPaths, devices))
      return Fail(kWatchedFolderDeleted);
    return Fail(listed.error());
  }
  out.listing = std::move(*listed);
  out.verbatim = listing.verbatim();
  pending.clear();
  return out;
}

// A folder without a watch is listed again in every round, and so is the folder above it,
// which lists its own metadata.
void NotifiedListing::watchFolder(const std::string& path, bool root) {
  Error err;
  const auto outcome = notifier->watch(path, err, root);
  if (outcome == FolderNotifier::Outcome::kNew || outcome == FolderNotifier::Outcome::kKept) return;
  notWatched(path, outcome, err);
}

void NotifiedListing::notWatched(const std::string& path, FolderNotifier::Outcome outcome,
                                 const Error& err) {
  switch (outcome) {
    case FolderNotifier::Outcome::kNew:
    case FolderNotifier::Outcome::kKept:
      return;
    case FolderNotifier::Outcome::kLimit:
      if (!limitLogged) {
        Logf(
            "Warning: {}: the watch limit is reached; folders without a watch are listed in "
            "full every round",
            err.text);
        limitLogged = true;
      }
      break;
    case FolderNotifier::Outcome::kRemote:
      break;
    case FolderNotifier::Outcome::kFailed:
      // Usually a folder removed meanwhile, which the listing finds; a path too long even for
      // the way through a descriptor is worth a word, since it is listed every round from now.
      if (path.size() >= PATH_MAX) {
        Logf("Warning: {}: the folder is listed in full every round", err.text);
      }
      break;
  }
  unwatched.insert(path);
  unwatched.insert(std::string(DirName(path)));
}

void NotifiedListing::checkNotifiedMeanwhile(bool caughtUp) {
  if (!wideRound || !notifier || !caughtUp) return;
  if (!notifier->drain(pending)) {
    fullNext = true;  // listed in full after the pause, as after any overflow
    return;
  }
  notifiedMeanwhile = !pending.empty();
}

void NotifiedListing::dropSpare() {
  if (spare && std::chrono::steady_clock::now() - spareUsed > kSpareKept) spare.reset();
}

}  // namespace vorn
