/*
 * Sends created and written files to a bucket in the cloud, while removals and renames are only
 * logged. An event passes the enabled check, gets its bucket from the folder mappings or the
 * connector's default, and ends in a detached thread that uploads and logs the outcome. Nothing
 * reports back to the caller, so a failed upload is not tried again here.
 */
#include "vorn_cloud_handler.h"

#include <system_error>
#include <thread>

#include "connectors/vorn_cloud_connector.h"
#include "platform/log.h"

namespace vorn {

VornCloudHandler::VornCloudHandler(std::shared_ptr<VornCloudConnector> c,
                                   const std::vector<BucketMapping>* mappings)
    : connector(std::move(c)), enabled(connector != nullptr), bucketMappings(mappings) {}

VornCloudHandler NewVornCloudHandler(const std::optional<VornCloudConfig>& section,
                                     const std::vector<BucketMapping>& mappings) {
  if (!section) return {};
  auto connector = NewVornCloudConnector(*section);
  // The test runs on the calling thread, and its result holds for the handler's whole life: a
  // failure here leaves uploads off until a new handler is built.
  if (auto st = connector->TestConnection(); !st) {
    Logf("Warning: VornCloud connection test failed: {}", st.error());
    Log("VornCloud uploads will be disabled");
    return {};
  }
  Log("VornCloud connector initialized successfully");
  if (!mappings.empty()) Logf("Loaded {} bucket mapping(s)", mappings.size());
  return VornCloudHandler(std::move(connector), &mappings);
}

void VornCloudHandler::HandleFileOperation(const FileEvent& event, const std::string& workDir) {
  if (!enabled || !connector) return;
  handleCloudOperation(event, workDir);
}

void VornCloudHandler::handleCloudOperation(const FileEvent& event, const std::string& workDir) {
  switch (event.Op) {
    case EventOp::Create:
    case EventOp::Write: {
      if (event.Info.isDir) return;
      std::string bucketID = resolveBucketID(event.Path);
      // Reached when neither a mapping nor the connector names a bucket.
      if (bucketID.empty()) {
        Logf("No bucket mapping found for {}, skipping cloud upload", event.Path);
        return;
      }
      uploadFile(event.Path, workDir, bucketID);
      return;
    }
    case EventOp::Remove:
      Logf("File deleted locally: {} (VornCloud delete not implemented)", event.Path);
      return;
    case EventOp::Rename:
      Logf("File renamed locally: {} (VornCloud rename not implemented)", event.Path);
      return;
    default:
      return;
  }
}

std::string VornCloudHandler::resolveBucketID(const std::string& filePath) const {
  const BucketMapping* best = nullptr;
  size_t bestLen = 0;
  if (bucketMappings != nullptr) {
    for (const auto& m : *bucketMappings) {
      std::string prefix = m.Folder;
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      // Ending the prefix in exactly one slash makes /a match /a/x but not /ab/x, and turns a
      // folder of "/" into a match for every absolute path.
      prefix += '/';
      // The folder as written decides between matches, trailing "/" included.
      if (filePath.starts_with(prefix) && m.Folder.size() > bestLen) {
        best = &m;
        bestLen = m.Folder.size();
      }
    }
  }
  // A winning mapping with an empty bucket falls back to the connector's default, not to the next
  // shorter match.
  if (best != nullptr && !best->BucketID.empty()) return best->BucketID;
  return connector ? connector->GetBucketID() : std::string();
}

std::string CloudTargetPath(const std::string& filePath, const std::string& workDir) {
  // With workDir /srv/in, the file /srv/in/a/b.txt becomes a/b.txt; a path outside workDir keeps
  // all but its leading slash.
  std::string target = filePath.starts_with(workDir) ? filePath.substr(workDir.size()) : filePath;
  if (target.starts_with('/')) target.erase(0, 1);
  return target;
}

void VornCloudHandler::uploadFile(const std::string& filePath, const std::string& workDir,
                                  const std::string& bucketID) {
  std::string targetPath = CloudTargetPath(filePath, workDir);
  Logf("Uploading file to VornCloud: {} -> {} (bucket: {})", filePath, targetPath, bucketID);
  try {
    // The thread may outlive this call and the handler, so it holds copies of the strings and a
    // share of the connector, and does not capture this.
    std::thread([c = connector, filePath, targetPath, bucketID] {
      auto resp = c->UploadFileToBucket(filePath, targetPath, bucketID);
      if (!resp) {
        Logf("Failed to upload file to VornCloud: {}", resp.error());
      } else {
        Logf("Successfully uploaded to VornCloud: CGID={}, Path={}", resp->CGID, resp->TargetPath);
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Out of threads or memory: this file's upload is lost, the service goes on.
    Logf("Failed to upload file to VornCloud: could not start upload task for {}: {}", filePath,
         e.what());
  }
}

}  // namespace vorn
