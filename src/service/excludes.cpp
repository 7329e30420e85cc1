#include "service/excludes.h"

#include <fmt/format.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/file_io.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/source_file.h"
#include "watch/name_filter.h"

namespace vorn {
namespace {

// Adds one pattern line to rules; origin says where it was configured.
Status addLine(IgnoreRules& rules, std::string_view line, const std::string& origin,
               const std::string& file, int64_t lineNo) {
  auto parsed = ParseIgnorePattern(line);
  if (!parsed) {
    return Fail("invalid exclude pattern in {} line {}: {}", file, lineNo, parsed.error());
  }
  if (!*parsed) return Ok();
  (*parsed)->origin = origin;
  rules.Add(std::move(**parsed));
  return Ok();
}

Status addList(IgnoreRules& rules, const std::vector<PatternLine>& lines, const std::string& origin,
               const std::string& configPath) {
  for (const auto& l : lines) {
    if (auto st = addLine(rules, l.text, origin, configPath, l.line); !st) return st;
  }
  return Ok();
}

// One pattern a line; "#" comments and blank lines as in the list.
Status addFile(IgnoreRules& rules, const std::string& file, const std::string& configPath) {
  if (file.empty()) return Ok();
  auto contents = ReadWholeFile(file);
  if (!contents) {
    return Fail("cannot read excludeFrom file {} (named in {}): {}", file, configPath,
                contents.error());
  }
  std::string_view rest = *contents;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  int64_t lineNo = 0;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    // One CR before the line's end goes, as git reads an ignore file written on Windows.
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++lineNo;
    if (auto st = addLine(rules, line, fmt::format("line {} of {}", lineNo, file), file, lineNo);
        !st) {
      return st;
    }
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<const ExcludeSet>> LoadExcludes(const Config& config,
                                                       const std::string& configPath) {
  IgnoreRules everywhere;
  if (auto st = addList(everywhere, config.Exclude, "top-level exclude", configPath); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = addFile(everywhere, config.ExcludeFrom, configPath); !st) {
    return std::unexpected(st.error());
  }
  auto set = std::make_shared<ExcludeSet>();
  if (!config.VornCloud) return std::shared_ptr<const ExcludeSet>(set);
  for (const auto& m : config.VornCloud->BucketMappings) {
    IgnoreRules rules = everywhere;
    const std::string origin = "exclude of " + m.Folder;
    if (auto st = addList(rules, m.Exclude, origin, configPath); !st) {
      return std::unexpected(st.error());
    }
    if (auto st = addFile(rules, m.ExcludeFrom, configPath); !st) {
      return std::unexpected(st.error());
    }
    // A folder configured twice gets the top-level patterns once.
    bool seen = false;
    const std::string abs = AbsoluteCleanPath(m.Folder);
    for (const auto& f : set->Folders()) seen = seen || f.path == abs;
    if (seen) {
      IgnoreRules own;
      for (size_t i = everywhere.Patterns().size(); i < rules.Patterns().size(); ++i) {
        own.Add(rules.Patterns()[i]);
      }
      rules = std::move(own);
    }
    set->Add(m.Folder, std::move(rules));
  }
  return std::shared_ptr<const ExcludeSet>(set);
}

void LogExcludes(const ExcludeSet& excludes) {
  for (const auto& f : excludes.Folders()) {
    std::string list;
    for (const auto& p : f.rules.Patterns()) {
      if (!list.empty()) list += ", ";
      list += p.text;
    }
    Logf("Excluding under {}: {}", f.path, list);
  }
}

PathCheck CheckPath(const std::string& path, const std::vector<std::string>& folders,
                    const ExcludeSet& excludes, LinkHandling links) {
  const std::string abs = AbsoluteCleanPath(path);
  std::string holder;
  for (const auto& folder : folders) {
    const std::string f = AbsoluteCleanPath(folder);
    const bool within = f == "/" || abs == f ||
                        (abs.starts_with(f) && abs.size() > f.size() && abs[f.size()] == '/');
    if (within && f.size() > holder.size()) holder = f;
  }
  if (holder.empty())
    return {false, fmt::format("{}: not synced: not under any watched folder", abs)};
  // A watched folder that is a link is followed when it leads to a folder; else the watch run
  // does not start.
  std::string link;
  if (struct stat st{}; ::lstat(holder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(holder.c_str(), target.data(), target.size());
    target.resize(n > 0 ? static_cast<size_t>(n) : 0);
    const bool leads = ::stat(holder.c_str(), &st) == 0;
    if (!leads || !S_ISDIR(st.st_mode)) {
      return {false,
              fmt::format("{}: not synced: the watched folder {} is a link to {}, which {}", abs,
                          holder, target, leads ? "is not a folder" : "does not exist")};
    }
    if (char* real = ::realpath(holder.c_str(), nullptr)) {
      target = real;
      ::free(real);
    }
    link = ", a link to " + target;
  }
  // An existing path says what it is; otherwise a trailing "/" names a folder.
  struct stat st {};
  const bool isDir =
      abs == holder || (::lstat(abs.c_str(), &st) == 0 ? S_ISDIR(st.st_mode) : path.ends_with('/'));
  // A watched folder inside another one's excluded folder is excluded too: it is not listed.
  if (auto v = excludes.Excluding(abs, isDir)) {
    return {false, fmt::format("{}: not synced: excluded by pattern '{}' ({})", abs,
                               v->pattern->text, v->pattern->origin)};
  }
  if (abs == holder) return {true, fmt::format("{}: synced: it is a watched folder", abs)};
  if (auto why = NameFilterReason(BaseName(abs))) {
    return {false, fmt::format("{}: not synced: name filter: {}", abs, *why)};
  }
  // A kept link is never followed, wherever it leads.
  if (links != LinkHandling::kFollowed && ::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (links == LinkHandling::kLeftOutOfUploads) {
      return {false, fmt::format("{}: not synced: a symbolic link, kept as a link (keepLinks), "
                                 "which the storage service cannot hold",
                                 abs)};
    }
    return {true,
            fmt::format("{}: synced (watched folder {}{}), kept as a link", abs, holder, link)};
  }
  // A link (or a folder on the way) that leads out of the watched folders is refused as a copy
  // or upload would refuse it; a source no copy can be made of is refused with its reason.
  const SourceScope scope(folders);
  if (auto source = InspectSource(abs, &scope);
      source && source->kind == SourceFile::Kind::kRefused) {
    return {false, fmt::format("{}: not synced: {}", abs, source->reason)};
  }
  if (const std::string why = WhyNeverCopied(abs, &scope); !why.empty())
    return {false, fmt::format("{}: not synced: {}", abs, why)};
  return {true, fmt::format("{}: synced (watched folder {}{})", abs, holder, link)};
}

}  // namespace vorn
