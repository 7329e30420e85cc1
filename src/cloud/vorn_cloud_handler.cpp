#include "cloud/vorn_cloud_handler.h"

#include <sys/stat.h>

#include "cloud/vorn_cloud_connector.h"
#include "base/log.h"
#include "state/delivery_board.h"
#include "state/pending_journal.h"
#include "cloud/upload_queue.h"

namespace vorn {
namespace {

std::string resolveBucket(const std::vector<BucketMapping>* mappings,
                          const VornCloudConnector& connector, const std::string& filePath) {
  const BucketMapping* best = nullptr;
  size_t bestLen = 0;
  if (mappings != nullptr) {
    for (const auto& m : *mappings) {
      std::string prefix = m.Folder;
      while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
      prefix += '/';
      // The folder as written decides between matches, trailing "/" included.
      if (filePath.starts_with(prefix) && m.Folder.size() > bestLen) {
        best = &m;
        bestLen = m.Folder.size();
      }
    }
  }
  if (best != nullptr && !best->BucketID.empty()) return best->BucketID;
  return connector.GetBucketID();
}

// One upload of a file; with retries on, a file that has no bucket, or is a folder now, is
// dropped rather than tried again, and one that is not there waits for the watcher to report
// its removal or rename (which clear or carry its entry).
UploadQueue::Attempt uploadAttempt(const std::vector<BucketMapping>* mappings,
                                   std::shared_ptr<VornCloudConnector> connector, bool retries) {
  // The attempt keeps what it needs: the mappings, which live for the process, and its own
  // share of the connector.
  return [mappings, connector, retries](const std::string& path, const std::string& workDir) {
    if (retries) {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return UploadQueue::Outcome::kFailed;
      if (S_ISDIR(st.st_mode)) return UploadQueue::Outcome::kDropped;
    }
    std::string bucketID = resolveBucket(mappings, *connector, path);
    if (bucketID.empty()) {
      Logf("No bucket mapping found for {}, skipping cloud upload", path);
      return UploadQueue::Outcome::kDropped;
    }
    auto resp = connector->UploadFileToBucket(path, CloudTargetPath(path, workDir), bucketID);
    if (!resp && resp.error().Is(ErrorKind::kRefused)) {
      // Logged once, listed by -status; tried again when the file changes.
      if (DeliveryBoard::Process().Refuse(path, resp.error().text)) {
        Logf("Not uploaded: {}: {}", path, resp.error().text);
      }
      return UploadQueue::Outcome::kRefused;
    }
    if (!resp) {
      Logf("Failed to upload file to VornCloud: {}", resp.error());
      DeliveryBoard::Process().NoteError(path, resp.error().text);
      return UploadQueue::Outcome::kFailed;
    }
    Logf("Successfully uploaded to VornCloud: CGID={}, Path={}", resp->CGID, resp->TargetPath);
    DeliveryBoard::Process().Forget(path);
    return UploadQueue::Outcome::kDelivered;
  };
}

}  // namespace

VornCloudHandler::VornCloudHandler(std::shared_ptr<VornCloudConnector> c,
                                   const std::vector<BucketMapping>* mappings)
    : connector(std::move(c)), enabled(connector != nullptr), bucketMappings(mappings) {
  if (connector) {
    tasks = std::make_shared<UploadQueue>(kMaxUploads, uploadAttempt(bucketMappings, connector, false),
                                          nullptr);
  }
}

void VornCloudHandler::MakeDurable(PendingJournal* journal, const std::string& workDir) {
  if (!connector) return;
  durable = true;
  tasks = std::make_shared<UploadQueue>(kMaxUploads, uploadAttempt(bucketMappings, connector, true),
                                        journal);
  for (const auto& path : journal->Paths()) tasks->Submit(path, workDir);
}

size_t VornCloudHandler::PendingUploads() const { return tasks ? tasks->Pending() : 0; }

VornCloudHandler NewVornCloudHandler(const std::optional<VornCloudConfig>& section,
                                     const std::vector<BucketMapping>& mappings,
                                     bool keepWhenUnreachable) {
  if (!section) return {};
  auto connector = NewVornCloudConnector(*section);
  if (auto st = connector->TestConnection(); !st) {
    Logf("Warning: VornCloud connection test failed: {}", st.error());
    if (keepWhenUnreachable) {
      Log("VornCloud uploads stay pending until the service answers");
      return VornCloudHandler(std::move(connector), &mappings);
    }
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
      if (bucketID.empty()) {
        Logf("No bucket mapping found for {}, skipping cloud upload", event.Path);
        return;
      }
      uploadFile(event.Path, workDir, bucketID);
      return;
    }
    case EventOp::Remove:
      Logf("File deleted locally: {} (VornCloud delete not implemented)", event.Path);
      DeliveryBoard::Process().Forget(event.Path);
      if (durable) tasks->Removed(event.Path);
      return;
    case EventOp::Rename:
      Logf("File renamed locally: {} (VornCloud rename not implemented)", event.Path);
      DeliveryBoard::Process().Forget(event.OldPath);
      // A file still waiting for its upload goes up under its new name.
      if (durable) tasks->Moved(event.OldPath, event.Path, workDir);
      return;
    case EventOp::Move:
      DeliveryBoard::Process().Forget(event.OldPath);
      if (durable) tasks->Moved(event.OldPath, event.Path, workDir);
      return;
    default:
      return;
  }
}

std::string VornCloudHandler::resolveBucketID(const std::string& filePath) const {
  if (!connector) return {};
  return resolveBucket(bucketMappings, *connector, filePath);
}

std::string CloudTargetPath(const std::string& filePath, const std::string& workDir) {
  std::string target = filePath.starts_with(workDir) ? filePath.substr(workDir.size()) : filePath;
  if (target.starts_with('/')) target.erase(0, 1);
  return target;
}

void VornCloudHandler::uploadFile(const std::string& filePath, const std::string& workDir,
                                  const std::string& bucketID) {
  std::string targetPath = CloudTargetPath(filePath, workDir);
  Logf("Uploading file to VornCloud: {} -> {} (bucket: {})", filePath, targetPath, bucketID);
  tasks->Submit(filePath, workDir);
}

}  // namespace vorn
