#include "service/watched_places.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/paths.h"
#include "mirror/local_mirror.h"

namespace vorn {
namespace {

// Whether path is base or lies beneath it, both absolute and clean.
bool within(const std::string& path, const std::string& base) {
  if (base == "/") return true;
  return path == base || (path.starts_with(base) && path[base.size()] == '/');
}

// path relative to base (within it): "" for base itself.
std::string relativeTo(const std::string& path, const std::string& base) {
  if (path == base) return "";
  return path.substr(base == "/" ? 1 : base.size() + 1);
}

std::string joined(std::string base, const std::string& rel) {
  if (!rel.empty()) AppendComponent(base, rel);
  return base;
}

// The path with every link in its existing part followed; the rest (which does not exist yet)
// appended as written. A path the kernel cannot resolve otherwise stays as it is, cleaned.
std::string resolved(const std::string& path) {
  std::string head = AbsoluteCleanPath(path), tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string out(real);
      ::free(real);
      return joined(std::move(out), tail);
    }
    if ((errno != ENOENT && errno != ENOTDIR) || head == "/")
      return joined(AbsoluteCleanPath(path), "");
    const std::string base(BaseName(head));
    tail = tail.empty() ? base : base + "/" + tail;
    head = std::string(DirName(head));
  }
}

struct Watched {
  std::string path;  // absolute and clean, as the watcher takes it
  std::string real;  // links followed: where its listing reads
};

std::vector<Watched> watchedFolders(const Config& config) {
  std::vector<Watched> out;
  if (!config.VornCloud) return out;
  for (const auto& m : config.VornCloud->BucketMappings) {
    std::string abs = AbsoluteCleanPath(m.Folder);
    bool seen = false;
    for (const auto& w : out) seen = seen || w.path == abs;
    if (!seen) out.push_back(Watched{abs, resolved(abs)});
  }
  return out;
}

// The place beneath "dstPath" that the mirror gives the entries of a watched folder: the entry
// folder/r is mirrored to dstPath + place + "/" + r. None when workDir lies beneath the folder,
// which then maps the entries that begin with it by the cut and the others whole.
std::optional<std::string> placeOf(const std::string& folder, const std::string& workDir) {
  const std::string entries = folder == "/" ? "/" : folder + "/";
  if (entries.starts_with(workDir)) return CleanPath("/" + entries.substr(workDir.size()));
  if (workDir.starts_with(entries)) return std::nullopt;
  return folder;
}

// A folder the watch run writes to ("dstPath", "stateDir") that the listing of a watched folder
// would read: it lies in the folder's real place and is not excluded there.
std::optional<std::string> watchedHolder(const std::string& folder, const Config& config,
                                         const ExcludeSet& excludes) {
  const std::string real = resolved(folder);
  for (const auto& w : watchedFolders(config)) {
    if (!within(real, w.real)) continue;
    if (excludes.Excluding(joined(w.path, relativeTo(real, w.real)), true)) continue;
    return w.path;
  }
  return std::nullopt;
}

}  // namespace

Status CheckMirrorPlaces(const Config& config, const ExcludeSet& excludes) {
  const std::string& workDir = config.WorkingDirectory;
  const std::vector<Watched> folders = watchedFolders(config);
  std::vector<std::string> places;
  for (const auto& f : folders) {
    auto place = placeOf(f.path, workDir);
    if (!place) {
      // An entry that the cut misses and one that it reaches, mirrored to the same place.
      const std::string rest = workDir.substr(f.path == "/" ? 1 : f.path.size() + 1);
      const std::string name = rest.starts_with('x') ? "y" : "x";
      const std::string missed = joined(f.path, name);
      const std::string cut = workDir + (workDir.ends_with('/') ? "" : "/") +
                              (f.path == "/" ? name : f.path.substr(1) + "/" + name);
      return Fail(
          "\"workDir\" \"{}\" lies inside the watched folder {}: the mirror would cut it from "
          "some of that folder's paths and not from others ({} and {} would both be mirrored "
          "to {}); set \"workDir\" to that folder or a folder above it",
          workDir, f.path, missed, cut, mirroredPath(missed, config.Dst, workDir));
    }
    places.push_back(std::move(*place));
  }
  for (size_t i = 0; i < folders.size(); ++i) {
    for (size_t j = i + 1; j < folders.size(); ++j) {
      size_t outer = i, inner = j;
      if (!within(places[inner], places[outer])) std::swap(outer, inner);
      if (!within(places[inner], places[outer])) continue;
      // Nested places are one folder's entries twice only where the folders nest alike.
      const std::string alike =
          joined(folders[outer].path, relativeTo(places[inner], places[outer]));
      if (folders[inner].path == alike) continue;
      const std::string example = joined(folders[inner].path, "x");
      return Fail(
          "the watched folders {} and {} collide in the mirror: with \"workDir\" \"{}\", {} and "
          "{} would both be mirrored to {}; choose a \"workDir\" that gives each folder a place "
          "of its own",
          folders[i].path, folders[j].path, workDir, example, joined(alike, "x"),
          mirroredPath(example, config.Dst, workDir));
    }
  }
  if (config.Dst.empty()) return Ok();
  if (auto holder = watchedHolder(config.Dst, config, excludes)) {
    return Fail(
        "\"dstPath\" {} lies in the watched folder {}: the mirror would copy its own copies into "
        "itself ever deeper; choose a destination outside the watched folders, or exclude it",
        config.Dst, *holder);
  }
  // The destination itself may lie outside while a folder's place in it holds a watched folder,
  // or lies in one ("dstPath" above a watched folder, with "workDir" making the two meet).
  const std::string dst = resolved(config.Dst);
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::string place = CleanPath(dst + places[i]);
    for (const auto& g : folders) {
      const bool into = within(place, g.real);
      if (!into && !within(g.real, place)) continue;
      if (into && excludes.Excluding(joined(g.path, relativeTo(place, g.real)), true)) continue;
      return Fail(
          "the watched folder {} would be mirrored to {}, which {} the watched folder {}: the "
          "mirror would copy its own copies ever deeper; choose a \"dstPath\" or \"workDir\" "
          "that keeps the copies out of the watched folders",
          folders[i].path, place, into ? "lies in" : "holds", g.path);
    }
  }
  return Ok();
}

Status CheckStatePlace(const Config& config, const ExcludeSet& excludes) {
  if (config.StateDir.empty()) return Ok();
  if (auto holder = watchedHolder(config.StateDir, config, excludes)) {
    return Fail(
        "\"stateDir\" {} lies in the watched folder {}: the service's own writes to it would be "
        "changes to deliver, for ever; choose a folder outside the watched folders, or exclude it",
        config.StateDir, *holder);
  }
  return Ok();
}

Status CheckVersionsPlace(const Config& config) {
  const std::string& versions = config.VersionsDir;
  if (versions.empty()) return Ok();
  struct stat vs {
  }, ds{};
  if (::stat(versions.c_str(), &vs) != 0) {
    return Fail("\"versionsDir\" {} cannot be used: {}; create it on the mirror's file system",
                versions, SysError("stat", versions, errno));
  }
  if (!S_ISDIR(vs.st_mode)) return Fail("\"versionsDir\" {} is not a folder", versions);
  if (::stat(config.Dst.c_str(), &ds) == 0 && ds.st_dev != vs.st_dev) {
    return Fail(
        "\"versionsDir\" {} is not on the file system of \"dstPath\" {}: versions are moved "
        "there by rename, never copied; choose a folder on the mirror's file system",
        versions, config.Dst);
  }
  const std::string real = resolved(versions);
  for (const auto& w : watchedFolders(config)) {
    if (!within(real, w.real) && !within(w.real, real)) continue;
    return Fail(
        "\"versionsDir\" {} {} the watched folder {}: the versions would be changes to deliver; "
        "choose a folder outside the watched folders",
        versions, within(real, w.real) ? "lies in" : "holds", w.path);
  }
  if (!config.Dst.empty()) {
    const std::string dst = resolved(config.Dst);
    if (within(real, dst) || within(dst, real)) {
      return Fail(
          "\"versionsDir\" {} {} the mirror \"dstPath\" {}: versions and copies would mix; "
          "choose a folder beside the mirror",
          versions, within(real, dst) ? "lies in" : "holds", config.Dst);
    }
  }
  return Ok();
}

bool MayMirror(const Config& config) {
  const bool pendsThroughOutage =
      !config.StateDir.empty() && config.VornCloud && !config.VornCloud->BaseURL.empty();
  return !config.Dst.empty() && !pendsThroughOutage;
}

}  // namespace vorn
