// A polling file-system watcher: lists watched folders recursively, compares each listing with
// the previous one and reports the differences as FileEvents. It knows nothing of what the
// events are used for.
//
// Configure it (SetMaxEvents, SetOpFilter, AddNameFilter, AddRecursive) from one thread before
// polling starts. Then either call Round yourself, or call Start on one thread and take the
// results with Next on another: Start hands each event or error over synchronously, waiting until
// Next has taken it. Close may be called from any thread and wakes both sides. All members are
// safe to call concurrently; rounds never overlap.
//
// Changes beyond the per-round cap are not dropped: the reference keeps their previous state, so
// a later round finds and delivers them again.
//
// In WatchMode::kAuto, kernel notifications (inotify) say which folders changed, and a round
// lists only those and the subtrees that appeared; a round in which no folder changed lists
// nothing. The events are those a full listing would give. The folders get their watches while
// AddRecursive lists them. Everything is listed in full after the notification queue overflowed
// and after SeedReference. Writes through a shared mapping move the modification time without a
// notification: a safety listing reads every folder once per rescan period, spread over the
// period in slices of folders, one slice in a round, so that no round lists much more than what
// notifications name. A folder notified while a round lists a slice (or everything) is listed
// in a round that Start runs right after that one, without the pause, so that the wide listing
// does not hold up its changes. Folders that cannot be watched (the watch limit, network and
// FUSE file systems) are listed again in every round.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "watch/event_handover.h"
#include "watch/file_event.h"
#include "watch/listed_entry.h"
#include "watch/round_listener.h"
#include "watch/round_removals.h"

namespace vorn {

// The listing kept between rounds, and the device numbers it refers to. Opaque outside.
struct TreeListing;
struct DeviceTable;
struct RoundSettings;
struct RoundView;
struct RoundChanges;
struct RoundListing;
struct MovedPlaces;
struct HeldMove;
class NotifiedListing;
class ExcludeSet;

enum class WatchMode {
  kPoll,  // every round lists every watched folder
  kAuto,  // notifications pick the folders to list; see above
};

class TreeWatcher {
 public:
  // Decides from an entry's base name whether it is listed. An entry that fails is left out of
  // the listing, but a folder that fails is still descended into.
  using NameFilter = std::function<bool(std::string_view baseName)>;
  // Receives the delivered events of one round in order. Returning false refuses the event and
  // ends the delivery; it and the rest come again in the next round.
  using EventSink = std::function<bool(const FileEvent&)>;
  // One listed entry of the reference, as VisitReference shows it and SeedReference takes it.
  using ListedEntry = vorn::ListedEntry;

  // workers: threads that list in parallel (0 picks from the number of cores).
  explicit TreeWatcher(unsigned workers = 0);
  ~TreeWatcher();
  TreeWatcher(const TreeWatcher&) = delete;
  TreeWatcher& operator=(const TreeWatcher&) = delete;

  // At most n events are delivered per round; 0 means no cap.
  void SetMaxEvents(int maxPerRound);
  // Only events of these kinds are delivered or counted; the default delivers every kind.
  void SetOpFilter(const std::vector<EventOp>& ops);
  void AddNameFilter(NameFilter filter);
  // Entries these patterns exclude are left out whole: not listed, no events, an excluded
  // folder neither read nor watched. A saved reference given to SeedReference loses them too,
  // so excluding something later never reports it removed. Before AddRecursive.
  void SetExcludes(std::shared_ptr<const ExcludeSet> excludes);
  // The default is kPoll. Set before AddRecursive, so that the folders get their watches as they
  // are listed (set later, the first round lists everything to place them).
  void SetWatchMode(WatchMode watchMode);
  // kAuto: the period in which the safety listing reads every folder once. Zero (the default)
  // makes it follow that listing's measured CPU cost: 100 times it, about 1 % of a core, and
  // never less than kMinRescanPeriod. Set before polling starts.
  void SetRescanPeriod(std::chrono::seconds period);
  static constexpr std::chrono::seconds kMinRescanPeriod{30};
  // The safety listing reads about this many entries in one round: some 40 ms of CPU, so a
  // round that lists a slice still reports the notified folders' changes promptly.
  static constexpr size_t kEntriesPerSlice = 20000;
  // Test seam: entries per slice, so that a small tree is spread over several rounds too.
  void SetSliceEntriesForTesting(size_t entries);

  // Test seam: stands in for inotify_add_watch(fd, path, mask) in kAuto, so that a test can make
  // it fail as the kernel does when the per-user watch limit is reached (-1, errno ENOSPC).
  using AddWatchFn = std::function<int(int fd, const char* path, uint32_t mask)>;
  void SetAddWatchForTesting(AddWatchFn addWatch);

  // Makes the folder absolute (against the current directory) and clean, lists it with
  // everything beneath it, and takes the listing of all folders as the reference. A folder that
  // is itself a symbolic link to a folder is followed (logged: "Watching <folder> (a link to
  // <target>)"), and so is that link in every round; events keep the folder's own path, and no
  // link beneath it is followed. Fails with the system's error for that path, for a link that
  // leads to no folder, or when polling has already started.
  Status AddRecursive(std::string_view folder);

  // Replaces the reference with these entries, as if they had been listed: the first round then
  // reports how the folders differ from them. Entries outside the watched folders are ignored;
  // a folder of an entry that is missing from the list is treated as one the name filters leave
  // out. Only before polling starts, after the folders are added.
  Status SeedReference(const std::vector<ListedEntry>& entries);

  // Shows every listed entry of the reference, folders before what they hold, under the
  // watcher's lock: fn must be quick and must not call the watcher.
  void VisitReference(const std::function<void(const ListedEntry&)>& fn) const;

  // The one listener of the rounds (watch/round_listener.h), or none; it must outlive the
  // watcher's rounds. Its heartbeat may call only what reads the reference, the folders or the
  // counts (VisitReference, Lists, WatchedFolders, HandedOver, Drained, CaughtUp,
  // ReferenceEntries, ReferenceBytes) and Close; its other calls none of the watcher's. A call
  // against that rule ends the process with an error. Before Start.
  void SetListener(RoundListener* listener);

  // The watched folders, absolute and clean, in the order added (duplicates once).
  std::vector<std::string> WatchedFolders() const;

  // Whether the reference lists path: a later round reports its removal or rename should it go.
  // Any thread; quick (a look-up by path).
  bool Lists(std::string_view path) const;

  // Runs one round: lists, compares with the reference, delivers at most the cap of events to
  // sink in order (writes, then renames and moves, then creations, then removals), and updates
  // the reference. On a listing error nothing is delivered and the reference is kept; a watched
  // folder that no longer exists gives "error: watched file or folder deleted".
  Status Round(const EventSink& sink);

  // Runs rounds on the calling thread, pausing `interval` after each (in kAuto not after a wide
  // round that saw folders notified meanwhile, see above), until Close. Events and errors are
  // handed to Next one at a time. Fails only when polling cannot start.
  Status Start(std::chrono::nanoseconds interval);

  // Blocks until Start hands over an event or an error, or the watcher is closed.
  WatchItem Next();

  // Events taken by Next so far. A round's events are all counted when its heartbeat runs.
  uint64_t HandedOver() const;
  // The event loop is done with the last event it took (whatever it records of it is
  // recorded): called once for each event after handling it.
  void Acknowledge();
  // Every event taken so far is acknowledged: the event loop has drained what the rounds handed
  // over. Any thread.
  bool Drained() const;
  // A round has ended with every change it found handed on, none left for later rounds by the
  // per-round cap (changes held by the removal guard do not count). Any thread.
  bool CaughtUp() const { return caughtUp.load(std::memory_order_acquire); }

  // Next that gives up at the deadline, returning nothing.
  std::optional<WatchItem> NextUntil(std::chrono::steady_clock::time_point deadline);

  // Ends polling; Next returns WatcherClosed from then on. Idempotent.
  void Close();

  // kAuto: the CPU time the last whole pass of the safety listing took (its rounds in full, or
  // the listing at start), and the period it set. For benchmarks.
  std::chrono::nanoseconds LastPassCost() const;
  std::chrono::nanoseconds RescanPeriod() const;

  // The reference listing: entries held and bytes of memory they take. For benchmarks.
  size_t ReferenceEntries() const;
  size_t ReferenceBytes() const;

 private:
  struct Root {
    std::string path;
    bool walked = true;  // false when another watched folder's listing covers it
  };
  // Fails loudly when the calling thread is inside one of this watcher's callbacks and the
  // callback's rule (see above) forbids calling method; allowedInHeartbeat: the heartbeat may.
  void refuseCallback(const char* method, bool allowedInHeartbeat = false) const;
  // Gives one item to the event loop, beating the heartbeat while it waits.
  bool handOver(WatchItem item);
  RoundSettings roundSettings() const REQUIRES(roundMu) EXCLUDES(stateMu);
  // The listener and what it wants of this round (nothing without one), read under stateMu.
  std::pair<RoundListener*, RoundListener::Wants> roundListener() const EXCLUDES(stateMu);
  std::vector<std::string> rootPaths() const REQUIRES(stateMu);
  // The reference as a round reads it. It is replaced only with both roundMu and stateMu held,
  // so holding either is enough to read it: a rule the analysis cannot state, checked by hand.
  TreeListing& roundReference() const REQUIRES(roundMu) NO_THREAD_SAFETY_ANALYSIS {
    return *reference;
  }

  // AddRecursive's steps: the folder made absolute and clean; the target of the link it is
  // (empty when it is none), or the error that refuses it; whether it was added as new.
  static Result<std::string> absoluteFolder(std::string_view folder);
  static Result<std::string> linkTargetOf(const std::string& folder);
  bool addRoot(const std::string& folder) EXCLUDES(stateMu);
  void updateRoots() REQUIRES(stateMu);

  // The round's listing: from the notifications in kAuto, else of every watched folder.
  Result<RoundListing> listRound(const RoundSettings& settings) REQUIRES(roundMu);
  // Lists every watched folder; a watched folder gone gives the deleted error.
  Result<std::unique_ptr<TreeListing>> listEveryFolder(const RoundSettings& settings)
      REQUIRES(roundMu);
  // beforeRead: as ListingWalk's, or empty.
  Result<std::unique_ptr<TreeListing>> listAll(
      const RoundSettings& settings, std::function<void(const std::string&)> beforeRead = {})
      REQUIRES(roundMu);
  // Ends a round that patched the reference in place and held nothing back: the patch is made
  // the reference's only view.
  void commitPatch(const RoundView& view, const RoundChanges& found, RoundListing& listed,
                   RoundListener* observer) REQUIRES(roundMu) EXCLUDES(stateMu);
  // Ends any other round: the held changes are kept as they were, and the listing (with what
  // is carried over) becomes the reference.
  void replaceReference(RoundView& view, const RoundChanges& found, RoundListing& listed,
                        RoundListener* observer) REQUIRES(roundMu) EXCLUDES(stateMu);
  // kAuto: folders were notified while a wide round listed (see Start).
  bool roundDueAtOnce() const EXCLUDES(roundMu);
  // Tells observer (when not null) how the round changed the reference.
  void tellObserver(const RoundView& view, const RoundChanges& found, const MovedPlaces& moved,
                    RoundListener* observer) const REQUIRES(roundMu);
  // The listener's heartbeat, when there is a listener.
  void beat(bool roundEnded);

  const unsigned workers;
  // Lock order: roundMu before stateMu or the hand-over's lock; stateMu and that lock are never
  // held together.
  mutable Mutex roundMu;  // one round at a time
  mutable Mutex stateMu;  // settings, roots and the reference
  int maxEvents GUARDED_BY(stateMu) = 0;
  uint64_t opMask GUARDED_BY(stateMu) = ~uint64_t{0};
  std::vector<NameFilter> nameFilters GUARDED_BY(stateMu);
  std::shared_ptr<const ExcludeSet> excludes GUARDED_BY(stateMu);
  RoundListener* listener GUARDED_BY(stateMu) = nullptr;
  std::vector<Root> roots GUARDED_BY(stateMu);
  std::unique_ptr<TreeListing> reference GUARDED_BY(stateMu);
  const std::shared_ptr<DeviceTable> devices;  // has a lock of its own

  // Used by rounds alone.
  WatchMode mode GUARDED_BY(roundMu) = WatchMode::kPoll;
  // kAuto: the listing from notifications.
  const std::unique_ptr<NotifiedListing> notified PT_GUARDED_BY(roundMu);
  // The next round is the first to compare with a seeded reference: its changes are the start's.
  bool startNext GUARDED_BY(roundMu) = false;
  // The reference holds entries held back and carried over, which a listing would not give.
  bool holdsCarried GUARDED_BY(roundMu) = false;
  // Held moves the next round reports again (see HeldMove).
  std::vector<HeldMove> replays GUARDED_BY(roundMu);
  std::atomic<bool> caughtUp{false};  // the reference holds carried or gone entries

  EventHandover handover;  // has a lock of its own
};

}  // namespace vorn
