// The watch run: configures the polling watcher, starts the event loop on a thread of its own
// and polls the folders on the calling thread for the life of the process.
#pragma once

#include <string>
#include <vector>

namespace vorn {

class VornCloudHandler;

// handler may be null. Returns only if polling ends, which the service never asks for.
void StartFWatch(const std::vector<std::string>& folders, const std::string& dstPath,
                 const std::string& workDir, VornCloudHandler* handler);

}  // namespace vorn
