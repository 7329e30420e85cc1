#include "file_watcher.h"

namespace vorn {

// Filled in by the watcher work.
void StartFWatch(const std::vector<std::string>&, const std::string&, const std::string&,
                 VornCloudHandler*) {}

}  // namespace vorn
