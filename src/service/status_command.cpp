/*
 * Answers two one-shot commands from the files a durable-mode service leaves in its state folder.
 * For the status command, one pass gathers the saved listing, the status file and the held
 * removals into a single view, which is then rendered as JSON or as text, so both forms report the
 * same numbers. For the accept command, the given folder is checked against the watched ones and
 * against what is held, then added to the accept file. Folders from the request are made absolute
 * and clean before any comparison, because they are matched as plain strings.
 */
#include "service/status_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <expected>
#include <map>
#include <optional>

#include "base/file_io.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/zoned_time.h"
#include "delivery/delivery_board.h"
#include "delivery/retry_schedule.h"
#include "durable/status_file.h"
#include "state/held_removals.h"
#include "state/listing_file.h"
#include "state/listing_log.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

std::string rfc3339(int64_t unixSeconds) {
  return FormatRfc3339(
      ZonedTime::Local(std::chrono::system_clock::time_point(std::chrono::seconds(unixSeconds))));
}

// Both commands pass folders through here, so a relative argument and a configured path can match
// with ==: run from /home/u, "docs" is taken as /home/u/docs. If the working directory cannot be
// determined, the path is resolved against "/" instead of failing.
std::string absolute(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return CleanPath(folder);
  char cwd[PATH_MAX];
  std::string joined = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  AppendComponent(joined, folder);
  return CleanPath(joined);
}

void out(const std::string& text) { WriteAll(STDOUT_FILENO, text); }

// Returns 1, the exit status for an error, so that a caller can print and leave in one statement.
int fail(const std::string& message) {
  WriteAll(STDERR_FILENO, message + "\n");
  return 1;
}

// The hint is appended without a separator because configHint brings its own leading space or is
// empty: with " -c /etc/v.json" and folder /srv/a the result ends in "/srv/a -c /etc/v.json".
std::string acceptCommand(const std::string& folder, const std::string& hint) {
  return "vornfilesync -accept-removals " + folder + hint;
}

// Everything -status shows, gathered once for the text and the JSON output.
struct StatusView {
  std::string dir;
  std::vector<std::string> folders;  // absolute, each once
  std::optional<int64_t> savedAt;    // when the listing or its log was last written
  // Runs parallel to folders, as heldIn does: index f means the same folder in all three, so they
  // must be sized after folders is complete.
  std::vector<size_t> entries;       // per folder, in the saved listing
  std::string listingNote;           // why the saved listing is unreadable
  std::optional<StatusFileView> statusFile;
  // Includes removals whose folder is no longer watched; these appear in no heldIn count but still
  // affect the exit status.
  std::vector<HeldRemoval> held;
  std::vector<size_t> heldIn;  // per folder
  size_t pendingCount = 0;
};

// The saved listing, read as it is: a service that replaces it meanwhile leaves this copy whole.
void readSavedListing(StatusView& view) {
  const std::string listingPath = view.dir + "/listing";
  // Sized before anything can fail, since both renderers index entries by folder even when there
  // is no listing to read.
  view.entries.assign(view.folders.size(), 0);
  // With its change log replayed, as the next start would read it; saved when either was last
  // written.
  const std::string logPath = view.dir + "/listing-log";
  std::string logNote;
  if (auto listing = ReadListingWithLog(listingPath, logPath, &logNote); listing) {
    for (const char* p : {listingPath.c_str(), logPath.c_str()}) {
      struct stat st {};
      // Keeps the later of the two times: a listing written at 100 and a log at 160 give 160. A
      // file that is not there fails the stat and is passed over.
      if (::stat(p, &st) == 0 && (!view.savedAt || st.st_mtim.tv_sec > *view.savedAt))
        view.savedAt = st.st_mtim.tv_sec;
    }
    for (const auto& e : listing->entries) {
      const size_t f = InnermostFolder(view.folders, e.path);
      // An index past the end means that no watched folder holds the entry, for example one saved
      // under a folder since dropped from the configuration; it is counted nowhere.
      if (f < view.folders.size()) ++view.entries[f];
    }
  } else if (listing.error().sysErrno != ENOENT) {
    // A listing that does not exist is no error and leaves both savedAt and the note empty, shown
    // as "none" or null. Any other failure is noted beside the file's own time, and the rest of
    // the status is still gathered.
    struct stat st {};
    if (::stat(listingPath.c_str(), &st) == 0) view.savedAt = st.st_mtim.tv_sec;
    view.listingNote = listing.error().text;
  }
}

// The view, or the message to print on standard error.
std::expected<StatusView, std::string> gatherStatus(const StatusRequest& request) {
  StatusView view;
  view.dir = request.stateDir;
  if (view.dir.empty()) {
    return std::unexpected(
        "ERROR: no \"stateDir\" in the configuration: -status reads durable mode's state "
        "folder");
  }
  struct stat dirSt {};
  if (::stat(view.dir.c_str(), &dirSt) != 0) {
    return std::unexpected(
        fmt::format("ERROR: cannot read the state folder: {}", SysError("stat", view.dir, errno)));
  }
  for (const auto& f : request.folders) {
    std::string a = absolute(f);
    // Two spellings of one folder collapse into one row here; the configured order is kept.
    if (std::find(view.folders.begin(), view.folders.end(), a) == view.folders.end())
      view.folders.push_back(a);
  }
  // Must follow the loop above, because the entry counts are sized and indexed by view.folders.
  readSavedListing(view);
  // A failed read ends the command, while a successful read may still yield no status file; that
  // case stays an empty optional and is reported as unknown, not as zero pending.
  auto statusFile = ReadStatusFile(view.dir);
  if (!statusFile) return std::unexpected("ERROR: " + statusFile.error().text);
  view.statusFile = std::move(*statusFile);
  auto heldRead = ReadHeldRemovals(view.dir);
  if (!heldRead) return std::unexpected("ERROR: " + heldRead.error().text);
  view.held = std::move(*heldRead);
  view.heldIn.assign(view.folders.size(), 0);
  for (const auto& h : view.held) {
    // Matches the folder exactly, not by prefix, so a removal held for /a/b does not count towards
    // /a.
    for (size_t f = 0; f < view.folders.size(); ++f)
      if (view.folders[f] == h.folder) ++view.heldIn[f];
  }
  if (view.statusFile) {
    // The file's count can exceed the paths it lists: 250 counted with 100 listed gives 250, and
    // the text ends with "and 150 more". Taking the larger also keeps that subtraction from
    // wrapping below zero when the list is the longer one.
    view.pendingCount = std::max<size_t>(static_cast<size_t>(view.statusFile->count),
                                         view.statusFile->pending.size());
  }
  return view;
}

// Each array is present even when empty, so a reader need not test for the keys. With no status
// file pendingCount is 0, and a null pendingAsOf is what tells "unknown" from "nothing pending".
std::string statusJson(const StatusView& view, const std::string& configHint) {
  const auto& status = view.statusFile;
  std::string j = "{\"stateDir\":" + EncodeJsonBytes(view.dir) + ",\"listingSaved\":" +
                  (view.savedAt ? EncodeJsonBytes(rfc3339(*view.savedAt)) : "null");
  if (!view.listingNote.empty()) j += ",\"listingError\":" + EncodeJsonBytes(view.listingNote);
  j += ",\"folders\":[";
  for (size_t f = 0; f < view.folders.size(); ++f) {
    j += fmt::format("{}{{\"folder\":{},\"entries\":{},\"held\":{}}}", f ? "," : "",
                     EncodeJsonBytes(view.folders[f]), view.entries[f], view.heldIn[f]);
  }
  j += fmt::format("],\"pendingCount\":{},\"pendingAsOf\":", view.pendingCount);
  j += status ? EncodeJsonBytes(rfc3339(status->written)) : "null";
  j += ",\"pending\":[";
  if (status) {
    bool first = true;
    for (const auto& p : status->pending) {
      // A nextTry of 0 stands for no scheduled time and becomes null instead of a date in 1970.
      j += fmt::format("{}{{\"path\":{},\"attempts\":{},\"nextTry\":{},\"lastError\":{}}}",
                       first ? "" : ",", EncodeJsonBytes(p.path), p.attempts,
                       p.nextTry ? EncodeJsonBytes(rfc3339(p.nextTry)) : "null",
                       EncodeJsonBytes(p.lastError));
      first = false;
    }
  }
  j += "],\"notDelivered\":[";
  if (status) {
    const auto& refused = status->notDelivered;
    for (size_t i = 0; i < refused.size(); ++i) {
      j += fmt::format("{}{{\"path\":{},\"reason\":{}}}", i ? "," : "",
                       EncodeJsonBytes(refused[i].first), EncodeJsonBytes(refused[i].second));
    }
  }
  j += "],\"held\":[";
  const auto& held = view.held;
  // Unlike the text, this neither groups nor cuts the list: each removal carries its own reason,
  // time and accept command.
  for (size_t i = 0; i < held.size(); ++i) {
    j += fmt::format("{}{{\"folder\":{},\"path\":{},\"reason\":{},\"since\":{},\"accept\":{}}}",
                     i ? "," : "", EncodeJsonBytes(held[i].folder), EncodeJsonBytes(held[i].path),
                     EncodeJsonBytes(held[i].reason), EncodeJsonBytes(rfc3339(held[i].since)),
                     EncodeJsonBytes(acceptCommand(held[i].folder, configHint)));
  }
  j += "]}\n";
  return j;
}

// The paths and errors below are the watched trees' names and the peers' answers: escaped, so
// that none can print a line of its own.

std::string pendingText(const StatusView& view) {
  if (!view.statusFile) {
    return "Pending copies/uploads: unknown (no status file: the service has not run in durable "
           "mode yet)\n";
  }
  const StatusFileView& status = *view.statusFile;
  std::string t = fmt::format("Pending copies/uploads: {} (as of {})\n", view.pendingCount,
                              LocalClockText(status.written));
  for (const auto& p : status.pending) {
    // Without a failed attempt there is no next try or last error worth showing, so the line ends
    // here.
    if (p.attempts == 0) {
      t += "  " + EscapeControls(p.path) + ": not tried yet or under way\n";
      continue;
    }
    t += fmt::format("  {}: {} failed attempt(s), next try {}", EscapeControls(p.path), p.attempts,
                     LocalClockText(p.nextTry));
    if (!p.lastError.empty()) t += ", last error: " + EscapeControls(p.lastError);
    t += "\n";
  }
  if (view.pendingCount > status.pending.size()) {
    t += fmt::format("  ... and {} more\n", view.pendingCount - status.pending.size());
  }
  // Not pending, so not part of the exit status: nothing will change them but the files.
  if (const auto& refused = status.notDelivered; !refused.empty()) {
    t += fmt::format("Not copied or uploaded: {}\n", refused.size());
    for (const auto& [path, reason] : refused)
      t += "  " + EscapeControls(path) + ": " + EscapeControls(reason) + "\n";
  }
  return t;
}

std::string heldText(const StatusView& view, const std::string& configHint) {
  // The ordered key puts all groups of one folder next to each other, which the lastFolder test
  // below depends on. The pointers lead into view.held, which must stay unchanged while the groups
  // are in use.
  std::map<std::pair<std::string, std::string>, std::vector<const HeldRemoval*>> groups;
  for (const auto& h : view.held) groups[{h.folder, h.reason}].push_back(&h);
  std::string t = fmt::format("Held removals: {}\n", view.held.size());
  std::string lastFolder;
  for (const auto& [key, items] : groups) {
    const auto& [folder, reason] = key;
    t += fmt::format("  {}: {} removal(s) held since {}: {}\n", folder, items.size(),
                     LocalClockText(items.front()->since), reason);
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < items.size() && i < kShown; ++i)
      t += "    " + EscapeControls(items[i]->path) + "\n";
    // With 12 items, 10 paths are printed and this line adds "and 2 more".
    if (items.size() > kShown) t += fmt::format("    ... and {} more\n", items.size() - kShown);
    // Acceptance is per folder, not per reason, so a folder with two reasons shows two groups but
    // the command once, after the first.
    if (folder != lastFolder) {
      t += "    To deliver them: " + acceptCommand(folder, configHint) + "\n";
      lastFolder = folder;
    }
  }
  return t;
}

std::string statusText(const StatusView& view, const std::string& configHint) {
  std::string t = "State folder: " + view.dir + "\n";
  t += "Saved listing: " + (view.savedAt ? LocalClockText(*view.savedAt) : std::string("none")) +
       (view.listingNote.empty() ? "" : " (unreadable: " + view.listingNote + ")") + "\n";
  t += "Watched folders:\n";
  for (size_t f = 0; f < view.folders.size(); ++f) {
    t += fmt::format("  {}: {} entries in the saved listing", view.folders[f], view.entries[f]);
    if (view.heldIn[f] > 0) t += fmt::format(", {} removal(s) held", view.heldIn[f]);
    t += "\n";
  }
  return t + pendingText(view) + heldText(view, configHint);
}

}  // namespace

int RunStatus(const StatusRequest& request) {
  auto view = gatherStatus(request);
  // Nothing has been printed yet at this point, so a failure leaves standard output empty.
  if (!view) return fail(view.error());
  out(request.json ? statusJson(*view, request.configHint) : statusText(*view, request.configHint));
  // An unreadable listing does not change the exit status by itself; it shows only in the output.
  return view->pendingCount > 0 || !view->held.empty() ? 3 : 0;
}

int RunAcceptRemovals(const StatusRequest& request, const std::string& given) {
  const std::string& dir = request.stateDir;
  if (dir.empty()) {
    return fail(
        "ERROR: no \"stateDir\" in the configuration: removals are held only in durable "
        "mode");
  }
  const std::string folder = absolute(given);
  std::vector<std::string> folders;
  for (const auto& f : request.folders) folders.push_back(absolute(f));
  if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
    return fail(fmt::format("ERROR: {} is not a watched folder; the watched folders are {}", folder,
                            FormatList(folders)));
  }
  // A held file that cannot be read whole may hold anything under the folder: the acceptance is
  // written all the same (the next start holds every removal it may have held).
  HeldDamage damage;
  auto held = ReadHeldRemovals(dir, &damage);
  size_t count = 0;
  for (const auto& h : *held)
    if (h.folder == folder) ++count;
  // Leaves without writing, so that no acceptance is recorded ahead of removals that may be held
  // later.
  if (count == 0 && damage.what.empty()) {
    out(fmt::format("No removals are held under {}\n", folder));
    return 0;
  }
  const std::string acceptPath = dir + "/" + std::string(kAcceptRemovalsFile);
  Acceptance accept;
  bool exists = false;
  // A missing accept file is the normal first case. Any other read error stops here, because the
  // write below replaces the whole file and would drop folders accepted earlier.
  if (auto text = ReadWholeFile(acceptPath); text) {
    exists = true;
    accept = ParseAcceptance(*text);
  } else if (text.error().sysErrno != ENOENT) {
    return fail("ERROR: " + text.error().text);
  }
  // Running the command again for a folder already accepted leaves the file as it is and still
  // reports success.
  if (!(exists && accept.Accepts(folder))) {
    accept.folders.push_back(folder);
    if (Status s = WriteFileAtomic(acceptPath, EncodeAcceptance(accept.folders)); !s) {
      return fail("ERROR: " + s.error().text);
    }
  }
  // The count can be 0 here, when the held file was damaged and none of its readable entries
  // belong to the folder.
  out(fmt::format(
      "Accepted {} held removal(s) under {}: a running service delivers them at its next round, "
      "a stopped one at its next start; {} is removed once they are delivered\n",
      count, folder, acceptPath));
  return 0;
}

}  // namespace vorn
