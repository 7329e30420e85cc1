#include "durable/durable_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/file_io.h"
#include "base/format.h"
#include "base/huge_pages.h"
#include "base/log.h"
#include "base/paths.h"
#include "delivery/retry_schedule.h"
#include "watch/entry_stat.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

SavedEntry toSaved(const ListedEntry& e) { return SavedEntry{e, std::string(e.path)}; }

ListedEntry toListed(const SavedEntry& e) { return ListedEntry{e, e.path}; }

ListedEntry listedAt(const PackedListing& l, size_t i) {
  return ListedEntry{l.entries[i], l.path(i)};
}

std::vector<SavedRoot> currentRoots(const std::vector<std::string>& folders) {
  std::vector<SavedRoot> out;
  for (const auto& f : folders) {
    struct stat st {};
    // Followed, as the watcher follows a watched folder that is a link to a folder.
    uint64_t dev = ::stat(f.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
    out.push_back(SavedRoot{f, dev});
  }
  return out;
}

bool sameRoots(const std::vector<SavedRoot>& a, const std::vector<SavedRoot>& b) {
  return std::equal(
      a.begin(), a.end(), b.begin(), b.end(),
      [](const SavedRoot& x, const SavedRoot& y) { return x.path == y.path && x.dev == y.dev; });
}

}  // namespace

SavedPathIndex::SavedPathIndex(const PackedListing& listing) : listing(listing) {}

size_t SavedPathIndex::Find(std::string_view path) {
  if (slots.empty() && !listing.entries.empty()) build();
  if (slots.empty()) return kNotFound;
  const size_t mask = slots.size() - 1;
  for (size_t k = std::hash<std::string_view>()(path) & mask;; k = (k + 1) & mask) {
    const uint32_t i = slots[k];
    if (i == kEmpty) return kNotFound;
    if (listing.path(i) == path) return i;
  }
}

void SavedPathIndex::build() {
  size_t n = 1;
  while (n < listing.entries.size() * 2) n <<= 1;
  slots.assign(n, kEmpty);
  const size_t mask = n - 1;
  for (size_t i = 0; i < listing.entries.size(); ++i) {
    const std::string_view path = listing.path(i);
    for (size_t k = std::hash<std::string_view>()(path) & mask;; k = (k + 1) & mask) {
      if (slots[k] == kEmpty) {
        slots[k] = static_cast<uint32_t>(i);
        break;
      }
      if (listing.path(slots[k]) == path) break;  // the first of a path is found
    }
  }
}

Status SeedRootsOnly(TreeWatcher& watcher) {
  const std::vector<std::string> folders = watcher.WatchedFolders();
  std::vector<SavedEntry> roots;
  watcher.VisitReference([&](const TreeWatcher::ListedEntry& e) {
    if (std::find(folders.begin(), folders.end(), e.path) != folders.end()) {
      roots.push_back(toSaved(e));
    }
  });
  std::vector<TreeWatcher::ListedEntry> seed;
  for (const auto& r : roots) seed.push_back(toListed(r));
  return watcher.SeedReference(seed);
}

DurableState::DurableState(std::string stateDir, std::unique_ptr<PendingJournal> openJournal)
    : dir(std::move(stateDir)), journal(std::move(openJournal)) {}

Result<std::unique_ptr<DurableState>> DurableState::Open(const std::string& dir) {
  if (Status s = MakeDirs(dir); !s)
    return Fail("state folder {} cannot be made: {}", dir, s.error());
  std::string damage;
  auto journal = PendingJournal::Open(dir + "/pending", &damage);
  if (!journal) return Fail("state folder {} cannot be written: {}", dir, journal.error());
  if (!damage.empty()) Logf("Warning: pending journal {}/pending: {}", dir, damage);
  std::unique_ptr<DurableState> state(new DurableState(dir, std::move(*journal)));
  // A held file that cannot be read whole keeps what it can; every removal it may have held is
  // held at the first round, under the folders its lines name, or under every watched folder.
  HeldDamage heldDamage;
  state->heldAtStart = std::move(*ReadHeldRemovals(dir, &heldDamage));
  if (!heldDamage.what.empty()) {
    Logf(
        "Warning: held removals {}/{} are unreadable ({}); the mirror keeps their copies: this "
        "start holds every removal under {} until it is accepted",
        dir, kHeldRemovalsFile, heldDamage.what,
        heldDamage.folders.empty() ? std::string("every watched folder")
                                   : FormatList(heldDamage.folders));
    state->heldDamage = std::move(heldDamage);
  }
  // Without the listing nothing tells what changed while the service was stopped: everything
  // is delivered once, as a first sync delivers it, rather than losing those changes.
  auto unreadable = [&](const Error& why) {
    Logf(
        "Warning: saved listing {} is unreadable ({}); catching up as a first sync does: every "
        "file is delivered once (the mirror copies what is missing or differs) and nothing is "
        "removed",
        state->ListingPath(), why);
    state->catchUp = true;
  };
  // The log's changes since the listing was written, up to its last whole record: a torn tail
  // only means a save that did not finish, whose changes the journal still has.
  std::string logNote;
  if (auto listing = ReadPackedListingWithLog(state->ListingPath(), state->LogPath(), &logNote,
                                              &state->savedLog);
      listing) {
    state->saved = std::move(*listing);
    if (!logNote.empty()) Logf("Warning: listing log {}: {}", state->LogPath(), logNote);
  } else if (listing.error().sysErrno != ENOENT) {
    unreadable(listing.error());
  }
  return state;
}

namespace {

ListedEntry heldListed(const HeldRemoval& h) { return ListedEntry{h, h.path}; }

// The merge of the listing now with the saved one into the watcher's first reference, counting
// what changed while the service was stopped. The steps run in the order declared. The seed's
// views point into the saved listing, the held removals and the merge's own paths, so those
// outlive the seeding.
//
// A watched folder without a saved listing starts afresh; an entry is compared as its
// outermost watched folder decides, since that folder's listing has it. Removals are judged
// by the guard at the first round, each under its innermost watched folder.
class ResumeMerge {
 public:
  ResumeMerge(const std::vector<std::string>& folders, const PackedListing& saved,
              const std::vector<HeldRemoval>& held, bool initialSync)
      : folders(folders),
        saved(saved),
        was(saved.entries),
        held(held),
        initialSync(initialSync),
        index(saved),
        matched(was.size(), false),
        heldNow(held.size(), false),
        heldSaved(held.size(), false),
        resumes(folders.size(), false) {
    for (size_t r = 0; r < folders.size(); ++r)
      for (const auto& s : saved.roots)
        if (s.path == folders[r]) resumes[r] = true;
    for (size_t k = 0; k < held.size(); ++k) heldBy.emplace(held[k].path, k);
    seed.reserve(was.size() + held.size() + 16);
    AdviseHugePages(seed.data(), seed.capacity() * sizeof(seed[0]));
  }

  // What the journal says the destination may hold; MergeCurrent marks what the listing now has.
  void NoteJournal(const PendingJournal& journal) {
    for (const auto& [path, e] : journal.Entries()) {
      if (!(e.remove && e.make == PendingEntry::Make::kNone)) journaled.emplace(path, false);
    }
  }

  // The listing now is merged with the saved one entry by entry, without a copy of it: both
  // follow the order of the reference they came from, so the next saved entry is usually the
  // one sought, and an index by path is built only when it is not.
  void MergeCurrent(const TreeWatcher& watcher) {
    size_t next = 0;
    watcher.VisitReference([&](const TreeWatcher::ListedEntry& c) {
      const auto h = heldBy.empty() ? heldBy.end() : heldBy.find(c.path);
      if (h != heldBy.end()) heldNow[h->second] = true;
      if (!journaled.empty()) {
        if (auto j = journaled.find(c.path); j != journaled.end()) j->second = true;
      }
      auto st = resumed(c.path);
      if (!st || !*st) {
        if (!initialSync || !st || isRoot(c.path)) {
          TreeWatcher::ListedEntry own = c;
          own.path = ownPaths.emplace_back(c.path);
          seed.push_back(own);
        }
        return;
      }
      const size_t i = next < was.size() && saved.path(next) == c.path ? next : index.Find(c.path);
      if (i != SavedPathIndex::kNotFound) {
        next = i + 1;
        matched[i] = true;
        // As the watcher compares, so that what a round would report counts as changed.
        if (ContentChanged(was[i], c)) ++modified;
        seed.push_back(listedAt(saved, i));
      } else if (h != heldBy.end()) {
        // A held removal whose entry is back: compared with what it was.
        const HeldRemoval& back = held[h->second];
        if (ContentChanged(back, c)) ++modified;
        seed.push_back(heldListed(back));
      } else {
        ++created;
      }
    });
  }

  // Saved entries the listing now lacks: removed, unless held.
  void AddSavedOnly() {
    for (size_t i = 0; i < was.size(); ++i) {
      const auto h = heldBy.empty() ? heldBy.end() : heldBy.find(saved.path(i));
      if (h != heldBy.end()) heldSaved[h->second] = true;
      if (matched[i]) continue;
      auto st = resumed(saved.path(i));
      if (!st || !*st) continue;
      if (h == heldBy.end()) ++removed;
      seed.push_back(listedAt(saved, i));
    }
  }

  // Held removals in neither listing come again as they were held.
  void AddHeldElsewhere() {
    for (size_t k = 0; k < held.size(); ++k) {
      if (heldNow[k] || heldSaved[k]) continue;
      seed.push_back(heldListed(held[k]));
    }
  }

  // A delivery an earlier run made or tried, killed before a saved listing held its path, whose
  // source is gone now: seeded as listed, so the first round reports its removal and the guard
  // judges it with the rest (a disk not mounted at this start, say), rather than the mirror
  // removing the copy on its own when it checks the entry.
  void AddGoneDeliveries() {
    std::vector<std::string_view> gone;
    for (const auto& [path, listedNow] : journaled) {
      auto st = resumed(path);
      if (listedNow || !st || !*st || isRoot(path) || heldBy.contains(path) ||
          index.Find(path) != SavedPathIndex::kNotFound)
        continue;
      if (!beneathSavedFile(path)) gone.push_back(path);
    }
    for (std::string_view g : gone) {
      // What its entry was is not known: a folder when something seeded lies beneath it (gone
      // is sorted, so that is the first path past the folder's own and its prefix).
      const std::string beneath = std::string(g) + "/";
      const auto after = std::lower_bound(gone.begin(), gone.end(), std::string_view(beneath));
      const bool folder = after != gone.end() && after->starts_with(beneath);
      TreeWatcher::ListedEntry e{};
      e.path = ownPaths.emplace_back(g);
      e.mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
      seed.push_back(e);
      ++removed;
    }
  }

  size_t Created() const { return created; }
  size_t Modified() const { return modified; }
  size_t Removed() const { return removed; }
  bool Changed() const { return created + modified + removed > 0; }
  bool EveryFolderResumes() const {
    return std::find(resumes.begin(), resumes.end(), false) == resumes.end();
  }
  const std::vector<TreeWatcher::ListedEntry>& Seed() const { return seed; }

  // The bookkeeping of the merge is no longer needed once the seed is complete.
  void ReleaseMatched() { std::vector<bool>().swap(matched); }
  // The seed and its own paths are no longer needed once the watcher has its reference.
  void ReleaseSeed() {
    std::vector<TreeWatcher::ListedEntry>().swap(seed);
    std::deque<std::string>().swap(ownPaths);
  }

 private:
  bool isRoot(std::string_view p) const {
    return std::find(folders.begin(), folders.end(), p) != folders.end();
  }

  // Whether the saved listing resumes the outermost watched folder holding path; none when no
  // watched folder holds it.
  std::optional<bool> resumed(std::string_view path) const {
    std::optional<size_t> best;
    for (size_t r = 0; r < folders.size(); ++r) {
      if (PathWithin(path, folders[r]) && (!best || folders[r].size() < folders[*best].size()))
        best = r;
    }
    if (!best) return std::nullopt;
    return resumes[*best];
  }

  // Beneath what the saved listing has as a file, a path cannot be listed.
  bool beneathSavedFile(std::string_view path) {
    for (std::string_view a = DirName(path); a.size() > 1; a = DirName(a)) {
      const size_t i = index.Find(a);
      if (i != SavedPathIndex::kNotFound && !S_ISDIR(was[i].mode)) return true;
      if (isRoot(a)) break;
    }
    return false;
  }

  const std::vector<std::string>& folders;
  const PackedListing& saved;
  const std::vector<PackedListing::Entry>& was;
  const std::vector<HeldRemoval>& held;
  const bool initialSync;
  SavedPathIndex index;
  std::vector<bool> matched;                            // saved entries the listing now has
  std::vector<bool> heldNow;                            // held removals the listing now has
  std::vector<bool> heldSaved;                          // held removals the saved listing has
  std::vector<bool> resumes;                            // watched folders the saved listing has
  std::unordered_map<std::string_view, size_t> heldBy;  // index in held, by path
  // What the journal says the destination may hold, and whether the listing now has it.
  std::map<std::string, bool, std::less<>> journaled;
  std::deque<std::string> ownPaths;  // entries the seed takes from the listing now
  std::vector<TreeWatcher::ListedEntry> seed;
  size_t created = 0, modified = 0, removed = 0;
};

}  // namespace

void DurableState::DropExcluded(const ExcludeSet& excludes) {
  if (excludes.Empty()) return;
  for (const auto& [path, entry] : journal->Entries()) {
    // A folder pattern judges a folder; an entry whose source is gone is judged as a file.
    struct stat st {};
    const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    const auto verdict = excludes.Excluding(path, folder);
    if (!verdict) continue;
    (void)journal->Done(path);
    Logf("Pending delivery dropped: {} (excluded by pattern '{}', {})", path,
         verdict->pattern->text, verdict->pattern->origin);
  }
}

Status DurableState::Resume(TreeWatcher& watcher, bool initialSync) {
  const std::vector<std::string> folders = watcher.WatchedFolders();
  const std::vector<HeldRemoval> keep = takeHeldAtStart(folders);
  installGuard(folders, keep);
  // An unreadable saved listing starts as a first sync does, so nothing is removed.
  initialSync = initialSync || catchUp;
  if (!saved) return resumeWithoutListing(watcher, folders, keep, initialSync);
  return resumeFromListing(watcher, folders, keep, initialSync);
}

std::vector<HeldRemoval> DurableState::takeHeldAtStart(const std::vector<std::string>& folders) {
  // Holds of folders that are no longer watched end here; the others are judged under the
  // innermost watched folder that holds them now.
  std::vector<HeldRemoval> keep;
  std::map<std::string, size_t> dropped;
  for (auto& h : heldAtStart) {
    const size_t best = InnermostFolder(folders, h.path);
    if (best == folders.size()) {
      ++dropped[h.folder];
      continue;
    }
    h.folder = folders[best];
    keep.push_back(std::move(h));
  }
  heldAtStart.clear();
  for (const auto& [folder, n] : dropped) {
    Logf("Warning: {} held removal(s) under {} are dropped: no watched folder holds them now", n,
         folder);
  }
  return keep;
}

void DurableState::installGuard(const std::vector<std::string>& folders,
                                const std::vector<HeldRemoval>& keep) {
  RemovalGuard::HoldAll holdAll;
  if (heldDamage) {
    holdAll.folders = heldDamage->folders.empty() ? folders : heldDamage->folders;
    holdAll.reason =
        "the held removals could not be read at this start, and it may have been one "
        "of them";
    heldDamage.reset();
  }
  guard = std::make_unique<RemovalGuard>(dir, keep, acceptHint, std::move(holdAll));
}

Status DurableState::resumeWithoutListing(TreeWatcher& watcher,
                                          const std::vector<std::string>& folders,
                                          const std::vector<HeldRemoval>& keep, bool initialSync) {
  if (keep.empty()) {
    if (initialSync) {
      if (Status s = SeedRootsOnly(watcher); !s) return s;
    }
    return Save(watcher);
  }
  // No listing but held removals: they come again at the first round, and are judged there.
  std::vector<SavedEntry> current;
  watcher.VisitReference([&](const TreeWatcher::ListedEntry& e) { current.push_back(toSaved(e)); });
  std::unordered_set<std::string_view> currentPaths;
  std::vector<TreeWatcher::ListedEntry> seed;
  for (const auto& c : current) {
    currentPaths.insert(c.path);
    if (!initialSync || std::find(folders.begin(), folders.end(), c.path) != folders.end())
      seed.push_back(toListed(c));
  }
  for (const auto& h : keep)
    if (!currentPaths.contains(h.path)) seed.push_back(heldListed(h));
  if (Status s = watcher.SeedReference(seed); !s) return s;
  changed.store(true);
  return Save(watcher);
}

Status DurableState::resumeFromListing(TreeWatcher& watcher,
                                       const std::vector<std::string>& folders,
                                       const std::vector<HeldRemoval>& keep, bool initialSync) {
  ResumeMerge merge(folders, *saved, keep, initialSync);
  merge.NoteJournal(*journal);
  merge.MergeCurrent(watcher);
  merge.AddSavedOnly();
  merge.AddHeldElsewhere();
  merge.AddGoneDeliveries();
  // The saved state is the reference as it is seeded: it needs no new listing, and its log
  // goes on where it ends, when nothing changed, no removal is held, every folder resumes
  // with its device as saved, and the log was read whole.
  const bool same = !merge.Changed() && keep.empty() && savedLog.whole &&
                    merge.EveryFolderResumes() && sameRoots(saved->roots, currentRoots(folders));
  merge.ReleaseMatched();
  if (Status s = watcher.SeedReference(merge.Seed()); !s) return s;
  // The seed's views point into saved, the merge and keep; they are no longer needed.
  if (merge.Changed()) {
    Logf("Resume: {} created, {} changed, {} removed since the listing saved in {}",
         merge.Created(), merge.Modified(), merge.Removed(), dir);
  }
  saved.reset();
  changed.store(true);
  if (same && !(guard && guard->AcceptanceDelivered(watcher))) {
    if (auto kept = ListingLog::Continue(LogPath(), savedLog.listingId, savedLog.bytes); kept) {
      merge.ReleaseSeed();
      log = std::move(*kept);
      // As Save would: the journal on disk, and the fold measured against the listing's size.
      listingBytes = savedLog.listingBytes;
      lastSave = std::chrono::steady_clock::now();
      changed.store(false);
      return journal->Sync();
    }
  }
  return Save(watcher);
}

size_t DurableState::foldLimit() const { return std::max(listingBytes / kFoldShare, foldMinimum); }

void DurableState::JudgeRemovals(RoundRemovals& round) {
  if (guard) guard->Judge(round);
}

void DurableState::noteRound(ReferenceChanges&& delta) {
  // Held entries that moved along with their folder are held at their new place.
  if (guard && !delta.heldMoved.empty()) guard->Moved(delta.heldMoved);
  MutexLock lock(deltaMu);
  if (deltasLost) return;
  for (auto& p : delta.removed) {
    deltaBytes += p.size() + 4;
    deltas.push_back(ListingChange{true, SavedEntry{{}, std::move(p)}});
  }
  for (auto& e : delta.set) {
    deltaBytes += e.path.size() + 32;
    deltas.push_back(ListingChange{false, SavedEntry{e, std::move(e.path)}});
  }
  // More than a fold's worth: the whole listing is cheaper to write than these, and they need
  // not be held meanwhile.
  if (deltaBytes > foldLimit()) {
    std::vector<ListingChange>().swap(deltas);
    deltaBytes = 0;
    deltasLost = true;
  }
}

void DurableState::AfterRound(TreeWatcher& watcher) {
  if (guard) guard->RoundEnded();
  if (!watcher.Drained()) return;
  roundDelivered.store(true);
  const bool settle = guard && guard->AcceptanceDelivered(watcher);
  bool pending = false, lost = false;
  size_t pendingBytes = 0;
  {
    MutexLock lock(deltaMu);
    pending = !deltas.empty();
    lost = deltasLost;
    pendingBytes = deltaBytes;
  }
  const auto nowTime = std::chrono::steady_clock::now();
  // While a change is missing from the journal, the state must not be saved past it; the
  // journal has warned once and each save keeps trying to write it again.
  const bool quiet = !journal->Recorded();
  const bool fold = !log || log->Broken() || lost || log->Bytes() + pendingBytes > foldLimit();
  if (!fold) {
    if (!pending) {
      // Every change delivered so far is in the log already.
      if (settle) guard->FinishAcceptance();
      return;
    }
    if (!settle && nowTime - lastAppend < logInterval) return;
    if (Status s = appendLog(settle); !s && !quiet) {
      Logf("Warning: could not save the listing's changes: {}", s.error());
    }
    return;
  }
  if (!settle && ((!changed.load(std::memory_order_relaxed) && !pending && !lost) ||
                  nowTime - lastSave < interval))
    return;
  if (Status s = Save(watcher); !s && !quiet) {
    Logf("Warning: could not save the listing: {}", s.error());
  }
}

Status DurableState::appendLog(bool settle) {
  // What the saved state no longer reports must already be in the journal, on disk.
  if (Status s = journal->Sync(); !s) return s;
  std::vector<ListingChange> batch;
  {
    MutexLock lock(deltaMu);
    batch.swap(deltas);
    deltaBytes = 0;
  }
  lastAppend = std::chrono::steady_clock::now();
  if (Status s = log->Append(batch); !s) {
    // The log is broken now; the next write of the whole listing holds these changes.
    changed.store(true);
    return s;
  }
  changed.store(false);
  if (settle) guard->FinishAcceptance();
  if (!roundDelivered.load()) return Ok();
  // A made delivery's entry goes once the saved state holds its path: by this append, or by the
  // next whole listing for one the state held already.
  std::unordered_set<std::string_view> appended;
  for (const auto& c : batch) {
    if (c.removed) {
      appended.erase(c.entry.path);
    } else {
      appended.insert(c.entry.path);
    }
  }
  if (Status s = journal->ClearSettled([&](std::string_view p) { return appended.contains(p); });
      !s) {
    Logf("Warning: pending journal {}/pending: {}", dir, s.error());
  }
  return Ok();
}

Status DurableState::Save(TreeWatcher& watcher) {
  changed.store(false);
  lastSave = std::chrono::steady_clock::now();
  // What the saved listing no longer reports must already be in the journal, on disk.
  if (Status s = journal->Sync(); !s) return s;
  ListingEncoder enc(currentRoots(watcher.WatchedFolders()));
  // Held removals live in the held file; the listing has what is really there.
  const bool settle = guard && guard->AcceptanceDelivered(watcher);
  const std::unordered_set<std::string> held =
      guard ? guard->HeldPaths() : std::unordered_set<std::string>{};
  std::unordered_set<std::string_view> heldPaths(held.begin(), held.end());
  // Of the made deliveries still settled, those this listing holds (usually all but a few).
  const std::vector<std::string> made = journal->MadeSettled();
  std::unordered_set<std::string_view> madeUnseen(made.begin(), made.end());
  std::unordered_set<std::string_view> madeListed;
  {
    // The visit holds every change of the rounds so far; none runs meanwhile.
    MutexLock lock(deltaMu);
    std::vector<ListingChange>().swap(deltas);
    deltaBytes = 0;
    deltasLost = false;
  }
  watcher.VisitReference([&](const TreeWatcher::ListedEntry& e) {
    if (!heldPaths.empty() && heldPaths.contains(e.path)) return;
    if (!madeUnseen.empty()) {
      if (auto it = madeUnseen.find(e.path); it != madeUnseen.end()) {
        madeListed.insert(*it);
        madeUnseen.erase(it);
      }
    }
    enc.Add(e.path, e);
  });
  const std::string bytes = enc.Finish();
  if (Status s = WriteFileAtomic(ListingPath(), bytes); !s) {
    // The changes just taken are in neither file: no append may follow the old log.
    log.reset();
    changed.store(true);
    return s;
  }
  listingBytes = bytes.size();
  // Until this replaces the old log, that one names the old listing and is not replayed.
  log.reset();
  if (auto created = ListingLog::Create(LogPath(), ListingId(bytes)); created) {
    log = std::move(*created);
  } else {
    Logf("Warning: listing log {}: {}; the listing is written whole until it can be started",
         LogPath(), created.error());
  }
  // What an accept file let through is delivered and the listing says so: the file has served.
  if (settle) guard->FinishAcceptance();
  // What the mirror delivered is in the saved listing now: no start needs to check it again.
  // Not so before a round is through: the start's retries deliver what this listing lacks.
  if (!roundDelivered.load()) return Ok();
  if (Status s = journal->ClearSettled([&](std::string_view p) { return madeListed.contains(p); });
      !s) {
    Logf("Warning: pending journal {}/pending: {}", dir, s.error());
  }
  return Ok();
}

}  // namespace vorn
