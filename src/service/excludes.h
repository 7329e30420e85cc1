// What the configuration leaves out of the watch run: builds the exclude set from the top-level
// "exclude"/"excludeFrom" (every watched folder) and each mapping's own (its folder), and the
// one-shot answer to "would this path be synced". Start-up only, on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "watch/exclude_set.h"

namespace vorn {

// The patterns of every watched folder: the top-level ones first, then the mapping's. A pattern
// that can never match or an unreadable "excludeFrom" file fails, naming the file and line.
// configPath names the configuration file in messages.
Result<std::shared_ptr<const ExcludeSet>> LoadExcludes(const Config& config,
                                                       const std::string& configPath);

// One log line per watched folder with patterns: "Excluding under <folder>: <p>, <p>".
void LogExcludes(const ExcludeSet& excludes);

// The answer of -check-path for path: whether it would be synced and, if not, why.
struct PathCheck {
  bool synced = false;
  std::string text;  // one line, no newline
};
// links: what the run does with a symbolic link that is the path itself: copies what it leads to
// (kFollowed), or keeps it as a link in the mirror (kKeptInMirror) or leaves it out of uploads
// (kLeftOutOfUploads), as "keepLinks" asks.
enum class LinkHandling { kFollowed, kKeptInMirror, kLeftOutOfUploads };
PathCheck CheckPath(const std::string& path, const std::vector<std::string>& folders,
                    const ExcludeSet& excludes, LinkHandling links = LinkHandling::kFollowed);

}  // namespace vorn
