/*
 * Carries one round from the comparison of two listings to the events a sink receives, then
 * adjusts both listings so that what was held back is found again. The steps share a RoundChanges
 * whose deliver, held and replayed parts refer to its changes by position. Removals are therefore
 * taken out and replays put in before SelectDeliveries records positions, and guarded removals
 * come back only at the end of the list. HoldBack needs held complete and rid of replays, so
 * KeepHeldReplays and HoldGuarded precede it. The functions that take MovedPlaces then deal with
 * entries whose folder moved while their own change was held.
 */
#include "watch/round_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/paths.h"
#include "watch/entry_stat.h"

namespace vorn {

const Error kWatchedFolderDeleted("error: watched file or folder deleted");

// True when every watched folder that has a node in ref still has the metadata recorded there. A
// difference or a failed stat makes the result false but does not end the loop, so a deleted
// folder further on still gives the error.
Result<bool> WatchedFoldersAsListed(const TreeListing& ref,
                                    const std::vector<std::string>& rootPaths,
                                    DeviceTable& devices) {
  bool same = true;
  for (size_t r = 0; r < rootPaths.size(); ++r) {
    struct stat st;
    BirthTag birth;
    // Followed as the listing follows it: a watched folder that is a link to a folder.
    if (StatPath(rootPaths[r], st, birth, true) != 0) {
      // Only these two errors mean that the path is gone. Others, such as EACCES, leave that open
      // and count as a difference.
      if (errno == ENOENT || errno == ENOTDIR) return Fail(kWatchedFolderDeleted);
      same = false;
      continue;
    }
    // A watched folder without a node in the reference has nothing to be compared with and leaves
    // the result as it is.
    const uint32_t i = r < ref.rootNodes.size() ? ref.rootNodes[r] : kNone;
    if (i == kNone) continue;
    same = same && MetaOf(ref.nodes[i], devices) == EntryMeta::Of(st, birth);
  }
  return same;
}

// Where an entry of the reference lands when it is merely carried along by a moved folder, or
// empty when no folder above it moved. The search starts at the parent, so a move of the entry
// itself does not count. The nearest moved folder is enough, because its path in the new listing
// already reflects moves further up.
std::string MovedPlaces::PlaceOf(uint32_t refNode) const {
  if (moves.empty()) return {};
  for (uint32_t p = ref.nodes[refNode].parent; p != kNone; p = ref.nodes[p].parent) {
    auto it = moves.find(p);
    if (it == moves.end()) continue;
    // With /w/a moved to /w/c, the entry /w/a/b/f gives from = 4, and "/w/c" + "/b/f" is the
    // result.
    const size_t from = ref.pathOf(p, rootPaths).size();
    return now.pathOf(it->second, rootPaths) + ref.pathOf(refNode, rootPaths).substr(from);
  }
  return {};
}

namespace {

FileInfo infoOf(const TreeListing& l, uint32_t i, DeviceTable& devices) {
  return FileInfo{MetaOf(l.nodes[i], devices), std::string(l.name(i))};
}

// Whether a change belongs to the start's listing: found by the round that first compares with
// a seeded reference, or held back from it (its node says so).
bool ofStart(const Change& c, const RoundView& view) {
  return view.startRound || (c.o != kNone && (view.ref.nodes[c.o].flags & kStart));
}

// Writes, mode changes and creations describe the entry as the new listing has it; renames, moves
// and removals describe it as the reference had it.
FileEvent eventOf(const Change& c, const RoundView& view, const std::string* oldPath) {
  FileEvent e;
  e.Op = c.op;
  e.FirstListing = ofStart(c, view);
  switch (c.op) {
    case EventOp::Write:
    case EventOp::Chmod:
      e.Path = view.nowPath(c.n);
      e.OldPath = e.Path;
      e.Info = infoOf(*view.now, c.n, view.devices);
      break;
    case EventOp::Rename:
    case EventOp::Move:
      e.Path = view.nowPath(c.n);
      // A replayed move is already at its new place in the reference, so refPath would give the
      // new path; its old one has to be passed in.
      e.OldPath = oldPath ? *oldPath : view.refPath(c.o);
      e.Info = infoOf(view.ref, c.o, view.devices);
      break;
    case EventOp::Create:
      e.Path = view.nowPath(c.n);
      e.Info = infoOf(*view.now, c.n, view.devices);
      break;
    case EventOp::Remove:
      e.Path = view.refPath(c.o);
      e.OldPath = e.Path;
      e.Info = infoOf(view.ref, c.o, view.devices);
      break;
  }
  return e;
}

bool isMove(EventOp op) { return op == EventOp::Rename || op == EventOp::Move; }

// Sized by the changes at the time of the call, so it is built after the last insertion or append.
std::vector<bool> heldMask(const RoundChanges& round) {
  std::vector<bool> held(round.changes.size());
  for (size_t k : round.held) held[k] = true;
  return held;
}

}  // namespace

RoundChanges CompareRound(const RoundView& view, const std::vector<bool>& verbatim,
                          bool withQuiet) {
  RoundChanges round;
  round.changes = DiffListings(view.ref, *view.now, verbatim.empty() ? nullptr : &verbatim,
                               withQuiet ? &round.quiet : nullptr, view.redirects);
  return round;
}

// Lets the guard judge the removals and takes those it holds out of the round, so that they use up
// none of the cap. They are returned for HoldGuarded to put back after delivery.
std::vector<Change> TakeGuardedRemovals(RoundChanges& round, const RoundView& view,
                                        RoundListener* guard) {
  if (guard == nullptr || !view.settings.Delivers(EventOp::Remove)) return {};
  std::vector<Change>& changes = round.changes;
  RoundRemovals removals(view.ref, *view.now, view.settings.rootPaths, view.devices,
                         view.redirects);
  // Position in changes of each removal shown to the guard. For changes write, remove, create,
  // remove it is {1, 3}; holding the second removal drops change 3.
  std::vector<size_t> at;
  for (size_t k = 0; k < changes.size(); ++k) {
    if (changes[k].op != EventOp::Remove) continue;
    removals.removals.push_back(
        {MetaOf(view.ref.nodes[changes[k].o], view.devices), view.refPath(changes[k].o), false});
    at.push_back(k);
  }
  // Called in rounds without removals too: a held removal whose entry came back is over.
  guard->JudgeRemovals(removals);
  std::vector<Change> held;
  std::vector<bool> drop(changes.size());
  for (size_t j = 0; j < at.size(); ++j) {
    if (!removals.removals[j].hold) continue;
    held.push_back(changes[at[j]]);
    drop[at[j]] = true;
  }
  if (held.empty()) return held;
  // Closes the gaps while keeping the order of the remaining changes.
  size_t w = 0;
  for (size_t k = 0; k < changes.size(); ++k)
    if (!drop[k]) changes[w++] = changes[k];
  changes.resize(w);
  return held;
}

// Puts moves held in earlier rounds back among the changes, behind the leading writes and mode
// changes. The reference already shows these entries at their new place, so a comparison cannot
// find the moves again.
void ReplayHeldMoves(RoundChanges& round, const RoundView& view, std::vector<HeldMove>& replays) {
  Replayed& out = round.replayed;
  std::vector<Change>& changes = round.changes;
  if (replays.empty()) return;
  out.first =
      static_cast<size_t>(std::find_if(changes.begin(), changes.end(),
                                       [](const Change& c) {
                                         return c.op != EventOp::Write && c.op != EventOp::Chmod;
                                       }) -
                          changes.begin());
  std::vector<Change> found;
  // The exchange empties replays, so a move that fails the checks below is forgotten, and one held
  // again must be stored anew.
  for (HeldMove& r : std::exchange(replays, {})) {
    const uint32_t o = FindNode(view.ref, view.settings.rootPaths, r.to),
                   n = FindNode(*view.now, view.settings.rootPaths, r.to, view.redirects);
    if (!view.ref.listed(o) || !view.now->listed(n)) continue;
    const Node &x = view.ref.nodes[o], &y = view.now->nodes[n];
    // Another file may have taken the path since; the move is told only if type, device and inode
    // are still the same.
    if ((x.mode & S_IFMT) != (y.mode & S_IFMT) || x.dev != y.dev || x.ino != y.ino) continue;
    found.push_back({r.op, o, n});
    out.from.push_back(std::move(r.from));
  }
  changes.insert(changes.begin() + static_cast<ptrdiff_t>(out.first), found.begin(), found.end());
}

// Sorts the changes the filter lets through into deliver and held. With a cap of 2 and five such
// changes, the first two are delivered and three held. A change the filter refuses enters neither,
// so it passes into the reference without an event.
void SelectDeliveries(RoundChanges& round, const RoundView& view) {
  const RoundSettings& s = view.settings;
  // Telling a rename from a move builds two paths; skip it for pairs that are only held back,
  // unless the filter treats the two kinds differently.
  const bool kindDecides = s.Delivers(EventOp::Rename) != s.Delivers(EventOp::Move);
  auto full = [&](size_t delivered) {
    // A cap of zero or less means no limit.
    return s.cap > 0 && delivered >= static_cast<size_t>(s.cap);
  };
  for (size_t k = 0; k < round.changes.size(); ++k) {
    Change& c = round.changes[k];
    if (c.op == EventOp::Rename && (kindDecides || !full(round.deliver.size()))) {
      if (DirName(view.refPath(c.o)) != DirName(view.nowPath(c.n))) c.op = EventOp::Move;
    }
    if (!s.Delivers(c.op)) continue;
    (full(round.deliver.size()) ? round.held : round.deliver).push_back(k);
  }
}

// Stops at the first event the sink refuses. That change and those after it become held but also
// stay in deliver, so later steps must go by held.
void Deliver(RoundChanges& round, const RoundView& view, const TreeWatcher::EventSink& sink) {
  for (size_t d = 0; d < round.deliver.size(); ++d) {
    const size_t k = round.deliver[d];
    if (!sink(eventOf(round.changes[k], view, round.replayed.oldPath(k)))) {
      round.held.insert(round.held.end(), round.deliver.begin() + static_cast<ptrdiff_t>(d),
                        round.deliver.end());
      return;
    }
  }
}

// Moves held replays from held to the next round's replays. Left in held, they would make HoldBack
// unlist the entry at its new place, although the reference had already accepted it there.
void KeepHeldReplays(RoundChanges& round, const RoundView& view, std::vector<HeldMove>& replays) {
  std::erase_if(round.held, [&](size_t k) {
    if (!round.replayed.has(k)) return false;
    const Change& c = round.changes[k];
    replays.push_back({*round.replayed.oldPath(k), view.nowPath(c.n), c.op});
    return true;
  });
}

// Appending leaves the positions recorded earlier valid.
void HoldGuarded(RoundChanges& round, std::vector<Change> guarded) {
  for (const Change& c : guarded) {
    round.held.push_back(round.changes.size());
    round.changes.push_back(c);
  }
}

// Undoes the held changes in the new listing, so that as the next reference it differs from the
// disk in just those points. Entries to be kept from the old reference are marked kCarry there;
// the result says whether there are any.
bool HoldBack(const RoundChanges& round, const RoundView& view) {
  TreeListing& ref = view.ref;
  TreeListing& now = *view.now;
  bool carry = false;
  for (size_t k : round.held) {
    const Change& c = round.changes[k];
    const uint8_t start = ofStart(c, view) ? kStart : 0;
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
        // Unlisted, the entry counts as absent from the reference, so the next comparison finds it
        // created again.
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

// Folders whose move takes effect this round, from reference node to new node. Held moves are left
// out because the folder stays at its old place, and replayed ones because the reference already
// has the new place.
std::unordered_map<uint32_t, uint32_t> FolderMoves(const RoundChanges& round,
                                                   const TreeListing& ref) {
  const std::vector<bool> held = heldMask(round);
  std::unordered_map<uint32_t, uint32_t> moves;
  for (size_t k = 0; k < round.changes.size(); ++k) {
    const Change& c = round.changes[k];
    if (held[k] || round.replayed.has(k) || !isMove(c.op)) continue;
    if (S_ISDIR(ref.nodes[c.o].mode)) moves.emplace(c.o, c.n);
  }
  return moves;
}

// Saves held moves that a folder's move would hide. If /w/a became /w/b and the move of /w/a/f to
// /w/b/f is held, carrying f along puts it at /w/b/f already, and the next comparison would see no
// difference.
void FollowFolderMoves(const RoundChanges& round, const RoundView& view, const MovedPlaces& moved,
                       std::vector<HeldMove>& replays) {
  if (moved.moves.empty()) return;
  for (size_t k : round.held) {
    const Change& c = round.changes[k];
    if (c.n == kNone || !isMove(c.op)) continue;
    if (std::string to = moved.PlaceOf(c.o); !to.empty() && to == view.nowPath(c.n)) {
      std::string from = view.refPath(c.o);
      // Decided afresh, since SelectDeliveries may leave a held move marked as a rename once the
      // cap is reached.
      const EventOp op = DirName(from) == DirName(to) ? EventOp::Rename : EventOp::Move;
      replays.push_back({std::move(from), std::move(to), op});
    }
  }
}

// Folders that must be read again for the held changes to be found. For a new entry its own folder
// will do; for an old one all folders above are named, as its own may be gone too: /w/a/f gives
// /w/a, /w and /. Duplicates are possible.
std::vector<std::string> FoldersOfHeld(const RoundChanges& round, const MovedPlaces& moved) {
  std::vector<std::string> folders;
  auto above = [&folders](std::string path, bool all) {
    do {
      path = std::string(DirName(path));
      folders.push_back(path);
    } while (all && path.size() > 1);
  };
  for (size_t k : round.held) {
    const Change& c = round.changes[k];
    if (c.n != kNone) above(moved.now.pathOf(c.n, moved.rootPaths), false);
    if (isMove(c.op) || c.op == EventOp::Remove) {
      above(moved.ref.pathOf(c.o, moved.rootPaths), true);
      // Carried along with its folder: found again there.
      if (std::string to = moved.PlaceOf(c.o); !to.empty()) above(std::move(to), true);
    }
  }
  return folders;
}

// Tells a copy of the reference what to remove and set. It reads the nodes as HoldBack left them,
// so it has to run afterwards.
ReferenceChanges ReferenceChangesOf(const RoundChanges& round, const RoundView& view,
                                    const MovedPlaces& moved) {
  const TreeListing& now = *view.now;
  ReferenceChanges out;
  const std::vector<bool> held = heldMask(round);
  uint32_t lastSet = kNone;
  auto set = [&](uint32_t n) {
    if (n == lastSet || !now.listed(n)) return;  // a write and a mode change of one entry
    lastSet = n;
    out.set.push_back({MetaOf(now.nodes[n], view.devices), view.nowPath(n)});
  };
  for (size_t k = 0; k < round.changes.size(); ++k) {
    const Change& c = round.changes[k];
    switch (c.op) {
      // Set even when held: if the cap fell between a write and a mode change of one entry, the
      // node has the new time with the old mode, and the copy needs that mixture.
      case EventOp::Write:
      case EventOp::Chmod:
        set(c.n);
        break;
      case EventOp::Create:
        // A held creation is not in the reference yet, so the copy must not get it.
        if (!held[k]) set(c.n);
        break;
      case EventOp::Rename:
      case EventOp::Move:
      case EventOp::Remove:
        if (round.replayed.has(k)) break;  // the reference has it at its new place already
        if (held[k]) {
          // Held beneath a folder that moved: kept, at the folder's new place.
          if (std::string to = moved.PlaceOf(c.o); !to.empty()) {
            out.removed.push_back(view.refPath(c.o));
            out.heldMoved.emplace_back(out.removed.back(), to);
            out.set.push_back({MetaOf(view.ref.nodes[c.o], view.devices), std::move(to)});
          }
          break;
        }
        // Reached by removals and moves the filter refused as well, since the reference follows
        // those too.
        out.removed.push_back(view.refPath(c.o));
        if (c.n != kNone) set(c.n);
        break;
    }
  }
  for (auto [o, n] : round.quiet) set(n);
  return out;
}

}  // namespace vorn
