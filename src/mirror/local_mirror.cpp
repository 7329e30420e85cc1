#include "mirror/local_mirror.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "delivery/delivery_board.h"
#include "mirror/versions.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Make = PendingEntry::Make;

// Copies handed on this close together are taken as one burst; a batch holds two descriptors a
// copy, so it is flushed early past a few hundred.
constexpr auto kBatchGrace = 5ms;
constexpr size_t kBatchMax = 200;
// Folders made ahead of the watcher's report that are remembered; a round's worth is plenty.
constexpr size_t kMadeAheadKept = 4096;
// How often deferred start checks look whether the watcher has caught up.
constexpr std::chrono::milliseconds kCatchUpLook{200};
// How often old versions are looked for.
constexpr std::chrono::hours kPruneEvery{1};
// Folder renames remembered for removals reported under the old name; a round's worth is plenty.
constexpr size_t kRenamesKept = 4096;

bool isCopy(const FileEvent& e) {
  return (e.Op == EventOp::Create || e.Op == EventOp::Write) && !e.Info.IsDir();
}

std::string parentOf(const std::string& path) { return std::string(DirName(path)); }

// The mirrored copy matches its source (a regular file within the watched folders) in size and
// modification time, as far as the mirror's disk keeps times.
bool current(const std::string& src, const std::string& dst, const std::string& root,
             const SourceScope* sources) {
  auto source = InspectSource(src, sources);
  return source && source->kind == SourceFile::Kind::kRegular &&
         CopyIsCurrent(source->st, dst, root);
}

// Whether path is a symbolic link, and its target text.
bool linkTarget(const std::string& path, std::string& target) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  target.assign(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
  if (n < 0) return false;
  target.resize(static_cast<size_t>(n));
  return true;
}

bool isMissing(const Error& e) { return e.sysErrno == ENOENT || e.sysErrno == ENOTDIR; }

// Flushes the mirror folder that holds mapped; a folder that is gone too has nothing to flush.
Status syncParent(const std::string& mapped, const std::string& root) {
  Status st = SyncFolder(parentOf(mapped), root);
  if (!st && isMissing(st.error())) return Ok();
  return st;
}

// Removes whatever the mirror holds at mapped and flushes its folder; nothing there (or no
// folder above it any more) is success once the folder is flushed: an earlier try may have
// removed it without getting that far.
Status removeEntry(const std::string& mapped, const std::string& root) {
  if (Status s = RemoveFile(mapped, root); !s) {
    if (isMissing(s.error())) return syncParent(mapped, root);
    return s;
  }
  return SyncFolder(parentOf(mapped), root);
}

// Logs a failed delivery's error; a refusal is logged once, by NoteRefusal.
void logFailure(const Status& st) {
  if (!st && !st.error().Is(ErrorKind::kRefused)) LogLine(st.error().text);
}

// Flushes the journal before the mirror is given what its records tell of (a copy, a folder, a
// renamed copy). Otherwise a power cut can keep the new entry and lose the record of it; should
// its source be renamed or removed while the service is down, nothing would ever remove it.
void flushJournal(PendingDeliveries* pending) {
  if (pending) (void)pending->Journal().Sync();
}

// Joins the non-empty parts with one separator and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

// The mirror holds a link with this target text at mapped already (MakeLink leaves it be).
bool sameLink(const std::string& mapped, const std::string& root, const std::string& target) {
  auto place = OpenMirrorPlace(mapped, root, "readlink");
  if (!place) return false;
  std::string now(target.size() + 1, '\0');
  const ssize_t n = ::readlinkat(place->dir.get(), place->name.c_str(), now.data(), now.size());
  return n >= 0 && static_cast<size_t>(n) == target.size() && now.compare(0, n, target) == 0;
}

std::string processWorkingDirectory() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return "";
  std::string out(cwd);
  std::free(cwd);
  return out;
}

}  // namespace

std::string mirroredPath(const std::string& path, const std::string& dstPath,
                         const std::string& cwd) {
  std::string rest = path.starts_with(cwd) ? path.substr(cwd.size()) : path;
  // Rooting the remainder keeps ".." elements from climbing out of the destination tree.
  if (!dstPath.empty()) rest = CleanPath("/" + rest);
  return joinPath(dstPath, rest);
}

std::string createDestinationPath(const std::string& path, const std::string& dstPath,
                                  const std::string& cwd) {
  Log("Current working directory:", cwd);
  Log("Destination path:", dstPath);
  Log("File path:", path);
  return mirroredPath(path, dstPath, cwd);
}

bool NoteRefusal(const std::string& path, const Status& st) {
  if (st) {
    DeliveryBoard::Process().Forget(path);
    return false;
  }
  if (!st.error().Is(ErrorKind::kRefused)) return false;
  if (DeliveryBoard::Process().Refuse(path, st.error().text)) {
    Logf("Not copied: {}: {}", path, st.error().text);
  }
  return true;
}

void executeFilesystemOperation(const FileEvent& event, const std::string& dstPath,
                                const std::string& workDir, const SourceScope* sources) {
  LocalMirror::Options literal;
  literal.literal = true;
  literal.sources = sources;
  LocalMirror(dstPath, workDir, literal).Handle(event);
}

LocalMirror::LocalMirror(std::string destination, std::string workingDir, Options opts,
                         RetrySchedule retries)
    : dstPath(std::move(destination)),
      workDir(std::move(workingDir)),
      options(opts),
      batch(CopyOptions{.keepTime = opts.initialSync,
                        .keepMode = opts.keepModes,
                        .root = dstPath,
                        .sources = opts.sources}) {
  // Versions are pruned at start, then hourly.
  if (options.versions != nullptr) pruneVersions();
  if (options.journal == nullptr) return;
  pending = std::make_unique<PendingDeliveries>(*options.journal, std::move(retries));
  removeCutShortCopies();
  // Left pending by an earlier run: counted as failed once, and due at once.
  pending->DueNow();
  if (options.watcherCaughtUp) {
    for (auto& [p, e] : options.journal->Entries()) startChecks.insert(startChecks.end(), p);
  }
}

void LocalMirror::pruneVersions() {
  if (auto pruned = options.versions->Prune(); !pruned) {
    Logf("Warning: versions in {} not pruned: {}", options.versions->Dir(), pruned.error());
  }
  nextPrune = RetrySchedule::Clock::now() + kPruneEvery;
}

std::string LocalMirror::map(const std::string& path) const {
  return mirroredPath(path, dstPath, workDir);
}

void LocalMirror::record(const std::string& path, const PendingEntry& entry) {
  if (pending) pending->Record(path, entry);
}

void LocalMirror::settle(const std::string& path, const PendingEntry& tried, const Status& st) {
  using Outcome = PendingDeliveries::Outcome;
  // NoteRefusal logs a refusal once and lists it on the board (with no journal too).
  const bool refused = NoteRefusal(path, st);
  if (!pending) return;
  Outcome outcome;
  if (refused) {
    outcome.kind = Outcome::Kind::kRefused;
  } else if (st) {
    outcome.keep = tried.make == Make::kNone ? PendingDeliveries::Keep::kUntilSaved
                                             : PendingDeliveries::Keep::kUntilListed;
  } else {
    outcome.kind = Outcome::Kind::kFailed;
    outcome.error = st.error().text;
  }
  pending->RecordOutcome(path, tried == PendingEntry{} ? "copy" : "change", outcome);
}

// The mirror folders above path's place, created top down with the modes of the source folders
// they stand for, each flushed in its parent. The destination folder itself is never created.
Status LocalMirror::ensureParents(const std::string& path) {
  const std::string root = map(workDir);
  std::vector<std::string> missing;
  for (std::string p = parentOf(path); !p.empty(); p = parentOf(p)) {
    const std::string m = map(p);
    if (m == root || m == CleanPath(dstPath)) break;
    if (auto st = MirrorStat(m, dstPath)) {
      if (S_ISDIR(st->st_mode)) break;
      return std::unexpected(SysError("mkdir", m, ENOTDIR));
    } else if (!isMissing(st.error())) {
      return std::unexpected(st.error());
    }
    missing.push_back(p);
    if (p == "/" || p == ".") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto source = InspectSource(*it, options.sources);
    if (!source) return std::unexpected(source.error());
    if (source->kind == SourceFile::Kind::kRefused) {
      return std::unexpected(Error(source->reason, ErrorKind::kRefused));
    }
    const struct stat& src = source->st;
    const std::string m = map(*it);
    // Journaled like any folder the mirror makes: should the source folder be gone by the next
    // start (renamed or removed while a kill kept the listing from being saved), no listing
    // would ever report it, and only this entry tells that the mirror holds it.
    const PendingEntry made{.remove = false, .make = Make::kSource, .from = {}};
    record(*it, made);
    flushJournal(pending.get());
    if (Status s = Mkdir(m, src.st_mode, dstPath); !s && s.error().sysErrno != EEXIST) {
      // A folder name the mirror's disk cannot hold: refused like the entry beneath it.
      if (NoteRefusal(*it, s) && pending) (void)pending->Delivered(*it);
      return s;
    }
    if (Status s = keepMode(m, src.st_mode); !s) return s;
    if (Status s = SyncFolder(parentOf(m), dstPath); !s) return s;
    if (pending) (void)pending->Delivered(*it, PendingDeliveries::Keep::kUntilListed);
    if (madeAhead.size() < kMadeAheadKept) madeAhead.insert(*it);
  }
  return Ok();
}

// With keepModes a new mirror folder gets the source's bits exactly, without the creation mask.
Status LocalMirror::keepMode(const std::string& mapped, mode_t mode) const {
  return options.keepModes ? ChangeMode(mapped, mode, dstPath) : Ok();
}

Status LocalMirror::removeMapped(const std::string& mapped) {
  // What the removal would destroy is kept first; a removal that finds nothing keeps nothing.
  if (options.versions != nullptr) {
    if (Status s = options.versions->Keep(mapped); !s) return s;
  }
  return removeEntry(mapped, dstPath);
}

Status LocalMirror::keepReplaced(const std::string& mapped) {
  if (options.versions == nullptr) return Ok();
  if (Status s = options.versions->Keep(mapped); !s) return s;
  CrashPointAfterVersion(mapped);
  return Ok();
}

Status LocalMirror::keepRenamedOnto(const std::string& oldMapped, const std::string& mapped) {
  if (options.versions == nullptr || EqualIgnoringCase(oldMapped, mapped)) return Ok();
  auto onto = MirrorStat(mapped, dstPath);
  // A folder there makes the rename fail; the same entry (a hard link) loses nothing.
  if (!onto || S_ISDIR(onto->st_mode)) return Ok();
  auto moved = MirrorStat(oldMapped, dstPath);
  if (moved && moved->st_dev == onto->st_dev && moved->st_ino == onto->st_ino) return Ok();
  return keepReplaced(mapped);
}

Status LocalMirror::deliverAncestors(const std::string& path) {
  if (!pending) return Ok();
  std::vector<std::string> owing;
  for (std::string p = parentOf(path); !p.empty() && p != path; p = parentOf(p)) {
    if (auto e = pending->Entry(p); e && !e->Settled()) owing.push_back(p);
    if (p == "/" || p == ".") break;
  }
  for (auto it = owing.rbegin(); it != owing.rend(); ++it) {
    auto entry = pending->Entry(*it);
    if (!entry || entry->Settled()) continue;
    Status st = deliver(*it, *entry, nullptr);
    logFailure(st);
    settle(*it, *entry, st);
    if (!st) {
      // What the folder's name is refused for holds for what lies in it.
      if (st.error().Is(ErrorKind::kRefused)) return st;
      return Fail("{} waits for {}", path, *it);
    }
  }
  return Ok();
}

void LocalMirror::removeCutShortCopies() {
  // Only a copy still owed can have left one: its journal record is flushed before it starts.
  std::map<std::string, std::set<std::string>> owed;  // mirror folder -> names
  for (const auto& [path, entry] : options.journal->Entries()) {
    const std::string mapped = map(path);
    owed[parentOf(mapped)].insert(std::string(BaseName(mapped)));
    if (entry.make == Make::kFrom) {
      const std::string from = map(entry.from);
      owed[parentOf(from)].insert(std::string(BaseName(from)));
    }
  }
  size_t removed = 0;
  for (const auto& [folder, names] : owed) {
    // A folder that is gone or cannot be read holds nothing to remove, or a retry reports it.
    if (auto n = RemoveTemporaryNames(folder, names, dstPath)) removed += *n;
  }
  if (removed > 0) {
    Logf("Removed {} temporary file(s) that copies cut short left in the mirror {}", removed,
         dstPath);
  }
}

Status LocalMirror::makeFolder(const std::string& path, const std::string& mapped, mode_t mode,
                               const struct stat* there) {
  if (there != nullptr) {
    // There already (an earlier try made it, or a mode change is owed): flushed before it
    // counts as done.
    if (S_ISDIR(there->st_mode)) {
      if (Status s = keepMode(mapped, mode); !s) return s;
      return SyncFolder(parentOf(mapped), dstPath);
    }
    // A file replaced by a folder of the same name.
    if (Status s = removeMapped(mapped); !s) return s;
  }
  if (Status s = ensureParents(path); !s) return s;
  flushJournal(pending.get());
  if (Status s = Mkdir(mapped, mode, dstPath); !s) return s;
  if (Status s = keepMode(mapped, mode); !s) return s;
  return SyncFolder(parentOf(mapped), dstPath);
}

Status LocalMirror::makeSource(const std::string& path, const std::string& mapped,
                               const FileEvent* event, bool* inBatch) {
  if (options.literal) {
    // Whatever stands in the way, or is missing above, shows as the copy's error.
    return CopyFile(path, mapped, CopyOptions{.root = dstPath, .sources = options.sources});
  }
  struct stat src {};
  const bool folder = ::lstat(path.c_str(), &src) == 0 && S_ISDIR(src.st_mode);
  auto there = MirrorStat(mapped, dstPath);
  if (!there && !isMissing(there.error())) return std::unexpected(there.error());
  const bool occupied = there.has_value();
  if (folder) return makeFolder(path, mapped, src.st_mode, occupied ? &*there : nullptr);
  if (options.keepLinks) {
    if (std::string target; linkTarget(path, target)) {
      if (occupied && S_ISDIR(there->st_mode)) {
        if (Status s = removeMapped(mapped); !s) return s;
      }
      if (Status s = ensureParents(path); !s) return s;
      flushJournal(pending.get());
      if (occupied && !S_ISDIR(there->st_mode) && !sameLink(mapped, dstPath, target)) {
        if (Status s = keepReplaced(mapped); !s) return s;
      }
      if (Status s = MakeLink(target, mapped, dstPath); !s) return s;
      return SyncFolder(parentOf(mapped), dstPath);
    }
  }
  // A source no copy can ever be made of (a dangling link, a link to a folder, a named pipe):
  // refused, so not pending (its next change tries again), and the copy of the file it replaced
  // goes. What the watcher saw as a regular file needs no look.
  if (event == nullptr || !S_ISREG(event->Info.mode)) {
    if (std::string why = WhyNeverCopied(path, options.sources); !why.empty()) {
      if (occupied && !S_ISDIR(there->st_mode)) {
        if (Status s = removeMapped(mapped); !s) return s;
      }
      return std::unexpected(Error(why, ErrorKind::kRefused));
    }
  }
  if (occupied && S_ISDIR(there->st_mode)) {
    // A folder replaced by a file. A link to a folder copies nothing and keeps the folder, and
    // a link that leads out of the watched folders touches nothing (the copy refuses it).
    auto source = InspectSource(path, options.sources);
    const bool keepFolder = source && source->kind != SourceFile::Kind::kRegular;
    if (!keepFolder) {
      if (Status s = removeMapped(mapped); !s) return s;
    }
  }
  if (Status s = ensureParents(path); !s) return s;
  // A copy that matches in size and time is taken as the source's only for what the start's
  // listing delivers; a change seen since may keep both (rsync -t, an unpacked archive).
  if (options.initialSync && event != nullptr && event->FirstListing &&
      current(path, mapped, dstPath, options.sources)) {
    return keepMode(mapped, src.st_mode);
  }
  // The copy it replaces is kept first (after the journal's flush: the new copy stays owed).
  if (options.versions != nullptr && occupied && !S_ISDIR(there->st_mode)) {
    flushJournal(pending.get());
    if (Status s = keepReplaced(mapped); !s) return s;
  }
  if (options.batch && event != nullptr && inBatch != nullptr) {
    if (Status st = batch.Add(path, mapped); !st) return st;
    *inBatch = true;
    return Ok();
  }
  flushJournal(pending.get());
  return CopyFile(path, mapped,
                  CopyOptions{.keepTime = options.initialSync,
                              .keepMode = options.keepModes,
                              .root = dstPath,
                              .sources = options.sources});
}

Status LocalMirror::deliver(const std::string& path, PendingEntry entry, const FileEvent* event,
                            bool* inBatch) {
  if (Status s = deliverAncestors(path); !s) return s;
  const std::string mapped = map(path);
  if (options.literal && entry.remove) return RemoveFile(mapped, dstPath);
  if (entry.remove) {
    if (Status s = removeMapped(mapped); !s) return s;
    if (entry.make == Make::kNone) return Ok();
    entry.remove = false;
    record(path, entry);  // the removal is done; a crash from here on does not repeat it
  }
  if (entry.make == Make::kFrom) {
    const std::string oldMapped = map(entry.from);
    if (options.literal) return RenameFile(oldMapped, mapped, dstPath);
    if (MirrorStat(oldMapped, dstPath)) {
      if (Status s = ensureParents(path); !s) return s;
      flushJournal(pending.get());
      if (Status s = keepRenamedOnto(oldMapped, mapped); !s) return s;
      if (Status r = RenameFile(oldMapped, mapped, dstPath); r) {
        if (Status s = SyncFolder(parentOf(mapped), dstPath); !s) return s;
        if (parentOf(oldMapped) == parentOf(mapped)) return Ok();
        return SyncFolder(parentOf(oldMapped), dstPath);
      } else if (r.error().Is(ErrorKind::kRefused)) {
        return r;
      } else if (event != nullptr) {
        LogLine(r.error().text);
      }
      // The new place is taken: the content comes from the source instead.
    } else {
      // Nothing at the old place: moved along with its folder, or never mirrored.
      struct stat src {};
      auto now = MirrorStat(mapped, dstPath);
      if (now && ::lstat(path.c_str(), &src) == 0 &&
          S_ISDIR(now->st_mode) == S_ISDIR(src.st_mode)) {
        return Ok();
      }
    }
  }
  if (entry.make == Make::kNone) return Ok();
  return makeSource(path, mapped, event, inBatch);
}

void LocalMirror::Flush() {
  if (batched.empty()) return;
  flushJournal(pending.get());
  std::vector<Status> results = batch.Commit();
  std::vector<std::string> paths;
  paths.swap(batched);
  for (size_t i = 0; i < paths.size(); ++i) {
    recordOutcome(paths[i], PendingEntry{}, i < results.size() ? results[i] : Status(Ok()));
  }
}

void LocalMirror::recordOutcome(const std::string& path, const PendingEntry& tried,
                                const Status& st) {
  logFailure(st);
  settle(path, tried, st);
}

void LocalMirror::attempt(const std::string& path, const PendingEntry& entry,
                          const FileEvent* event) {
  recordOutcome(path, entry, deliver(path, entry, event));
}

std::optional<PendingEntry> LocalMirror::owed(const std::string& path) const {
  return pending ? pending->Entry(path) : std::optional<PendingEntry>();
}

void LocalMirror::Handle(const FileEvent& event) {
  const bool copy = isCopy(event);
  // The watcher has reported these paths now: they are no longer folders only the mirror knows.
  if (!madeAhead.empty()) {
    madeAhead.erase(event.Path);
    madeAhead.erase(event.OldPath);
  }
  // Whatever comes next may depend on the copies before it being in place.
  if (!copy) Flush();
  switch (event.Op) {
    case EventOp::Create:
    case EventOp::Write:
      return handleCopy(event, copy);
    case EventOp::Remove:
      return handleRemoval(event);
    case EventOp::Rename:
    case EventOp::Move:
      return handleRename(event);
    case EventOp::Chmod:
      return handleMode(event);
  }
}

void LocalMirror::handleCopy(const FileEvent& event, bool copy) {
  Log(event.Op == EventOp::Create ? "File Creation Detected:" : "File Modification Detected:",
      event.Path);
  const std::string mapped = createDestinationPath(event.Path, dstPath, workDir);
  if (options.literal && event.Info.IsDir()) return handleFolderLiterally(event, mapped);
  auto before = owed(event.Path);
  if (event.Info.IsDir()) {
    // A folder that is there already (made for a move into it) needs nothing; its pending
    // entry, if any, retries. Without one it is journaled until a saved listing shows it,
    // as every folder the mirror makes is. One whose removal is still owed is the old
    // folder: it goes first, and the new one is made.
    if (auto st = MirrorStat(mapped, dstPath);
        st && S_ISDIR(st->st_mode) && !(before && before->remove)) {
      if (pending && !before) {
        (void)pending->Delivered(event.Path, PendingDeliveries::Keep::kUntilListed);
      }
      return;
    }
  }
  PendingEntry entry{.remove = before && before->remove, .make = Make::kSource, .from = {}};
  record(event.Path, entry);
  bool inBatch = false;
  Status st = deliver(event.Path, entry, &event, copy ? &inBatch : nullptr);
  if (inBatch) {
    batched.push_back(event.Path);
    lastAdded = RetrySchedule::Clock::now();
    if (batch.Size() >= kBatchMax) Flush();
    return;
  }
  recordOutcome(event.Path, entry, st);
}

void LocalMirror::handleFolderLiterally(const FileEvent& event, const std::string& mapped) {
  // A folder's change has nothing to repeat.
  if (event.Op != EventOp::Create || processWorkingDirectory() == mapped) return;
  recordOutcome(event.Path, PendingEntry{}, Mkdir(mapped, event.Info.mode, dstPath));
}

void LocalMirror::handleRemoval(const FileEvent& event) {
  Log("File Deletion Detected:", event.Path);
  createDestinationPath(event.OldPath, dstPath, workDir);
  const PendingEntry entry{.remove = true, .make = Make::kNone, .from = {}};
  if (pending) {
    // The removal is recorded before what it makes moot is cleared.
    record(event.Path, entry);
    for (const auto& [p, e] : pending->Journal().Tree(event.Path)) {
      if (p != event.Path) (void)pending->Journal().Done(p);
    }
    pending->ForgetSchedule(event.Path);
  }
  DeliveryBoard::Process().Forget(event.Path);
  attempt(event.Path, entry, &event);
  removeCarried(event.Path);
  dropVanishedParent(event.Path);
}

std::string LocalMirror::movedFrom(const FileEvent& event) const {
  // A move reported under the old name of a folder the mirror has renamed already: the
  // mirror's copy (and what it owes) lies under the folder's new name now, and is moved from
  // there, else it would stay behind as an entry with no source.
  if (!MirrorStat(map(event.OldPath), dstPath)) {
    if (std::string carried = carriedPlace(event.OldPath);
        !carried.empty() && carried != event.Path) {
      return carried;
    }
  }
  return event.OldPath;
}

PendingEntry LocalMirror::movedEntry(const std::string& from, const std::string& to) const {
  // What the new place owes: the content owed at the old place, else the mirror's copy
  // of the old place moved over; what it owed already is kept.
  auto was = owed(from), there = owed(to);
  PendingEntry entry{.remove = there && there->remove, .make = Make::kFrom, .from = from};
  if ((was && was->make == Make::kSource) || (there && there->make == Make::kSource)) {
    entry.make = Make::kSource;
    entry.from.clear();
  } else if (was && was->make == Make::kFrom) {
    entry.from = was->from;
  } else if (there && there->make == Make::kFrom) {
    entry.from = there->from;
  }
  return entry;
}

void LocalMirror::noteRenamedFolder(const std::string& from, const std::string& to) {
  if (renamedFolders.insert_or_assign(from, to).second) renameOrder.push_back(from);
  if (renameOrder.size() > kRenamesKept) {
    renamedFolders.erase(renameOrder.front());
    renameOrder.pop_front();
  }
}

void LocalMirror::handleRename(const FileEvent& event) {
  const std::string from = movedFrom(event);
  const std::string& to = event.Path;
  const bool oldThere = event.Op == EventOp::Rename || MirrorStat(map(from), dstPath);
  if (oldThere) {
    Log("File Rename Detected:", to);
    createDestinationPath(from, dstPath, workDir);
    createDestinationPath(to, dstPath, workDir);
  }
  // Entries beneath a renamed folder arrive as moves from a place the mirror has renamed away
  // already: a literal mirror has nothing left to move for them.
  if (options.literal && !oldThere) return;
  const PendingEntry entry = movedEntry(from, to);
  const PendingEntry gone{.remove = true, .make = Make::kNone, .from = {}};
  if (event.Info.IsDir() && !options.literal) noteRenamedFolder(from, to);
  std::vector<std::string> carried;
  if (pending) {
    // New entries first, then the old place's: a kill between them repeats, never loses.
    record(to, entry);
    carried = pending->CarryBeneath(from, to);
    record(from, gone);
    pending->ForgetSchedule(from);
  }
  DeliveryBoard::Process().Forget(from);
  attempt(to, entry, &event);
  if (options.literal) return;
  attempt(from, gone, nullptr);
  deliverCarried(from, to, carried);
  dropVanishedParent(from);
}

void LocalMirror::deliverCarried(const std::string& from, const std::string& to,
                                 const std::vector<std::string>& carried) {
  // What was owed beneath the old place is owed beneath the new one now.
  for (const auto& p : carried) {
    // A check an earlier run left goes along, and still waits for the watcher.
    if (!startChecks.empty() && startChecks.erase(from + p.substr(to.size())) > 0) {
      startChecks.insert(p);
      (void)pending->Failed(p);
      continue;
    }
    auto e = owed(p);
    if (!e) continue;
    if (e->Settled()) {
      // Delivered already, and kept for what it waits for (a saved listing, or an earlier
      // run's check, which comes at the new place).
      if (pending->Journal().AwaitsCheck(p)) (void)pending->Failed(p);
      continue;
    }
    attempt(p, *e, nullptr);
  }
}

void LocalMirror::handleMode(const FileEvent& event) {
  // Handed on only with keepModes.
  if (!options.keepModes) return;
  Log("File Mode Change Detected:", event.Path);
  const std::string mapped = createDestinationPath(event.Path, dstPath, workDir);
  // Whatever is owed there already carries the mode when it is made.
  if (auto before = owed(event.Path); before && !before->Settled()) return;
  // Owed as the path's content: a retry makes the copy (or folder) again, with the mode.
  const PendingEntry entry{.remove = false, .make = Make::kSource, .from = {}};
  record(event.Path, entry);
  recordOutcome(event.Path, entry, ChangeMode(mapped, event.Info.mode, dstPath));
}

std::string LocalMirror::carriedPlace(const std::string& path) const {
  if (renamedFolders.empty()) return {};
  std::string now = path;
  // Follow the renames of the entry's folders, a chain of them included.
  for (int hop = 0; hop < 8; ++hop) {
    std::string next;
    for (std::string a = parentOf(now); !a.empty(); a = parentOf(a)) {
      if (auto it = renamedFolders.find(a); it != renamedFolders.end()) {
        next = it->second + now.substr(a.size());
        break;
      }
      if (a == "/" || a == ".") break;
    }
    if (next.empty() || next == now) return {};
    now = next;
    struct stat st {};
    // Only a copy whose source is not there (a source entry there has events of its own).
    if (::lstat(now.c_str(), &st) == 0 || !MirrorStat(map(now), dstPath)) continue;
    return now;
  }
  return {};
}

// A folder the mirror made (for a move into it, ahead of the folder's own report) whose source
// is gone again before the watcher reported it: the watcher never lists it, so it never reports
// its removal or rename; the entry the mirror journaled for it says the mirror holds it.
void LocalMirror::dropVanishedParent(const std::string& path) {
  const std::string parent = parentOf(path);
  if (!pending || !madeAhead.contains(parent)) return;
  struct stat st {};
  if (::lstat(parent.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return;
  if (options.removalHeld && options.removalHeld(parent)) return;
  madeAhead.erase(parent);
  const PendingEntry gone{.remove = true, .make = Make::kNone, .from = {}};
  record(parent, gone);
  Status s = deliver(parent, gone, nullptr);
  logFailure(s);
  settle(parent, gone, s);
}

void LocalMirror::removeCarried(const std::string& path) {
  const std::string now = carriedPlace(path);
  if (now.empty()) return;
  const PendingEntry gone{.remove = true, .make = Make::kNone, .from = {}};
  record(now, gone);
  Status s = deliver(now, gone, nullptr);
  logFailure(s);
  settle(now, gone, s);
}

bool LocalMirror::heldBack(const std::string& path) {
  if (!options.removalHeld) return false;
  struct stat src {};
  if (::lstat(path.c_str(), &src) == 0 || !options.removalHeld(path)) return false;
  (void)pending->Failed(path);
  if (heldLogged.insert(path).second)
    Logf("Removal of {} is held: the mirror keeps its copy", path);
  return true;
}

// A source gone since the watcher listed it: the watcher reports its removal or rename in a
// round to come, whose events carry or clear the entry; a removal made now could not be undone
// by a rename reported after it. The check comes again later, should no report come.
bool LocalMirror::reportComing(const std::string& path) {
  if (!options.watcherLists || !options.watcherLists(path)) return false;
  (void)pending->Failed(path);
  return true;
}

std::optional<ChangeSink::TimePoint> LocalMirror::NextDue() const {
  if (!batched.empty()) return lastAdded + kBatchGrace;
  auto next = pending ? pending->NextDue() : std::nullopt;
  if (options.versions != nullptr && (!next || nextPrune < *next)) next = nextPrune;
  // Deferred checks look at the watcher again a little later (only while it catches up).
  if (!deferred.empty()) {
    const auto soon = RetrySchedule::Clock::now() + kCatchUpLook;
    if (!next || soon < *next) next = soon;
  }
  return next;
}

void LocalMirror::RunDue() {
  const auto now = RetrySchedule::Clock::now();
  if (!batched.empty() && now >= lastAdded + kBatchGrace) Flush();
  if (options.versions != nullptr && now >= nextPrune) pruneVersions();
  if (!pending) return;
  std::vector<std::string> due = pending->TakeDue(now);
  // The earlier run's entries taken now, the watcher having caught up.
  std::set<std::string, std::less<>> checking;
  if (!startChecks.empty()) {
    if (options.watcherCaughtUp()) {
      checking.swap(startChecks);
      due.insert(due.end(), deferred.begin(), deferred.end());
      deferred.clear();
      // A folder still before what lies in it.
      std::sort(due.begin(), due.end());
      due.erase(std::unique(due.begin(), due.end()), due.end());
    } else {
      std::erase_if(due, [&](const std::string& p) {
        if (!startChecks.contains(p)) return false;
        deferred.push_back(p);
        return true;
      });
    }
  }
  for (const auto& path : due) {
    auto entry = pending->Entry(path);
    if (!entry) {
      pending->ForgetSchedule(path);
      continue;
    }
    // An ancestor's try may have settled it already.
    if (!pending->Failures(path)) continue;
    if (heldBack(path)) {
      // Checked again when its hold ends: accepted, the watcher reports the removal; back, the
      // source is there.
      if (checking.contains(path)) startChecks.insert(path);
      continue;
    }
    if (entry->Settled()) {
      // Delivered by a run that ended before its listing was saved: the change may have been
      // undone or renamed away while the service was down, which the older listing cannot
      // report. The destination is made to match the source at this path once more.
      struct stat src {};
      const bool there = ::lstat(path.c_str(), &src) == 0;
      if (!there && reportComing(path)) {
        if (checking.contains(path)) startChecks.insert(path);
        continue;
      }
      entry =
          PendingEntry{.remove = !there, .make = there ? Make::kSource : Make::kNone, .from = {}};
      record(path, *entry);
    } else if (entry->make != Make::kNone && checking.contains(path)) {
      // Owed since an earlier run, and the watcher, caught up, has reported no rename or
      // removal that would have carried or cleared it: with no source there any more, the path
      // owes its removal (retrying a copy of nothing would wait for a report that never comes).
      struct stat src {};
      if (::lstat(path.c_str(), &src) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        if (reportComing(path)) {
          startChecks.insert(path);
          continue;
        }
        entry = PendingEntry{.remove = true, .make = Make::kNone, .from = {}};
        record(path, *entry);
      }
    }
    Log(*entry == PendingEntry{} ? "Retrying pending copy:" : "Retrying pending change:", path);
    Status st = deliver(path, *entry, nullptr);
    logFailure(st);
    settle(path, *entry, st);
  }
}

}  // namespace vorn
