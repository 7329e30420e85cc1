// Cloud upload dispatch: decides once at start-up whether uploads are on, then turns each
// created or changed file into an upload task of its own, so the event loop never waits on the
// network. Built on the main thread before the event loop starts and only read afterwards, so
// its members need no lock; upload tasks share its connector.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "platform/file_event.h"

namespace vorn {

class VornCloudConnector;

class VornCloudHandler {
 public:
  VornCloudHandler() = default;  // disabled: no connector, no mappings
  // An enabled handler; mappings is the configuration's own list and must outlive the handler.
  VornCloudHandler(std::shared_ptr<VornCloudConnector> connector,
                   const std::vector<BucketMapping>* mappings);

  bool IsEnabled() const { return enabled; }
  // Entry point for the event loop; returns at once (uploads run on tasks of their own).
  void HandleFileOperation(const FileEvent& event, const std::string& workDir);

  // Internal to the dispatch; public for its tests.
  void handleCloudOperation(const FileEvent& event, const std::string& workDir);
  std::string resolveBucketID(const std::string& filePath) const;
  void uploadFile(const std::string& filePath, const std::string& workDir,
                  const std::string& bucketID);

 private:
  std::shared_ptr<VornCloudConnector> connector;
  bool enabled = false;
  const std::vector<BucketMapping>* bucketMappings = nullptr;
};

// Builds the storage client from the section, runs its connection test and returns an enabled
// handler on success; a disabled one when the section is absent or the test fails. Never fails.
VornCloudHandler NewVornCloudHandler(const std::optional<VornCloudConfig>& section,
                                     const std::vector<BucketMapping>& mappings);

// The path a file takes inside its bucket: workDir cut from the front (bytes, no regard to
// separators), then one leading "/" removed.
std::string CloudTargetPath(const std::string& filePath, const std::string& workDir);

}  // namespace vorn
