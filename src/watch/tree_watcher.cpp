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
#include <unordered_set>
#include <utility>

#include "base/log.h"
#include "base/paths.h"
#include "watch/carry_over.h"
#include "watch/exclude_set.h"
#include "watch/folder_notifier.h"
#include "watch/listing_differ.h"
#include "watch/listing_entries.h"
#include "watch/listing_refresh.h"
#include "watch/listing_walk.h"
#include "watch/tree_listing.h"

namespace vorn {

// What a round needs of the settings, copied under the lock so the round runs without it.
struct RoundSettings {
  int cap;
  uint64_t mask;
  std::vector<std::string> rootPaths;
  std::vector<bool> walked;  // false where another watched folder's listing covers it
  NameTest passes;           // the name filters as one plain test: the listing never calls back
  std::shared_ptr<const ExcludeSet> excludes;  // or null
  size_t expected;                             // entries of the reference
};

// Where the entries a round carries beneath a folder it moved are kept: at the folder's new
// place (see RebuildReference).
struct MovedPlaces {
  const TreeListing& ref;
  const TreeListing& now;
  const std::unordered_map<uint32_t, uint32_t>& moves;  // ref folder -> now folder
  const std::vector<std::string>& rootPaths;

  // The new path of ref's entry o when a folder above it moved, else empty.
  std::string PlaceOf(uint32_t o) const {
    if (moves.empty()) return {};
    for (uint32_t p = ref.nodes[o].parent; p != kNone; p = ref.nodes[p].parent) {
      auto it = moves.find(p);
      if (it == moves.end()) continue;
      const size_t from = ref.pathOf(p, rootPaths).size();
      return now.pathOf(it->second, rootPaths) + ref.pathOf(o, rootPaths).substr(from);
    }
    return {};
  }
};

// The moves a round reports again (see TreeWatcher::replays): changes[first, first + from.size())
// pair the entry's node in the reference and in the listing, both at its new place.
struct Replayed {
  size_t first = 0;
  std::vector<std::string> from;

  bool has(size_t k) const { return k >= first && k - first < from.size(); }
  const std::string* oldPath(size_t k) const { return has(k) ? &from[k - first] : nullptr; }
};

namespace {

const Error kDeleted("error: watched file or folder deleted");

// The safety listing's period is this many times the CPU a whole pass took: about 1 % of a core.
constexpr int kCostShare = 100;

// Replaced entries that patched rounds may leave in the reference however small it is.
constexpr size_t kPatchedKept = 4096;

std::chrono::nanoseconds threadCpu() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds processCpu() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Which changes of a round are delivered and which are held back by the cap, as indices into
// the round's changes.
struct Selection {
  std::vector<size_t> deliver, held;
};

// Tells moves from renames and splits the changes at the cap. The cap counts only kinds that
// pass the filter; what it holds back stays pending.
Selection selectDeliveries(std::vector<Change>& changes, const TreeListing& ref,
                           const TreeListing& now, const RoundSettings& s) {
  auto passes = [&](EventOp op) { return (s.mask >> static_cast<int>(op)) & 1; };
  // Telling a rename from a move builds two paths; skip it for pairs that are only held back,
  // unless the filter treats the two kinds differently.
  const bool kindDecides = passes(EventOp::Rename) != passes(EventOp::Move);
  auto full = [&](size_t delivered) {
    return s.cap > 0 && delivered >= static_cast<size_t>(s.cap);
  };
  Selection sel;
  for (size_t k = 0; k < changes.size(); ++k) {
    Change& c = changes[k];
    if (c.op == EventOp::Rename && (kindDecides || !full(sel.deliver.size()))) {
      std::string from = ref.pathOf(c.o, s.rootPaths), to = now.pathOf(c.n, s.rootPaths);
      if (DirName(from) != DirName(to)) c.op = EventOp::Move;
    }
    if (!passes(c.op)) continue;
    (full(sel.deliver.size()) ? sel.held : sel.deliver).push_back(k);
  }
  return sel;
}

FileInfo infoOf(const TreeListing& l, uint32_t i, DeviceTable& devices) {
  return FileInfo{MetaOf(l.nodes[i], devices), std::string(l.name(i))};
}

// Whether a change belongs to the start's listing: found by the round that first compares with
// a seeded reference, or held back from it (its node says so).
bool ofStart(const Change& c, const TreeListing& ref, bool startRound) {
  return startRound || (c.o != kNone && (ref.nodes[c.o].flags & kStart));
}

FileEvent eventOf(const Change& c, const TreeListing& ref, const TreeListing& now,
                  const RoundSettings& s, DeviceTable& devices, const std::string* oldPath,
                  bool startRound) {
  FileEvent e;
  e.Op = c.op;
  e.FirstListing = ofStart(c, ref, startRound);
  switch (c.op) {
    case EventOp::Write:
    case EventOp::Chmod:
      e.Path = now.pathOf(c.n, s.rootPaths);
      e.OldPath = e.Path;
      e.Info = infoOf(now, c.n, devices);
      break;
    case EventOp::Rename:
    case EventOp::Move:
      e.Path = now.pathOf(c.n, s.rootPaths);
      e.OldPath = oldPath ? *oldPath : ref.pathOf(c.o, s.rootPaths);
      e.Info = infoOf(ref, c.o, devices);
      break;
    case EventOp::Create:
      e.Path = now.pathOf(c.n, s.rootPaths);
      e.Info = infoOf(now, c.n, devices);
      break;
    case EventOp::Remove:
      e.Path = ref.pathOf(c.o, s.rootPaths);
      e.OldPath = e.Path;
      e.Info = infoOf(ref, c.o, devices);
      break;
  }
  return e;
}

// Hands the selected changes to sink in order; what it refuses joins the held ones.
void deliver(const std::vector<Change>& changes, Selection& sel, const Replayed& replayed,
             const TreeListing& ref, const TreeListing& now, const RoundSettings& s,
             DeviceTable& devices, bool startRound, const TreeWatcher::EventSink& sink) {
  for (size_t d = 0; d < sel.deliver.size(); ++d) {
    const size_t k = sel.deliver[d];
    if (!sink(eventOf(changes[k], ref, now, s, devices, replayed.oldPath(k), startRound))) {
      sel.held.insert(sel.held.end(), sel.deliver.begin() + static_cast<ptrdiff_t>(d),
                      sel.deliver.end());
      return;
    }
  }
}

// Shows the round's removals to the guard and takes those it holds out of changes; they are
// returned to be held back with what the cap holds.
std::vector<Change> guardRemovals(std::vector<Change>& changes, const TreeListing& ref,
                                  const TreeListing& now, const ChildRedirects* nowRedirects,
                                  const RoundSettings& s, DeviceTable& devices,
                                  const TreeWatcher::RemovalGuard& guard) {
  if (!guard || !((s.mask >> static_cast<int>(EventOp::Remove)) & 1)) return {};
  RoundRemovals round(ref, now, s.rootPaths, devices, nowRedirects);
  std::vector<size_t> at;
  for (size_t k = 0; k < changes.size(); ++k) {
    if (changes[k].op != EventOp::Remove) continue;
    round.removals.push_back(
        {MetaOf(ref.nodes[changes[k].o], devices), ref.pathOf(changes[k].o, s.rootPaths), false});
    at.push_back(k);
  }
  // Called in rounds without removals too: a held removal whose entry came back is over.
  guard(round);
  std::vector<Change> held;
  std::vector<bool> drop(changes.size());
  for (size_t j = 0; j < at.size(); ++j) {
    if (!round.removals[j].hold) continue;
    held.push_back(changes[at[j]]);
    drop[at[j]] = true;
  }
  if (held.empty()) return held;
  size_t w = 0;
  for (size_t k = 0; k < changes.size(); ++k)
    if (!drop[k]) changes[w++] = changes[k];
  changes.resize(w);
  return held;
}

// Keeps the previous state of every held change so the next round finds it again: writes,
// mode changes and creations by reverting the new listing, removals and moves by flagging the
// old entry for carrying. A change of the start's listing keeps that mark on the node the next
// round compares with. Returns whether anything must be carried.
bool holdBack(const std::vector<Change>& changes, const std::vector<size_t>& held, TreeListing& ref,
              TreeListing& now, bool startRound) {
  bool carry = false;
  for (size_t k : held) {
    const Change& c = changes[k];
    const uint8_t start = ofStart(c, ref, startRound) ? kStart : 0;
    switch (c.op) {
      case EventOp::Write: {
        // Everything a write is told by, so the next round tells it again.
        Node& y = now.nodes[c.n];
        const Node& x = ref.nodes[c.o];
        y.mtimeNs = x.mtimeNs;
        y.size = x.size;
        y.birth = x.birth;
        y.flags |= start;
        break;
      }
      case EventOp::Chmod:
        now.nodes[c.n].mode = ref.nodes[c.o].mode;
        now.nodes[c.n].flags |= start;
        break;
      case EventOp::Create:
        now.nodes[c.n].flags &= static_cast<uint8_t>(~kListed);
        now.nodes[c.n].flags |= start;
        break;
      case EventOp::Rename:
      case EventOp::Move:
        now.nodes[c.n].flags &= static_cast<uint8_t>(~kListed);
        ref.nodes[c.o].flags |= kCarry | start;
        carry = true;
        break;
      case EventOp::Remove:
        ref.nodes[c.o].flags |= kCarry | start;
        carry = true;
        break;
    }
  }
  return carry;
}

// The folders the round moved or renamed and did not hold back: what the carry-over lets their
// carried entries follow, removals the guard holds included (the observer is told where those
// went, see ReferenceChanges::heldMoved, so the guard knows them by their new path).
std::unordered_map<uint32_t, uint32_t> folderMoves(const std::vector<Change>& changes,
                                                   const std::vector<size_t>& heldIdx,
                                                   const Replayed& replayed,
                                                   const TreeListing& ref) {
  std::vector<bool> held(changes.size());
  for (size_t k : heldIdx) held[k] = true;
  std::unordered_map<uint32_t, uint32_t> moves;
  for (size_t k = 0; k < changes.size(); ++k) {
    const Change& c = changes[k];
    if (held[k] || replayed.has(k) || (c.op != EventOp::Rename && c.op != EventOp::Move)) continue;
    if (S_ISDIR(ref.nodes[c.o].mode)) moves.emplace(c.o, c.n);
  }
  return moves;
}

// How the round changes the reference, once holdBack has run: every change but the held
// removals, moves and creations (their old state stays), writes and mode changes as now has
// them (held ones reverted there), and the pairs that changed only in fields no event tells.
ReferenceChanges referenceChanges(const std::vector<Change>& changes,
                                  const std::vector<size_t>& heldIdx, const Replayed& replayed,
                                  const std::vector<std::pair<uint32_t, uint32_t>>& quiet,
                                  const MovedPlaces& moved, const TreeListing& ref,
                                  const TreeListing& now, const RoundSettings& s,
                                  DeviceTable& devices) {
  ReferenceChanges out;
  std::vector<bool> held(changes.size());
  for (size_t k : heldIdx) held[k] = true;
  uint32_t lastSet = kNone;
  auto set = [&](uint32_t n) {
    if (n == lastSet || !now.listed(n)) return;  // a write and a mode change of one entry
    lastSet = n;
    out.set.push_back({MetaOf(now.nodes[n], devices), now.pathOf(n, s.rootPaths)});
  };
  for (size_t k = 0; k < changes.size(); ++k) {
    const Change& c = changes[k];
    switch (c.op) {
      case EventOp::Write:
      case EventOp::Chmod:
        set(c.n);
        break;
      case EventOp::Create:
        if (!held[k]) set(c.n);
        break;
      case EventOp::Rename:
      case EventOp::Move:
      case EventOp::Remove:
        if (replayed.has(k)) break;  // the reference has it at its new place already
        if (held[k]) {
          // Held beneath a folder that moved: kept, at the folder's new place.
          if (std::string to = moved.PlaceOf(c.o); !to.empty()) {
            out.removed.push_back(ref.pathOf(c.o, s.rootPaths));
            out.heldMoved.emplace_back(out.removed.back(), to);
            out.set.push_back({MetaOf(ref.nodes[c.o], devices), std::move(to)});
          }
          break;
        }
        out.removed.push_back(ref.pathOf(c.o, s.rootPaths));
        if (c.n != kNone) set(c.n);
        break;
    }
  }
  for (auto [o, n] : quiet) set(n);
  return out;
}

}  // namespace

TreeWatcher::TreeWatcher(unsigned workers)
    : workers(workers ? workers : std::clamp(std::thread::hardware_concurrency(), 1u, 4u)),
      reference(std::make_unique<TreeListing>()),
      devices(std::make_shared<DeviceTable>()) {}

TreeWatcher::~TreeWatcher() = default;

void TreeWatcher::SetMaxEvents(int n) {
  MutexLock lock(mu);
  maxEvents = n;
}

void TreeWatcher::SetOpFilter(const std::vector<EventOp>& ops) {
  MutexLock lock(mu);
  opMask = 0;
  for (EventOp op : ops) opMask |= uint64_t{1} << static_cast<int>(op);
}

void TreeWatcher::AddNameFilter(NameFilter filter) {
  MutexLock lock(mu);
  nameFilters.push_back(std::move(filter));
}

void TreeWatcher::SetExcludes(std::shared_ptr<const ExcludeSet> set) {
  MutexLock lock(mu);
  excludes = std::move(set);
}

void TreeWatcher::SetWatchMode(WatchMode m) {
  MutexLock round(roundMu);
  mode = m;
}

void TreeWatcher::SetRescanPeriod(std::chrono::seconds p) {
  MutexLock round(roundMu);
  rescanOverride = p;
  if (p.count() > 0) period = p;
}

void TreeWatcher::SetSliceEntriesForTesting(size_t entries) {
  MutexLock round(roundMu);
  entriesPerSlice = std::max<size_t>(1, entries);
}

void TreeWatcher::SetAddWatchForTesting(AddWatchFn addWatch) {
  MutexLock round(roundMu);
  addWatchForTesting = std::move(addWatch);
}

std::vector<std::string> TreeWatcher::WatchedFolders() const {
  MutexLock lock(mu);
  std::vector<std::string> out;
  for (const auto& r : roots) out.push_back(r.path);
  return out;
}

bool TreeWatcher::Lists(std::string_view path) const {
  MutexLock lock(mu);
  std::vector<std::string> rootPaths;
  for (const auto& r : roots) rootPaths.push_back(r.path);
  return reference->listed(FindNode(*reference, rootPaths, path));
}

std::chrono::nanoseconds TreeWatcher::LastPassCost() const {
  MutexLock round(roundMu);
  return lastPassCost;
}

std::chrono::nanoseconds TreeWatcher::RescanPeriod() const {
  MutexLock round(roundMu);
  return period;
}

size_t TreeWatcher::ReferenceEntries() const {
  MutexLock lock(mu);
  return reference->nodes.size();
}

size_t TreeWatcher::ReferenceBytes() const {
  MutexLock lock(mu);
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
    const RoundSettings& s, std::function<void(const std::string&)> beforeRead) {
  ListingWalk walk(workers, s.passes, *devices, s.excludes.get(), std::move(beforeRead));
  return walk.run(s.rootPaths, s.walked, s.expected);
}

Status TreeWatcher::AddRecursive(std::string_view folder) {
  // Checked before taking the round lock too: a running round may be waiting on a hand-over.
  if (handover.Begun()) return Fail("cannot add {}: polling has already started", folder);
  MutexLock round(roundMu);
  if (handover.Begun()) return Fail("cannot add {}: polling has already started", folder);
  std::string abs;
  if (!folder.empty() && folder[0] == '/') {
    abs = CleanPath(folder);
  } else {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Fail(SysError("getwd", "", errno));
    std::string joined(cwd);
    AppendComponent(joined, folder);
    abs = CleanPath(joined);
  }
  // A watched folder that is itself a link to a folder is followed (that link only); one that
  // leads to no folder is refused, as a missing folder is.
  std::string linkTarget;
  {
    struct stat st;
    BirthTag birth;
    if (StatPath(abs, st, birth) == 0 && S_ISLNK(st.st_mode)) {
      std::string raw(PATH_MAX, '\0');
      const int parent = OpenPath(std::string(DirName(abs)), O_PATH | O_DIRECTORY | O_CLOEXEC);
      const ssize_t n =
          ::readlinkat(parent, std::string(BaseName(abs)).c_str(), raw.data(), raw.size());
      if (parent >= 0) ::close(parent);
      raw.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (StatPath(abs, st, birth, true) != 0) {
        return Fail("{} (the watched folder is a link to {})", SysError("stat", abs, errno), raw);
      }
      if (!S_ISDIR(st.st_mode)) {
        return Fail("the watched folder {} is a link to {}, which is not a folder", abs, raw);
      }
      char* real = ::realpath(abs.c_str(), nullptr);
      linkTarget = real != nullptr ? real : raw;
      std::free(real);
    }
  }
  bool added = false;
  {
    MutexLock lock(mu);
    auto it =
        std::find_if(roots.begin(), roots.end(), [&](const Root& r) { return r.path == abs; });
    if (it == roots.end()) {
      roots.push_back(Root{abs, true});
      updateRoots();
      added = true;
    }
  }
  // In kAuto each folder gets its watch before the walk reads it, as a round's listing does, so
  // the first round lists only what changed since instead of everything once more.
  std::function<void(const std::string&)> beforeRead;
  Mutex watchMu;
  struct Refused {
    std::string path;
    FolderNotifier::Outcome outcome;
    Error err;
  };
  std::vector<Refused> refused;
  if (mode == WatchMode::kAuto && !notifier) {
    // Without an instance the first round says so and falls back to listing everything.
    if (auto opened = FolderNotifier::Open(addWatchForTesting)) notifier = std::move(*opened);
  }
  if (mode == WatchMode::kAuto && notifier) {
    // The walk's workers call this while this thread holds roundMu and waits for them; the lock
    // here keeps the notifier's calls one at a time.
    FolderNotifier* const n = notifier.get();
    beforeRead = [n, &watchMu, &refused, rootList = WatchedFolders()](const std::string& path) {
      MutexLock lock(watchMu);
      Error err;
      const bool root = std::find(rootList.begin(), rootList.end(), path) != rootList.end();
      const auto outcome = n->watch(path, err, root);
      if (outcome != FolderNotifier::Outcome::kNew && outcome != FolderNotifier::Outcome::kKept)
        refused.push_back(Refused{path, outcome, std::move(err)});
    };
  }
  const auto cpu0 = processCpu();
  auto listing = listAll(roundSettings(), beforeRead);
  const auto cost = processCpu() - cpu0;
  for (const auto& r : refused) notWatched(r.path, static_cast<int>(r.outcome), r.err);
  MutexLock lock(mu);
  if (!listing) {
    if (added) {
      roots.pop_back();
      updateRoots();
    }
    return Fail(listing.error());
  }
  if (added && !linkTarget.empty()) Logf("Watching {} (a link to {})", abs, linkTarget);
  reference = std::move(*listing);
  compactNodes = reference->nodes.size();
  if (beforeRead) {
    fullNext = false;
    carried = false;
    replays.clear();
    pending.clear();
    startPass(std::chrono::steady_clock::now(), cost);
  }
  return Ok();
}

void TreeWatcher::SetHeartbeat(Heartbeat fn) {
  MutexLock lock(mu);
  heartbeat = std::move(fn);
}

void TreeWatcher::SetRemovalGuard(RemovalGuard fn) {
  MutexLock lock(mu);
  removalGuard = std::move(fn);
}

void TreeWatcher::SetReferenceObserver(ReferenceObserver fn) {
  MutexLock lock(mu);
  referenceObserver = std::move(fn);
}

// ---- Saved reference ----

void TreeWatcher::VisitReference(const std::function<void(const ListedEntry&)>& fn) const {
  MutexLock lock(mu);
  std::vector<std::string> rootPaths;
  for (const auto& r : roots) rootPaths.push_back(r.path);
  VisitListing(*reference, rootPaths, *devices, fn);
}

Status TreeWatcher::SeedReference(const std::vector<ListedEntry>& entries) {
  if (handover.Begun()) return Fail("cannot seed the reference: polling has already started");
  MutexLock round(roundMu);
  MutexLock lock(mu);
  std::vector<std::string> rootPaths;
  std::vector<bool> walked;
  for (const auto& r : roots) {
    rootPaths.push_back(r.path);
    walked.push_back(r.walked);
  }
  // Entries that still follow the listing (a start after nothing or little changed) take its
  // shape; the others are put in place path by path.
  auto seeded = [&](const std::vector<ListedEntry>& seed) REQUIRES(mu) {
    auto like = ListingFromEntriesLike(*reference, seed, rootPaths, walked, *devices);
    return like ? std::move(like) : ListingFromEntries(seed, rootPaths, walked, *devices);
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
  fullNext = true;
  startNext = true;
  carried = false;
  replays.clear();
  pending.clear();
  return Ok();
}

RoundSettings TreeWatcher::roundSettings() const {
  MutexLock lock(mu);
  RoundSettings s{maxEvents, opMask, {}, {}, {}, excludes, reference->nodes.size()};
  for (const auto& r : roots) {
    s.rootPaths.push_back(r.path);
    s.walked.push_back(r.walked);
  }
  s.passes = [filters = nameFilters](std::string_view name) {
    for (const auto& f : filters)
      if (!f(name)) return false;
    return true;
  };
  return s;
}

Result<bool> TreeWatcher::rootsAsReferenced(const std::vector<std::string>& rootPaths) const {
  bool same = true;
  for (size_t r = 0; r < rootPaths.size(); ++r) {
    struct stat st;
    BirthTag birth;
    // Followed as the listing follows it: a watched folder that is a link to a folder.
    if (StatPath(rootPaths[r], st, birth, true) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return Fail(kDeleted);
      same = false;
      continue;
    }
    const TreeListing& ref = roundReference();
    const uint32_t i = r < ref.rootNodes.size() ? ref.rootNodes[r] : kNone;
    if (i == kNone) continue;
    same = same && MetaOf(ref.nodes[i], *devices) == EntryMeta::Of(st, birth);
  }
  return same;
}

Result<std::unique_ptr<TreeListing>> TreeWatcher::listRound(const RoundSettings& s) {
  if (auto roots = rootsAsReferenced(s.rootPaths); !roots) return Fail(roots.error());
  auto listed = listAll(s);
  if (!listed && !rootsAsReferenced(s.rootPaths)) return Fail(kDeleted);
  return listed;
}

Result<std::unique_ptr<TreeListing>> TreeWatcher::listChanged(const RoundSettings& s,
                                                              bool catchingUp) {
  if (!notifier) {
    auto opened = FolderNotifier::Open(addWatchForTesting);
    if (!opened) {
      Logf("Warning: {}: every folder is listed in full every round", opened.error().text);
      mode = WatchMode::kPoll;
      return listRound(s);
    }
    notifier = std::move(*opened);
  }
  if (!notifier->drain(pending)) fullNext = true;
  const auto now = std::chrono::steady_clock::now();
  if (fullNext) {
    wideRound = true;
    const auto cpu0 = threadCpu();
    auto listed = refresh(s, true);
    if (listed) {
      fullNext = false;
      startPass(now, threadCpu() - cpu0);
    }
    return listed;
  }
  // Divided first: a period of years times the slice count would overflow.
  sliceRound = !catchingUp && now >= passStart + period / sliceCount * (sliceNext + 1);
  wideRound = sliceRound;
  auto roots = rootsAsReferenced(s.rootPaths);
  if (!roots) return Fail(roots.error());
  if (*roots && pending.empty() && unwatched.empty() && !carried && replays.empty() &&
      !sliceRound) {
    return std::unique_ptr<TreeListing>();  // nothing can have changed
  }
  return refresh(s, false);
}

void TreeWatcher::startPass(std::chrono::steady_clock::time_point now,
                            std::chrono::nanoseconds lastCost) {
  period = rescanOverride.count() > 0
               ? std::chrono::nanoseconds(rescanOverride)
               : std::max<std::chrono::nanoseconds>(kMinRescanPeriod, lastCost * kCostShare);
  lastPassCost = lastCost;
  const size_t entries = roundReference().nodes.size();
  sliceCount = static_cast<uint32_t>(std::max<size_t>(1, entries / entriesPerSlice));
  sliceNext = 0;
  passStart = now;
  passCost = std::chrono::nanoseconds(0);
}

bool TreeWatcher::inSlice(const std::string& path) const {
  const uint64_t h = std::hash<std::string>()(path);
  return static_cast<uint32_t>((static_cast<unsigned __int128>(h) * sliceCount) >> 64) == sliceNext;
}

// everything: list every folder again. Serial, and one listing beside the reference, not the
// parallel walk's worker chunks: it runs in every round that lists something, for months, and
// its peak memory is the service's. Each folder gets its watch before it is read, so nothing
// changes unseen after.
Result<std::unique_ptr<TreeListing>> TreeWatcher::refresh(const RoundSettings& s, bool everything) {
  // The listing calls these on this thread, within this round.
  auto relist = [&](const std::string& path) REQUIRES(roundMu) {
    return everything || pending.contains(path) || unwatched.contains(path) ||
           (sliceRound && inSlice(path));
  };
  auto beforeListing = [&](const std::string& path) REQUIRES(roundMu) {
    if (unwatched.contains(path)) return;
    watchFolder(path, std::find(s.rootPaths.begin(), s.rootPaths.end(), path) != s.rootPaths.end());
  };
  auto vanished = [&](const std::string& path) REQUIRES(roundMu) {
    notifier->unwatch(path);
    unwatched.erase(path);
  };
  // Outside a full or slice listing, only the folders named and those above them can lead to
  // one that is listed again; every other subtree is copied whole.
  std::unordered_set<std::string> above;
  ListingRefresh::FolderTest relistBeneath;
  if (!everything) {
    auto addAbove = [&above](std::string q) {
      while (above.insert(q).second && q.size() > 1) q = std::string(DirName(q));
    };
    for (const auto* named : {&pending, &unwatched}) {
      for (const std::string& p : *named) addAbove(p);
    }
    if (sliceRound) {
      // A slice is scattered by hash, but most subtrees hold none of it: those are copied whole
      // too, and the comparison skips them.
      const TreeListing& ref = roundReference();
      for (uint32_t i = 0; i < ref.nodes.size(); ++i) {
        if (!ref.isDir(i) || ref.gone(i)) continue;
        std::string path = ref.pathOf(i, s.rootPaths);
        if (inSlice(path)) addAbove(std::move(path));
      }
    }
    relistBeneath = [&above](const std::string& path) { return above.contains(path); };
  }
  ListingRefresh listing(roundReference(), s.passes, *devices, relist, beforeListing, vanished,
                         s.excludes.get(), std::move(relistBeneath));
  // A round of a few notified folders patches the reference where they are instead of copying
  // the rest of the tree beside it. Not where the reference holds what a listing would not
  // (carried entries), nor for a slice, which reaches across the tree anyway.
  const size_t size = roundReference().nodes.size();
  if (!everything && !sliceRound && !carried &&
      size - std::min(size, compactNodes) <= std::max<size_t>(compactNodes / 32, kPatchedKept)) {
    std::optional<ListingPatch> patched;
    {
      // Readers of the reference hold mu alone; the old view stays whole meanwhile, but the
      // arrays may move.
      MutexLock lock(mu);
      patched = listing.patch(roundReference(), s.rootPaths, s.walked);
    }
    if (patched) {
      verbatim = patched->Verbatim(roundReference().nodes.size());
      patch = std::make_unique<ListingPatch>(std::move(*patched));
      pending.clear();
      return std::unique_ptr<TreeListing>();
    }
  }
  auto listed = listing.run(s.rootPaths, s.walked, std::move(spare));
  spareUsed = std::chrono::steady_clock::now();
  if (!listed) {
    if (!rootsAsReferenced(s.rootPaths)) return Fail(kDeleted);
    return listed;
  }
  verbatim = listing.verbatim();
  pending.clear();
  return listed;
}

// A folder without a watch is listed again in every round, and so is the folder above it,
// which lists its own metadata.
void TreeWatcher::watchFolder(const std::string& path, bool root) {
  Error err;
  const auto outcome = notifier->watch(path, err, root);
  if (outcome == FolderNotifier::Outcome::kNew || outcome == FolderNotifier::Outcome::kKept) return;
  notWatched(path, static_cast<int>(outcome), err);
}

void TreeWatcher::notWatched(const std::string& path, int outcome, const Error& err) {
  switch (static_cast<FolderNotifier::Outcome>(outcome)) {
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

// What the cap held back is kept in the reference as it was, which is not what the disk holds:
// the folders that list those entries are listed again next round instead of copied. A carried
// removal may sit under placeholder folders, so all folders above it are.
void TreeWatcher::noteHeld(const std::vector<Change>& changes, const std::vector<size_t>& held,
                           const MovedPlaces& moved) {
  auto above = [&](std::string path, bool all) REQUIRES(roundMu) {
    do {
      path = std::string(DirName(path));
      pending.insert(path);
    } while (all && path.size() > 1);
  };
  for (size_t k : held) {
    const Change& c = changes[k];
    if (c.n != kNone) above(moved.now.pathOf(c.n, moved.rootPaths), false);
    if (c.op == EventOp::Rename || c.op == EventOp::Move || c.op == EventOp::Remove) {
      above(moved.ref.pathOf(c.o, moved.rootPaths), true);
      // Carried along with its folder: found again there.
      if (std::string to = moved.PlaceOf(c.o); !to.empty()) above(std::move(to), true);
    }
  }
}

void TreeWatcher::checkNotifiedMeanwhile() {
  if (!wideRound || !notifier || !caughtUp.load(std::memory_order_relaxed)) return;
  if (!notifier->drain(pending)) {
    fullNext = true;  // listed in full after the pause, as after any overflow
    return;
  }
  notifiedMeanwhile = !pending.empty();
}

bool TreeWatcher::roundDueAtOnce() const {
  MutexLock round(roundMu);
  return notifiedMeanwhile;
}

Status TreeWatcher::Round(const EventSink& sink) {
  MutexLock round(roundMu);
  const auto cpu0 = threadCpu();
  sliceRound = false;
  wideRound = false;
  const bool catchingUp = std::exchange(notifiedMeanwhile, false);
  verbatim.clear();
  const RoundSettings s = roundSettings();
  auto listed = mode == WatchMode::kAuto ? listChanged(s, catchingUp) : listRound(s);
  if (!listed) return Fail(listed.error());
  const bool startRound = std::exchange(startNext, false);
  if (!*listed && !patch) {
    // Nothing could have changed, and nothing was carried: every change is handed on.
    caughtUp.store(true, std::memory_order_release);
    dropSpare();
    return Ok();
  }
  // The slice is listed; what the round costs counts toward the pass, whose cost sets the next
  // period.
  auto sliceDone = [&]() REQUIRES(roundMu) {
    if (!sliceRound) return;
    passCost += threadCpu() - cpu0;
    if (++sliceNext >= sliceCount) startPass(std::chrono::steady_clock::now(), passCost);
  };
  TreeListing& ref = roundReference();
  // A patched round compares the reference with itself: before the patch and through it.
  TreeListing* now = patch ? &ref : listed->get();
  const ChildRedirects* redirects = patch ? &patch->redirects : nullptr;
  RemovalGuard guard;
  ReferenceObserver observer;
  {
    MutexLock lock(mu);
    guard = removalGuard;
    observer = referenceObserver;
  }
  std::vector<std::pair<uint32_t, uint32_t>> quiet;
  std::vector<Change> changes = DiffListings(ref, *now, verbatim.empty() ? nullptr : &verbatim,
                                             observer ? &quiet : nullptr, redirects);
  std::vector<bool>().swap(verbatim);
  std::vector<Change> guarded = guardRemovals(changes, ref, *now, redirects, s, *devices, guard);
  const Replayed replayed = replayHeldMoves(changes, ref, *now, redirects, s);
  Selection sel = selectDeliveries(changes, ref, *now, s);
  deliver(changes, sel, replayed, ref, *now, s, *devices, startRound, sink);
  caughtUp.store(sel.held.empty(), std::memory_order_release);
  // Replayed moves the cap or the sink holds back again wait for the next round as they are.
  std::erase_if(sel.held, [&](size_t k) REQUIRES(roundMu) {
    if (!replayed.has(k)) return false;
    replays.push_back(
        {*replayed.oldPath(k), now->pathOf(changes[k].n, s.rootPaths), changes[k].op});
    return true;
  });
  for (const Change& c : guarded) {
    sel.held.push_back(changes.size());
    changes.push_back(c);
  }
  if (patch && sel.held.empty()) {
    if (observer && (!changes.empty() || !quiet.empty())) {
      const std::unordered_map<uint32_t, uint32_t> noMoves;
      const MovedPlaces moved{ref, ref, noMoves, s.rootPaths};
      ReferenceChanges delta =
          referenceChanges(changes, {}, replayed, quiet, moved, ref, ref, s, *devices);
      if (!delta.empty()) observer(std::move(delta));
    }
    {
      MutexLock lock(mu);
      patch->Commit(ref);
    }
    patch.reset();
    dropSpare();
    checkNotifiedMeanwhile();
    return Ok();
  }
  // Whatever is held back needs the two views apart: the view after the patch becomes a listing
  // of its own (same node numbers), and the round goes on as one that listed beside the
  // reference.
  const bool whole = !patch;
  if (patch) {
    *listed = std::make_unique<TreeListing>(ref);
    patch->Commit(**listed);
    patch.reset();
    now = listed->get();
  }
  carried = holdBack(changes, sel.held, ref, *now, startRound);
  std::unordered_map<uint32_t, uint32_t> moves;
  std::unique_ptr<TreeListing> next;
  if (carried) {
    moves = folderMoves(changes, sel.held, replayed, ref);
    next = RebuildReference(ref, *now, &moves);
  }
  const MovedPlaces moved{ref, *now, moves, s.rootPaths};
  if (!moves.empty()) {
    // A held move to just where its folder's move took it follows the folder, so a later start
    // finds it where the destination has it; the next round still reports it as it was.
    for (size_t k : sel.held) {
      const Change& c = changes[k];
      if (c.n == kNone || (c.op != EventOp::Rename && c.op != EventOp::Move)) continue;
      if (std::string to = moved.PlaceOf(c.o); !to.empty() && to == now->pathOf(c.n, s.rootPaths)) {
        std::string from = ref.pathOf(c.o, s.rootPaths);
        const EventOp op = DirName(from) == DirName(to) ? EventOp::Rename : EventOp::Move;
        replays.push_back({std::move(from), std::move(to), op});
      }
    }
  }
  if (mode == WatchMode::kAuto) noteHeld(changes, sel.held, moved);
  if (observer && (!changes.empty() || !quiet.empty())) {
    ReferenceChanges delta =
        referenceChanges(changes, sel.held, replayed, quiet, moved, ref, *now, s, *devices);
    if (!delta.empty()) observer(std::move(delta));
  }
  if (!carried) next = std::move(*listed);
  listed->reset();
  // Built whole, or rebuilt from the round's listing and the reference: no replaced entries.
  if (whole || carried) compactNodes = next->nodes.size();
  {
    MutexLock lock(mu);
    reference.swap(next);
  }
  // In kAuto the replaced reference is the next round's listing to fill; a round builds its
  // listing beside the reference anyway, so this raises the peak by nothing.
  if (mode == WatchMode::kAuto) {
    spare = std::move(next);
  } else {
    next.reset();
  }
  // Listings are freed whole, and the heap keeps what it got back; returned to the system, the
  // resident size between rounds stays that of the listings held.
  ::malloc_trim(0);
  sliceDone();
  checkNotifiedMeanwhile();
  return Ok();
}

void TreeWatcher::dropSpare() {
  if (spare && std::chrono::steady_clock::now() - spareUsed > kSpareKept) spare.reset();
}

// Puts last round's replays into changes, ahead of the round's own moves, where the entry is
// still the one the reference has at its new place; one that changed since is reported as the
// comparison finds it.
Replayed TreeWatcher::replayHeldMoves(std::vector<Change>& changes, const TreeListing& ref,
                                      const TreeListing& now, const ChildRedirects* nowRedirects,
                                      const RoundSettings& s) {
  Replayed out;
  if (replays.empty()) return out;
  out.first =
      static_cast<size_t>(std::find_if(changes.begin(), changes.end(),
                                       [](const Change& c) {
                                         return c.op != EventOp::Write && c.op != EventOp::Chmod;
                                       }) -
                          changes.begin());
  std::vector<Change> found;
  for (Replay& r : std::exchange(replays, {})) {
    const uint32_t o = FindNode(ref, s.rootPaths, r.to),
                   n = FindNode(now, s.rootPaths, r.to, nowRedirects);
    if (!ref.listed(o) || !now.listed(n)) continue;
    const Node &x = ref.nodes[o], &y = now.nodes[n];
    if ((x.mode & S_IFMT) != (y.mode & S_IFMT) || x.dev != y.dev || x.ino != y.ino) continue;
    found.push_back({r.op, o, n});
    out.from.push_back(std::move(r.from));
  }
  changes.insert(changes.begin() + static_cast<ptrdiff_t>(out.first), found.begin(), found.end());
  return out;
}

bool TreeWatcher::handOver(WatchItem item) {
  return handover.Give(std::move(item), [this] {
    if (heartbeat) heartbeat(false);
  });
}

WatchItem TreeWatcher::Next() { return handover.Next(); }

std::optional<WatchItem> TreeWatcher::NextUntil(std::chrono::steady_clock::time_point deadline) {
  return handover.NextUntil(deadline);
}

uint64_t TreeWatcher::HandedOver() const { return handover.EventsTaken(); }

void TreeWatcher::Close() { handover.Close(); }

Status TreeWatcher::Start(std::chrono::nanoseconds interval) {
  if (Status begun = handover.Begin(); !begun) return begun;
  while (!handover.Closed()) {
    Status st = Round([this](const FileEvent& e) { return handOver(e); });
    if (!st) handOver(st.error());
    if (heartbeat) heartbeat(true);
    if (roundDueAtOnce()) continue;
    if (!handover.Pause(std::chrono::steady_clock::now() + interval)) break;
  }
  return Ok();
}

}  // namespace vorn
