// How the service reads a watched file, for a mirror copy or an upload, and how -check-path
// judges one: a symbolic link is followed only where it leads to a place beneath one of the
// watched folders. A link planted in a watched folder that leads anywhere else (the service's
// token cache, another user's files) is refused, so nothing outside the watched folders can be
// sent out through it. The path is resolved one component at a time without following any link
// implicitly (each link met is read and its target walked the same way), and the file that is
// read is the one that was judged, so a link swapped in meanwhile changes nothing.
//
// This is the one place that decides what a source link means; a later option that mirrors
// links as links belongs here too. Free functions and an immutable scope: safe from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace vorn {

// The watched folders a source's links may lead into. Each folder is taken as configured: a
// watched folder that is itself a link stands for what it leads to (the operator's choice).
class SourceScope {
 public:
  explicit SourceScope(std::vector<std::string> folders);
  const std::vector<std::string>& Folders() const { return folders; }

 private:
  std::vector<std::string> folders;  // absolute and clean
};

// A watched path as a copy or upload sees it.
struct SourceFile {
  enum class Kind {
    kRegular,  // a regular file, or a link that leads to one within the scope
    kOther,    // a folder, named pipe, device or socket (or a link within the scope to one)
    kRefused,  // a link that leads out of the scope: see reason
  };
  Kind kind = Kind::kOther;
  struct stat st {};   // what the path leads to; for kRefused, the link itself
  UniqueFd fd;         // OpenSource and kRegular only: open for reading, non-blocking
  std::string reason;  // kRefused only, one line: "a symbolic link that leads out of ..."
};

// Resolves path (absolute) and, for a regular file, opens it for reading. scope null: links are
// followed wherever they lead. Errors: the walk's "stat <path>: <reason>" (kNotExist for a
// missing entry or a dangling link inside the scope), "open <path>: <reason>" for the open.
Result<SourceFile> OpenSource(const std::string& path, const SourceScope* scope);

// OpenSource without opening anything for reading: what the path is, or why it is refused.
Result<SourceFile> InspectSource(const std::string& path, const SourceScope* scope);

// Why a copy or upload of path can never succeed for what the path is, as one line: a dangling
// link, a link loop, a link to a folder, a named pipe, a socket or a device ("a named pipe", "a
// symbolic link to /x/y, which does not exist"). Empty when it may succeed, and when path is
// missing or cannot be read (its removal is still to be reported, or a later try settles it).
// A link that leads out of the scope is InspectSource's refusal, not this one's.
std::string WhyNeverCopied(const std::string& path, const SourceScope* scope);

}  // namespace vorn
