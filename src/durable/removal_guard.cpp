#include "durable/removal_guard.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "base/file_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "delivery/retry_schedule.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

RemovalGuard::RemovalGuard(std::string stateDir, std::vector<HeldRemoval> start, std::string hint,
                           HoldAll all)
    : dir(std::move(stateDir)), acceptHint(std::move(hint)), holdAll(std::move(all)) {
  for (auto& h : start) {
    std::string path = h.path;
    held.insert_or_assign(std::move(path), std::move(h));
  }
}

std::string RemovalGuard::hint(const std::string& folder) const {
  return fmt::format("run {} -accept-removals {}{} or add that folder as a line of {}",
                     "vornfilesync", folder, acceptHint, AcceptPath());
}

std::optional<std::string> RemovalGuard::reasonFor(const RoundRemovals& round,
                                                   const RoundRemovals::Removal& r, size_t folder,
                                                   const std::vector<size_t>& removedOwn,
                                                   const std::vector<size_t>& ownBefore) {
  const std::string& root = round.WatchedFolders()[folder];
  // The nearest folder above it that the round still lists.
  std::string anchor(DirName(r.path));
  std::optional<EntryState> now = round.Now(anchor);
  while (!now && anchor.size() > root.size()) {
    anchor = std::string(DirName(anchor));
    now = round.Now(anchor);
  }
  if (now) {
    if (auto before = round.Before(anchor)) {
      if (before->dev != now->dev) {
        return fmt::format("{} is on another device than before (an unmounted or replaced disk?)",
                           anchor);
      }
      // A folder replaced by a file is a change made on purpose, not a mount point left bare.
      if (before->ino != now->ino && before->IsDir() && now->IsDir() && now->children == 0) {
        return fmt::format(
            "{} is now an empty folder in place of the one listed before (an "
            "unmounted disk?)",
            anchor);
      }
    }
  }
  const size_t gone = removedOwn[folder], total = ownBefore[folder];
  if (total > 0 && gone >= total) {
    return fmt::format(
        "all {} entries of the watched folder went at once (an unmounted disk or "
        "share?)",
        total);
  }
  if (gone * 2 > total && (!firstRoundDone || gone >= kRunningHalfRuleFloor)) {
    return fmt::format("{} of its {} entries went at once", gone, total);
  }
  return std::nullopt;
}

// A round's removals counted by the innermost watched folder that holds them.
struct RemovalGuard::OwnCounts {
  std::vector<size_t> folderOf;    // per removal; folders.size() when none holds it
  std::vector<size_t> removedOwn;  // per watched folder
  std::vector<size_t> ownBefore;   // per watched folder with removals, its own entries before
};

// What a round's judgement comes to, before it replaces the guard's state.
struct RemovalGuard::Verdict {
  std::map<std::string, HeldRemoval> nowHeld, stillReleased;
  std::map<std::pair<std::string, std::string>, size_t> newHolds;  // (folder, reason) -> count
  std::map<std::string, size_t> letThrough;                        // folder -> count
  std::map<std::string, size_t> back;  // folder -> held entries listed again
  int64_t now = 0;
};

void RemovalGuard::Judge(RoundRemovals& round) {
  MutexLock lock(mu);
  folders = round.WatchedFolders();
  const std::optional<Acceptance> accept = takeAcceptance();
  const OwnCounts own = countOwn(round);
  Verdict verdict;
  verdict.now = unixNow();
  judgeEach(round, own, accept, verdict);
  holdAboveHeld(round, own, accept, verdict);
  keepUnlisted(round, verdict);
  // A held file that could not be read is written whole once the first round has judged.
  const bool rewrite = !firstRoundDone && !holdAll.folders.empty();
  holdAll = {};
  const bool changed = verdict.nowHeld.size() != held.size() || !verdict.newHolds.empty() ||
                       !verdict.back.empty() || !verdict.letThrough.empty() ||
                       verdict.stillReleased.size() != released.size() || rewrite;
  held = std::move(verdict.nowHeld);
  released = std::move(verdict.stillReleased);
  logVerdict(verdict);
  if (changed) write();
}

std::optional<Acceptance> RemovalGuard::takeAcceptance() {
  // An accept file is taken once: its folders let through what is held for them now and what
  // this round would hold; it is removed when all of that was delivered.
  struct stat st {};
  if (::stat(AcceptPath().c_str(), &st) != 0) return std::nullopt;
  const EntryMeta id = EntryMeta::Of(st);
  if (taken && *taken == id) return std::nullopt;
  auto text = ReadWholeFile(AcceptPath());
  if (!text) {
    Logf("Warning: cannot read {}: {}", AcceptPath(), text.error());
    return std::nullopt;
  }
  taken = id;
  return ParseAcceptance(*text);
}

RemovalGuard::OwnCounts RemovalGuard::countOwn(const RoundRemovals& round) const {
  // Own entries per watched folder: those beneath it, less those of watched folders nested in it.
  const size_t nf = folders.size();
  OwnCounts own{std::vector<size_t>(round.removals.size()), std::vector<size_t>(nf, 0),
                std::vector<size_t>(nf, 0)};
  std::vector<bool> needed(nf, false);
  for (size_t i = 0; i < round.removals.size(); ++i) {
    own.folderOf[i] = InnermostFolder(folders, round.removals[i].path);
    if (own.folderOf[i] < nf) {
      ++own.removedOwn[own.folderOf[i]];
      needed[own.folderOf[i]] = true;
    }
  }
  for (size_t f = 0; f < nf; ++f) {
    if (!needed[f]) continue;
    size_t& before = own.ownBefore[f];
    before = round.EntriesBefore(folders[f]);
    for (size_t g = 0; g < nf; ++g) {
      if (g != f && InnermostFolder(folders, folders[g]) == f)
        before -= std::min(before, round.EntriesBefore(folders[g]));
    }
  }
  return own;
}

void RemovalGuard::judgeEach(RoundRemovals& round, const OwnCounts& own,
                             const std::optional<Acceptance>& accept, Verdict& verdict) {
  const size_t nf = folders.size();
  for (size_t i = 0; i < round.removals.size(); ++i) {
    auto& r = round.removals[i];
    if (own.folderOf[i] >= nf) continue;
    const std::string& folder = folders[own.folderOf[i]];
    if (auto it = released.find(r.path); it != released.end()) {
      verdict.stillReleased.insert(*it);
      continue;
    }
    const bool accepted = accept && accept->Accepts(folder);
    HeldRemoval h;
    if (auto it = held.find(r.path); it != held.end()) {
      h = it->second;
      h.folder = folder;
    } else {
      auto reason = reasonFor(round, r, own.folderOf[i], own.removedOwn, own.ownBefore);
      if (!reason && !firstRoundDone) {
        for (const auto& f : holdAll.folders)
          if (PathWithin(r.path, f)) reason = holdAll.reason;
      }
      if (!reason) continue;
      h = HeldRemoval{r, folder, r.path, *reason, verdict.now};
      if (!accepted) ++verdict.newHolds[{folder, *reason}];
    }
    if (accepted) {
      ++verdict.letThrough[folder];
      verdict.stillReleased.insert_or_assign(r.path, std::move(h));
      continue;
    }
    r.hold = true;
    verdict.nowHeld.insert_or_assign(r.path, std::move(h));
  }
}

bool RemovalGuard::heldBeneath(const RoundRemovals& round, const Verdict& verdict,
                               const std::string& path) const {
  const std::string prefix = path == "/" ? path : path + "/";
  for (const auto* m : {&verdict.nowHeld, &held}) {
    for (auto it = m->lower_bound(prefix); it != m->end() && it->first.starts_with(prefix); ++it)
      if (m == &verdict.nowHeld ||
          (!round.Now(it->first) && !verdict.stillReleased.contains(it->first)))
        return true;
  }
  return false;
}

void RemovalGuard::holdAboveHeld(RoundRemovals& round, const OwnCounts& own,
                                 const std::optional<Acceptance>& accept, Verdict& verdict) {
  // A folder's removal would take the copies of what is held beneath it along: it waits for
  // them (held since earlier, say, and then the mount point they were on removed). Deepest
  // first, so that a folder above a folder held here is held too.
  for (size_t i = round.removals.size(); i-- > 0;) {
    auto& r = round.removals[i];
    if (own.folderOf[i] >= folders.size() || r.hold || verdict.stillReleased.contains(r.path) ||
        !heldBeneath(round, verdict, r.path))
      continue;
    const std::string& folder = folders[own.folderOf[i]];
    if (accept && accept->Accepts(folder)) continue;  // what is beneath was let through as well
    const std::string reason = fmt::format("{} holds entries whose removal is held", r.path);
    ++verdict.newHolds[{folder, reason}];
    r.hold = true;
    verdict.nowHeld.insert_or_assign(r.path, HeldRemoval{r, folder, r.path, reason, verdict.now});
  }
}

void RemovalGuard::keepUnlisted(const RoundRemovals& round, Verdict& verdict) {
  // A held entry that this round lists again is back on disk (a disk mounted again): nothing is
  // pending for it any more. One the round neither removes nor lists stays held: a round that
  // lists only some folders may not have looked.
  for (auto& [path, h] : held) {
    if (verdict.nowHeld.contains(path) || verdict.stillReleased.contains(path)) continue;
    if (round.Now(path)) {
      ++verdict.back[h.folder];
    } else {
      verdict.nowHeld.insert_or_assign(path, std::move(h));
    }
  }
}

void RemovalGuard::logVerdict(const Verdict& verdict) {
  const char* const who = firstRoundDone ? "Warning: holds back" : "Warning: resume holds back";
  std::map<std::string, size_t> perFolder;
  for (const auto& [path, h] : held) ++perFolder[h.folder];
  for (const auto& [folder, count] : perFolder) {
    if (logged[folder] == count) continue;
    logged[folder] = count;
    // One line per reason: the new holds with theirs, the older ones with the time they began.
    std::map<std::string, size_t> byReason;
    for (const auto& [path, h] : held) {
      if (h.folder != folder) continue;
      const bool fresh = verdict.newHolds.contains({folder, h.reason}) && h.since == verdict.now;
      ++byReason[fresh ? h.reason : "held since " + LocalClockText(h.since) + ": " + h.reason];
    }
    for (const auto& [reason, n] : byReason) {
      Logf("{} {} removal(s) under {}: {}; the mirror keeps those copies. To apply them, {}", who,
           n, folder, reason, hint(folder));
    }
  }
  std::erase_if(logged, [&](const auto& entry) { return !perFolder.contains(entry.first); });
  for (const auto& [folder, n] : verdict.back) {
    Logf("{} held removal(s) under {} are no longer pending: those entries are back", n, folder);
  }
  for (const auto& [folder, n] : verdict.letThrough) {
    Logf("{} {} removal(s) under {} as {} asks",
         firstRoundDone ? "Delivering" : "Resume: delivering", n, folder, AcceptPath());
  }
}

void RemovalGuard::write() {
  std::vector<HeldRemoval> all;
  for (const auto& [p, h] : held) all.push_back(h);
  for (const auto& [p, h] : released) all.push_back(h);
  if (Status s = WriteHeldRemovals(dir, all); !s) {
    Logf("Warning: could not save the held removals: {}", s.error());
  }
}

void RemovalGuard::Moved(const std::vector<std::pair<std::string, std::string>>& moves) {
  MutexLock lock(mu);
  bool changed = false;
  for (const auto& [from, to] : moves) {
    for (auto* m : {&held, &released}) {
      auto node = m->extract(from);
      if (node.empty()) continue;
      HeldRemoval& h = node.mapped();
      h.path = to;
      if (const size_t f = InnermostFolder(folders, to); f < folders.size()) h.folder = folders[f];
      node.key() = to;
      m->insert(std::move(node));
      changed = true;
    }
  }
  if (changed) write();
}

bool RemovalGuard::HeldAt(const std::string& path) const {
  MutexLock lock(mu);
  if (held.contains(path)) return true;
  const std::string prefix = path == "/" ? path : path + "/";
  auto it = held.lower_bound(prefix);
  return it != held.end() && it->first.starts_with(prefix);
}

bool RemovalGuard::AcceptanceDelivered(const TreeWatcher& watcher) const {
  MutexLock lock(mu);
  if (!taken) return false;
  if (released.empty()) return true;
  std::unordered_set<std::string_view> paths;
  for (const auto& [p, h] : released) paths.insert(p);
  bool left = false;
  watcher.VisitReference([&](const TreeWatcher::ListedEntry& e) {
    if (!left && paths.contains(e.path)) left = true;
  });
  return !left;
}

void RemovalGuard::FinishAcceptance() {
  MutexLock lock(mu);
  if (!taken) return;
  const bool hadReleased = !released.empty();
  released.clear();
  if (hadReleased) write();
  struct stat st {};
  if (::stat(AcceptPath().c_str(), &st) == 0) {
    const EntryMeta id = EntryMeta::Of(st);
    // A file written again meanwhile is a new acceptance, taken at the next round.
    if (id == *taken && ::unlink(AcceptPath().c_str()) == 0) {
      Logf("The accepted removals are delivered; removed {}", AcceptPath());
    }
  }
  taken.reset();
}

std::unordered_set<std::string> RemovalGuard::HeldPaths() const {
  MutexLock lock(mu);
  std::unordered_set<std::string> out;
  for (const auto& [p, h] : held) out.insert(p);
  for (const auto& [p, h] : released) out.insert(p);
  return out;
}

std::vector<HeldRemoval> RemovalGuard::Held() const {
  MutexLock lock(mu);
  std::vector<HeldRemoval> out;
  for (const auto& [p, h] : held) out.push_back(h);
  return out;
}

size_t RemovalGuard::HeldCount() const {
  MutexLock lock(mu);
  return held.size();
}

}  // namespace vorn
