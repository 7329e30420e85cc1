#include "vorn_cloud_handler.h"

namespace vorn {

// Uploads arrive with the cloud dispatch work; until then an enabled handler cannot exist.
void VornCloudHandler::HandleFileOperation(const FileEvent&, const std::string&) {}

}  // namespace vorn
