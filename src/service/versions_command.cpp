/*
 * Opens the store of kept versions for a mirroring run, and lists kept versions on request. The
 * listing works without the store: it turns the given path into its place in the mirror and its
 * watched path, then reads the versions folder at the same relative place. One scan of the
 * neighbouring names and one of everything beneath fill a single vector, which is sorted and
 * printed.
 */
#include "service/versions_command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <tuple>
#include <vector>

#include "base/file_io.h"
#include "base/format.h"
#include "base/log.h"
#include "base/paths.h"
#include "mirror/local_mirror.h"
#include "mirror/versions.h"
#include "service/watched_places.h"
#include "watch/exclude_set.h"

namespace vorn {
namespace {

constexpr int kFound = 0, kNone = 1, kCannotRead = 3;

struct Found {
  int64_t time = 0;
  // Tells apart versions of one path that share a time; the higher n is listed first.
  int n = 1;
  int64_t size = 0;
  std::string version;  // its path in the versions folder
  std::string of;       // the path it is a version of, where it is copied back to
};

// Quoted for a POSIX shell: a name may hold quotes, blanks and line feeds, all kept as they are.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string utcText(int64_t t) {
  const std::string v = VersionTimeText(t);  // 20261217-101500
  // Cuts at fixed positions, skipping the dash at index 8: the text above gives 2026-12-17
  // 10:15:00 UTC.
  return fmt::format("{}-{}-{} {}:{}:{} UTC", v.substr(0, 4), v.substr(4, 2), v.substr(6, 2),
                     v.substr(9, 2), v.substr(11, 2), v.substr(13, 2));
}

void addVersion(const std::string& folder, const std::string& name, const VersionNameParts& parts,
                const std::string& of, std::vector<Found>& out) {
  std::string version = folder;
  AppendComponent(version, name);
  struct stat st {};
  // lstat keeps a version that is itself a link, with the link's own size. An entry gone since the
  // listing, or a folder with a version-like name, is left out silently.
  if (::lstat(version.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  out.push_back(Found{parts.time, parts.n, static_cast<int64_t>(st.st_size), version, of});
}

// Every version beneath the versions folder's folder at `folder`, kept of paths beneath `of`.
void collectBeneath(const std::string& folder, const std::string& of, std::vector<Found>& out) {
  std::error_code ec;
  // A folder that is missing or unreadable ends the loop through ec instead of throwing, so it
  // adds nothing.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::string sub = folder, subOf = of;
    AppendComponent(sub, name);
    // is_directory follows links, hence the second test: a link to a folder is not descended into,
    // but may still be listed as a version by its name.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      AppendComponent(subOf, name);
      collectBeneath(sub, subOf, out);
    } else if (auto parts = ParseVersionName(name)) {
      AppendComponent(subOf, parts->original);
      addVersion(folder, name, *parts, subOf, out);
    }
  }
}

}  // namespace

VersionStore* OpenVersionsOrExit(const Config& config, bool cloud) {
  if (config.VersionsDir.empty()) return nullptr;
  if (cloud) {
    FatalLine(
        "\"versionsDir\" is not offered in cloud mode: the storage service keeps what is "
        "uploaded, and the service keeps no versions of it; remove \"versionsDir\" from the "
        "configuration");
  }
  if (Status st = CheckVersionsPlace(config); !st) FatalLine(st.error().text);
  // Static, so the returned pointer stays valid after this function returns. A further call
  // replaces the store and ends the life of the one handed out before.
  static std::unique_ptr<VersionStore> versions;
  versions =
      std::make_unique<VersionStore>(config.VersionsDir, config.Dst, config.KeepVersionsDays);
  if (Status st = versions->Open(); !st) {
    FatalLine(fmt::format("\"versionsDir\" {} cannot be used: {}", config.VersionsDir, st.error()));
  }
  return versions.get();
}

int RunVersions(const std::string& configPath, const std::string& path) {
  auto fail = [](int status, const std::string& text) {
    // The line feed is added after escaping, so it still ends the line.
    WriteAll(STDERR_FILENO, EscapeControls(text) + "\n");
    return status;
  };
  auto contents = ReadWholeFile(configPath);
  if (!contents) return fail(kCannotRead, "File reading error " + contents.error().text);
  auto config = DecodeConfig(*contents);
  if (!config) return fail(kCannotRead, config.error().text);
  if (config->VersionsDir.empty() || config->Dst.empty()) {
    return fail(kNone,
                "ERROR: the configuration names no \"versionsDir\" (or no \"dstPath\"): "
                "no versions are kept");
  }
  // The prefix lengths taken below count on dst having no trailing slash, unless it is "/" itself.
  const std::string dst = CleanPath(AbsoluteCleanPath(config->Dst));
  const std::string versionsDir = CleanPath(AbsoluteCleanPath(config->VersionsDir));
  std::vector<std::string> folders;
  if (config->VornCloud) {
    for (const auto& m : config->VornCloud->BucketMappings) {
      folders.push_back(AbsoluteCleanPath(m.Folder));
    }
  }
  const std::string given = AbsoluteCleanPath(path);
  // The place in the mirror, and the watched path a version goes back to.
  std::string mirrored, source;
  // The first folder that matches wins, in configuration order. If /data has its place at
  // /mirror/data, then /mirror/data/a.txt gives the source /data/a.txt.
  for (const auto& f : folders) {
    if (PathWithin(given, f)) {
      source = given;
      mirrored = mirroredPath(given, dst, config->WorkingDirectory);
      break;
    }
    const std::string place = mirroredPath(f, dst, config->WorkingDirectory);
    if (PathWithin(given, place)) {
      mirrored = given;
      source = given == place ? f : f + given.substr(place.size());
      break;
    }
  }
  // The mirror's root is refused too: it has no relative part, and the substr below would start
  // past its end.
  if (mirrored.empty() || !PathWithin(mirrored, dst) || mirrored == dst) {
    return fail(kNone, FormatEscaped("ERROR: {} is neither a watched path nor its place in the "
                                     "mirror {}",
                                     given, dst));
  }
  // For dst /mirror, eight characters go and /mirror/data/a.txt leaves data/a.txt; "/" already
  // ends in its slash, so only one goes.
  const std::string rel = mirrored.substr(dst == "/" ? 1 : dst.size() + 1);
  std::string keptAt = versionsDir;
  AppendComponent(keptAt, rel);
  std::vector<Found> found;
  // The file's own versions, beside each other in its folder's place.
  const std::string folder(DirName(keptAt));
  const std::string name(BaseName(keptAt));
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    auto parts = ParseVersionName(entry);
    if (parts && parts->original == name) addVersion(folder, entry, *parts, source, found);
  }
  // A folder's: everything kept beneath its place.
  struct stat st {};
  // Runs whatever the first scan found: a name that was once a file and later a folder can have
  // versions in both places.
  if (::lstat(keptAt.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    collectBeneath(keptAt, source, found);
  }
  if (found.empty()) {
    WriteAll(STDOUT_FILENO,
             FormatEscaped("No versions of {} are kept in {}\n", source, versionsDir));
    return kNone;
  }
  // a and b are swapped for time and n, which descend, but not for the path, which ascends among
  // equals.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    return std::tie(b.time, b.n, a.of) < std::tie(a.time, a.n, b.of);
  });
  std::string out = FormatEscaped("{} version(s) of {} kept in {}, newest first:\n", found.size(),
                                  source, versionsDir);
  for (const auto& f : found) {
    out += FormatEscaped("{}  {} bytes  {}\n", utcText(f.time), f.size, f.of);
    // Raw, quoted for the shell: the one line that is meant to be copied as it is.
    out += "  cp -a -- " + shellQuote(f.version) + " " + shellQuote(f.of) + "\n";
  }
  WriteAll(STDOUT_FILENO, out);
  return kFound;
}

}  // namespace vorn
