/*
 * Builds watcher events from what lstat finds, and collects printed output by swapping the
 * standard output descriptor for a temporary file.
 */
#include "mirror_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace vorn::testing {

FileEvent EventFor(EventOp op, const std::string& path, const std::string& oldPath) {
  FileEvent ev;
  ev.Op = op;
  ev.Path = path;
  ev.OldPath = op == EventOp::Create ? "" : (oldPath.empty() ? path : oldPath);
  struct stat st {};
  // A missing path, as after a removal, leaves Info at its default.
  if (::lstat(path.c_str(), &st) == 0) {
    ev.Info = FileInfo{EntryMeta::Of(st), std::filesystem::path(path).filename().string()};
  }
  return ev;
}

std::string CaptureStdout(const std::function<void()>& fn) {
  // Text buffered earlier must go out before the swap, or it would be captured too.
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fileno(file), STDOUT_FILENO);
  fn();
  // Flushed before the swap back, so the last buffered output still reaches the file.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  std::string out;
  std::rewind(file);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file)) > 0) out.append(buf, n);
  std::fclose(file);
  return out;
}

}  // namespace vorn::testing
