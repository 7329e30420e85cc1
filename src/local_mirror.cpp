#include "local_mirror.h"

namespace vorn {

// Filled in by the local mirror work.
void executeFilesystemOperation(const FileEvent&, const std::string&, const std::string&) {}

std::string createDestinationPath(const std::string&, const std::string& dstPath,
                                  const std::string&) {
  return dstPath;
}

}  // namespace vorn
