/*
 * Carries the watcher's reference listing over a restart, so that changes made while the service
 * was down come out of the first rounds as ordinary events. Open reads the last listing into
 * saved; Resume compares it with what the watcher lists now and seeds the watcher with a mix of
 * old and current entries, whose difference from the disk is what gets delivered. AfterRound then
 * calls Save from time to time, but only when the event loop's finished count has caught up with
 * the watcher's. Save ties the listing to the pending journal by a fixed order of writes. Removals
 * held back by Resume stay in held, and Save adds them to each listing so the next start meets
 * them again.
 */
#include "service/durable_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "base/file_io.h"
#include "base/format.h"
#include "base/log.h"
#include "watch/tree_watcher.h"
#include "state/retry_schedule.h"

namespace vorn {
namespace {

// How a watched folder is treated at resume: kFresh has no saved listing to compare with, kResume
// delivers every difference, and kHeld delivers creations and changes but keeps removals back.
enum class RootState { kFresh, kResume, kHeld };

// Copies the path into an owned string, so the result may outlive the visit that produced the
// entry.
SavedEntry toSaved(const TreeWatcher::ListedEntry& e) {
  return SavedEntry{std::string(e.path), e.size, e.mode, e.mtimeNs, e.dev, e.ino};
}

// The result's path is a view into e, so e must stay alive and unmoved until the seed has been
// used.
TreeWatcher::ListedEntry toListed(const SavedEntry& e) {
  return TreeWatcher::ListedEntry{e.path, e.size, e.mode, e.mtimeNs, e.dev, e.ino};
}

std::vector<SavedRoot> currentRoots(const std::vector<std::string>& folders) {
  std::vector<SavedRoot> out;
  for (const auto& f : folders) {
    struct stat st {};
    // A folder that cannot be examined gets device 0, which differs from a real saved device and
    // so counts as a device change in Resume.
    uint64_t dev = ::lstat(f.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
    out.push_back(SavedRoot{f, dev});
  }
  return out;
}

}  // namespace

Status SeedRootsOnly(TreeWatcher& watcher) {
  const std::vector<std::string> folders = watcher.WatchedFolders();
  std::vector<SavedEntry> roots;
  watcher.VisitReference([&](const TreeWatcher::ListedEntry& e) {
    if (std::find(folders.begin(), folders.end(), e.path) != folders.end()) {
      roots.push_back(toSaved(e));
    }
  });
  // Built only after roots is complete, since growing roots would move the strings these views
  // point to.
  std::vector<TreeWatcher::ListedEntry> seed;
  for (const auto& r : roots) seed.push_back(toListed(r));
  return watcher.SeedReference(seed);
}

DurableState::DurableState(std::string d, std::unique_ptr<PendingJournal> j)
    : dir(std::move(d)), journal(std::move(j)) {}

// A folder or journal that cannot be opened fails the start, while a bad listing only leaves saved
// empty, which Resume treats like a first start. A missing listing is normal then and is not
// logged.
Result<std::unique_ptr<DurableState>> DurableState::Open(const std::string& dir) {
  if (Status s = MakeDirs(dir); !s)
    return Fail("state folder {} cannot be made: {}", dir, s.error());
  std::string damage;
  auto journal = PendingJournal::Open(dir + "/pending", &damage);
  if (!journal) return Fail("state folder {} cannot be written: {}", dir, journal.error());
  if (!damage.empty()) Logf("Warning: pending journal {}/pending: {}", dir, damage);
  std::unique_ptr<DurableState> state(new DurableState(dir, std::move(*journal)));
  if (auto bytes = ReadWholeFile(state->ListingPath()); bytes) {
    if (auto listing = DecodeListing(*bytes); listing) {
      state->saved = std::move(*listing);
    } else {
      Logf("Warning: saved listing {} is unreadable ({}); starting as on a first start",
           state->ListingPath(), listing.error());
    }
  } else if (bytes.error().sysErrno != ENOENT) {
    Logf("Warning: saved listing {} is unreadable ({}); starting as on a first start",
         state->ListingPath(), bytes.error());
  }
  return state;
}

Status DurableState::Resume(TreeWatcher& watcher, bool initialSync) {
  const std::vector<std::string> folders = watcher.WatchedFolders();
  auto isRoot = [&](const std::string& p) {
    return std::find(folders.begin(), folders.end(), p) != folders.end();
  };
  if (!saved) {
    // Without initialSync the watcher's present reference simply becomes the baseline, and
    // existing files are not reported.
    if (initialSync) {
      if (Status s = SeedRootsOnly(watcher); !s) return s;
    }
    return Save(watcher);
  }

  std::vector<SavedEntry> current;
  watcher.VisitReference([&](const TreeWatcher::ListedEntry& e) { current.push_back(toSaved(e)); });
  // Both maps hold views and pointers into saved->entries and current, so neither vector may
  // change from here on.
  std::unordered_map<std::string_view, const SavedEntry*> savedBy, currentBy;
  for (const auto& e : saved->entries) savedBy.emplace(e.path, &e);
  for (const auto& e : current) currentBy.emplace(e.path, &e);
  const bool accept = ::access(AcceptPath().c_str(), F_OK) == 0;

  // What each watched folder's comparison would do, and whether that is safe.
  const std::vector<SavedRoot> now = currentRoots(folders);
  std::vector<RootState> states(folders.size(), RootState::kFresh);
  for (size_t r = 0; r < folders.size(); ++r) {
    const SavedRoot* before = nullptr;
    for (const auto& s : saved->roots)
      if (s.path == folders[r]) before = &s;
    if (before == nullptr) continue;
    // The watched folder itself is left out of these counts, so an emptied folder really gives
    // currentCount 0.
    size_t savedCount = 0, currentCount = 0, gone = 0;
    for (const auto& e : saved->entries) {
      if (e.path == folders[r] || !PathWithin(e.path, folders[r])) continue;
      ++savedCount;
      if (!currentBy.contains(e.path)) ++gone;
    }
    for (const auto& e : current)
      if (e.path != folders[r] && PathWithin(e.path, folders[r])) ++currentCount;
    std::string reason;
    if (before->dev != now[r].dev) {
      reason = "it is on another device than when the listing was saved (an unmounted disk?)";
    } else if (savedCount > 0 && currentCount == 0) {
      // For example, with 10 saved entries 5 gone pass, as 10 > 10 is false, while 6 gone are
      // held.
      reason = "it is empty now";
    } else if (gone * 2 > savedCount) {
      reason = fmt::format("{} of its {} saved entries are gone at once", gone, savedCount);
    }
    states[r] = RootState::kResume;
    // A reason alone holds nothing: on a changed device with no entry missing there is no removal
    // to keep back.
    if (reason.empty() || gone == 0) continue;
    if (accept) {
      Logf("Resume: delivering {} removal(s) under {} as {} asks", gone, folders[r], AcceptPath());
      continue;
    }
    states[r] = RootState::kHeld;
    Logf(
        "Warning: resume holds back {} removal(s) under {}: {}; the mirror keeps those copies. "
        "To apply them, create the file {} and restart the service",
        gone, folders[r], reason, AcceptPath());
  }
  // An entry is compared as its outermost watched folder decides: that folder's listing has it.
  auto stateOf = [&](const std::string& path) -> std::optional<RootState> {
    std::optional<size_t> best;
    for (size_t r = 0; r < folders.size(); ++r) {
      if (PathWithin(path, folders[r]) && (!best || folders[r].size() < folders[*best].size()))
        best = r;
    }
    if (!best) return std::nullopt;
    return states[*best];
  };

  std::vector<TreeWatcher::ListedEntry> seed;
  seed.reserve(current.size() + 16);
  size_t created = 0, modified = 0, removed = 0;
  held.clear();
  for (const auto& c : current) {
    auto st = stateOf(c.path);
    if (!st || *st == RootState::kFresh) {
      // Leaving an entry out of the seed makes the watcher report it as created; seeding it as it
      // is now keeps it silent. The watched folders themselves are seeded either way.
      if (!initialSync || !st || isRoot(c.path)) seed.push_back(toListed(c));
      continue;
    }
    auto it = savedBy.find(c.path);
    if (it == savedBy.end()) {
      ++created;
      continue;
    }
    // The count is for the log only; seeding the saved values below is what lets the watcher see
    // the change.
    if (it->second->mtimeNs != c.mtimeNs) ++modified;
    seed.push_back(toListed(*it->second));
  }
  for (const auto& s : saved->entries) {
    if (currentBy.contains(s.path)) continue;
    auto st = stateOf(s.path);
    // Entries of folders no longer watched, or without a saved root, are dropped here without a
    // removal.
    if (!st || *st == RootState::kFresh) continue;
    if (*st == RootState::kHeld) {
      // Not seeded, so the watcher has nothing to miss and reports no removal.
      held.push_back(s);
      continue;
    }
    ++removed;
    // Seeding an entry that is no longer on disk is what makes the first round report its removal.
    seed.push_back(toListed(s));
  }
  if (Status s = watcher.SeedReference(seed); !s) return s;
  // The seed's views point into saved and current; they are no longer needed.
  if (created + modified + removed > 0) {
    Logf("Resume: {} created, {} changed, {} removed since the listing saved in {}", created,
         modified, removed, dir);
  }
  saved.reset();
  changed.store(true);
  Status s = Save(watcher);
  // Removed only after a successful save; otherwise the next start would compare with the old
  // listing and hold the same removals again.
  if (s && accept) ::unlink(AcceptPath().c_str());
  return s;
}

void DurableState::AfterRound(TreeWatcher& watcher) {
  const auto nowTime = std::chrono::steady_clock::now();
  if (!changed.load(std::memory_order_relaxed) || nowTime - lastSave < interval) return;
  // The acquire load pairs with the release increment in NoteChange, so journal entries written
  // before the last counted event are visible here.
  if (watcher.HandedOver() != finished.load(std::memory_order_acquire)) return;
  // While a change is missing from the journal, the listing must not be saved past it; the
  // journal has warned once and Save keeps trying to write it again.
  const bool quiet = !journal->Recorded();
  if (Status s = Save(watcher); !s && !quiet) {
    Logf("Warning: could not save the listing: {}", s.error());
  }
}

// The order is journal sync, listing, then clearing settled journal entries. A stop between the
// first two leaves the older listing, which repeats events rather than losing them.
Status DurableState::Save(TreeWatcher& watcher) {
  // Cleared before the reference is read, so a NoteChange during the save sets it again and leads
  // to another one.
  changed.store(false);
  lastSave = std::chrono::steady_clock::now();
  // What the saved listing no longer reports must already be in the journal, on disk.
  if (Status s = journal->Sync(); !s) return s;
  ListingEncoder enc(currentRoots(watcher.WatchedFolders()));
  std::unordered_set<std::string_view> heldPaths;
  for (const auto& h : held) heldPaths.insert(h.path);
  std::unordered_set<std::string_view> seen;
  watcher.VisitReference([&](const TreeWatcher::ListedEntry& e) {
    // Stores the view owned by held, not e.path, so seen does not depend on the visited entry
    // after the callback.
    if (!heldPaths.empty() && heldPaths.contains(e.path)) seen.insert(*heldPaths.find(e.path));
    enc.Add(e.path, e.size, e.mode, e.mtimeNs, e.dev, e.ino);
  });
  // A held path that exists again was already written with its current values, so it is not added
  // twice.
  for (const auto& h : held)
    if (!seen.contains(h.path)) enc.Add(h.path, h.size, h.mode, h.mtimeNs, h.dev, h.ino);
  if (Status s = WriteFileAtomic(ListingPath(), enc.Finish()); !s) {
    // Lets AfterRound try again once the interval has passed, even if no further event arrives.
    changed.store(true);
    return s;
  }
  // What the mirror delivered is in the saved listing now: no start needs to check it again.
  if (Status s = journal->ClearSettled(); !s) {
    Logf("Warning: pending journal {}/pending: {}", dir, s.error());
  }
  return Ok();
}

}  // namespace vorn
