#include "service/status_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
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

std::string absolute(const std::string& folder) {
  if (!folder.empty() && folder[0] == '/') return CleanPath(folder);
  char cwd[PATH_MAX];
  std::string joined = ::getcwd(cwd, sizeof cwd) ? cwd : "/";
  AppendComponent(joined, folder);
  return CleanPath(joined);
}

void out(const std::string& text) { WriteAll(STDOUT_FILENO, text); }

int fail(const std::string& message) {
  WriteAll(STDERR_FILENO, message + "\n");
  return 1;
}

std::string acceptCommand(const std::string& folder, const std::string& hint) {
  return "vornfilesync -accept-removals " + folder + hint;
}

}  // namespace

int RunStatus(const StatusRequest& request) {
  const std::string& dir = request.stateDir;
  if (dir.empty()) {
    return fail(
        "ERROR: no \"stateDir\" in the configuration: -status reads durable mode's state "
        "folder");
  }
  struct stat dirSt {};
  if (::stat(dir.c_str(), &dirSt) != 0) {
    return fail(
        fmt::format("ERROR: cannot read the state folder: {}", SysError("stat", dir, errno)));
  }
  std::vector<std::string> folders;
  for (const auto& f : request.folders) {
    std::string a = absolute(f);
    if (std::find(folders.begin(), folders.end(), a) == folders.end()) folders.push_back(a);
  }

  // The saved listing, read as it is: a service that replaces it meanwhile leaves this copy whole.
  const std::string listingPath = dir + "/listing";
  std::optional<int64_t> savedAt;
  std::vector<size_t> entries(folders.size(), 0);
  std::string listingNote;
  // With its change log replayed, as the next start would read it; saved when either was last
  // written.
  const std::string logPath = dir + "/listing-log";
  std::string logNote;
  if (auto listing = ReadListingWithLog(listingPath, logPath, &logNote); listing) {
    for (const char* p : {listingPath.c_str(), logPath.c_str()}) {
      struct stat st {};
      if (::stat(p, &st) == 0 && (!savedAt || st.st_mtim.tv_sec > *savedAt))
        savedAt = st.st_mtim.tv_sec;
    }
    for (const auto& e : listing->entries) {
      const size_t f = InnermostFolder(folders, e.path);
      if (f < folders.size()) ++entries[f];
    }
  } else if (listing.error().sysErrno != ENOENT) {
    struct stat st {};
    if (::stat(listingPath.c_str(), &st) == 0) savedAt = st.st_mtim.tv_sec;
    listingNote = listing.error().text;
  }

  auto statusFile = ReadStatusFile(dir);
  if (!statusFile) return fail("ERROR: " + statusFile.error().text);
  auto heldRead = ReadHeldRemovals(dir);
  if (!heldRead) return fail("ERROR: " + heldRead.error().text);
  const std::vector<HeldRemoval>& held = *heldRead;
  std::map<std::pair<std::string, std::string>, std::vector<const HeldRemoval*>> groups;
  for (const auto& h : held) groups[{h.folder, h.reason}].push_back(&h);
  std::map<std::string, size_t> heldPer;
  for (const auto& h : held) ++heldPer[h.folder];
  const size_t pendingCount = *statusFile
                                  ? std::max<size_t>(static_cast<size_t>((*statusFile)->count),
                                                     (*statusFile)->pending.size())
                                  : 0;
  const int code = pendingCount > 0 || !held.empty() ? 3 : 0;

  if (request.json) {
    std::string j = "{\"stateDir\":" + EncodeJsonBytes(dir) +
                    ",\"listingSaved\":" + (savedAt ? EncodeJsonBytes(rfc3339(*savedAt)) : "null");
    if (!listingNote.empty()) j += ",\"listingError\":" + EncodeJsonBytes(listingNote);
    j += ",\"folders\":[";
    for (size_t f = 0; f < folders.size(); ++f) {
      j += fmt::format("{}{{\"folder\":{},\"entries\":{},\"held\":{}}}", f ? "," : "",
                       EncodeJsonBytes(folders[f]), entries[f], heldPer[folders[f]]);
    }
    j += fmt::format("],\"pendingCount\":{},\"pendingAsOf\":", pendingCount);
    j += *statusFile ? EncodeJsonBytes(rfc3339((*statusFile)->written)) : "null";
    j += ",\"pending\":[";
    if (*statusFile) {
      bool first = true;
      for (const auto& p : (*statusFile)->pending) {
        j += fmt::format("{}{{\"path\":{},\"attempts\":{},\"nextTry\":{},\"lastError\":{}}}",
                         first ? "" : ",", EncodeJsonBytes(p.path), p.attempts,
                         p.nextTry ? EncodeJsonBytes(rfc3339(p.nextTry)) : "null",
                         EncodeJsonBytes(p.lastError));
        first = false;
      }
    }
    j += "],\"notDelivered\":[";
    if (*statusFile) {
      const auto& refused = (*statusFile)->notDelivered;
      for (size_t i = 0; i < refused.size(); ++i) {
        j += fmt::format("{}{{\"path\":{},\"reason\":{}}}", i ? "," : "",
                         EncodeJsonBytes(refused[i].first), EncodeJsonBytes(refused[i].second));
      }
    }
    j += "],\"held\":[";
    for (size_t i = 0; i < held.size(); ++i) {
      j += fmt::format("{}{{\"folder\":{},\"path\":{},\"reason\":{},\"since\":{},\"accept\":{}}}",
                       i ? "," : "", EncodeJsonBytes(held[i].folder), EncodeJsonBytes(held[i].path),
                       EncodeJsonBytes(held[i].reason), EncodeJsonBytes(rfc3339(held[i].since)),
                       EncodeJsonBytes(acceptCommand(held[i].folder, request.configHint)));
    }
    j += "]}\n";
    out(j);
    return code;
  }

  // The paths and errors below are the watched trees' names and the peers' answers: escaped, so
  // that none can print a line of its own.
  std::string t = "State folder: " + dir + "\n";
  t += "Saved listing: " + (savedAt ? LocalClockText(*savedAt) : std::string("none")) +
       (listingNote.empty() ? "" : " (unreadable: " + listingNote + ")") + "\n";
  t += "Watched folders:\n";
  for (size_t f = 0; f < folders.size(); ++f) {
    t += fmt::format("  {}: {} entries in the saved listing", folders[f], entries[f]);
    if (heldPer[folders[f]] > 0) t += fmt::format(", {} removal(s) held", heldPer[folders[f]]);
    t += "\n";
  }
  if (!*statusFile) {
    t += "Pending copies/uploads: unknown (no status file: the service has not run in durable "
         "mode yet)\n";
  } else {
    t += fmt::format("Pending copies/uploads: {} (as of {})\n", pendingCount,
                     LocalClockText((*statusFile)->written));
    for (const auto& p : (*statusFile)->pending) {
      if (p.attempts == 0) {
        t += "  " + EscapeControls(p.path) + ": not tried yet or under way\n";
        continue;
      }
      t += fmt::format("  {}: {} failed attempt(s), next try {}", EscapeControls(p.path),
                       p.attempts, LocalClockText(p.nextTry));
      if (!p.lastError.empty()) t += ", last error: " + EscapeControls(p.lastError);
      t += "\n";
    }
    if (pendingCount > (*statusFile)->pending.size()) {
      t += fmt::format("  ... and {} more\n", pendingCount - (*statusFile)->pending.size());
    }
    // Not pending, so not part of the exit status: nothing will change them but the files.
    if (const auto& refused = (*statusFile)->notDelivered; !refused.empty()) {
      t += fmt::format("Not copied or uploaded: {}\n", refused.size());
      for (const auto& [path, reason] : refused)
        t += "  " + EscapeControls(path) + ": " + EscapeControls(reason) + "\n";
    }
  }
  t += fmt::format("Held removals: {}\n", held.size());
  std::string lastFolder;
  for (const auto& [key, items] : groups) {
    const auto& [folder, reason] = key;
    t += fmt::format("  {}: {} removal(s) held since {}: {}\n", folder, items.size(),
                     LocalClockText(items.front()->since), reason);
    constexpr size_t kShown = 10;
    for (size_t i = 0; i < items.size() && i < kShown; ++i)
      t += "    " + EscapeControls(items[i]->path) + "\n";
    if (items.size() > kShown) t += fmt::format("    ... and {} more\n", items.size() - kShown);
    if (folder != lastFolder) {
      t += "    To deliver them: " + acceptCommand(folder, request.configHint) + "\n";
      lastFolder = folder;
    }
  }
  out(t);
  return code;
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
  if (count == 0 && damage.what.empty()) {
    out(fmt::format("No removals are held under {}\n", folder));
    return 0;
  }
  const std::string acceptPath = dir + "/" + std::string(kAcceptRemovalsFile);
  Acceptance accept;
  bool exists = false;
  if (auto text = ReadWholeFile(acceptPath); text) {
    exists = true;
    accept = ParseAcceptance(*text);
  } else if (text.error().sysErrno != ENOENT) {
    return fail("ERROR: " + text.error().text);
  }
  if (!(exists && accept.Accepts(folder))) {
    accept.folders.push_back(folder);
    if (Status s = WriteFileAtomic(acceptPath, EncodeAcceptance(accept.folders)); !s) {
      return fail("ERROR: " + s.error().text);
    }
  }
  out(fmt::format(
      "Accepted {} held removal(s) under {}: a running service delivers them at its next round, "
      "a stopped one at its next start; {} is removed once they are delivered\n",
      count, folder, acceptPath));
  return 0;
}

}  // namespace vorn
