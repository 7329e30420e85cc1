#include "cloud/vorn_cloud_handler.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/log.h"
#include "base/paths.h"
#include "base/source_file.h"
#include "cloud/upload_queue.h"
#include "cloud/vorn_cloud_connector.h"
#include "delivery/delivery_board.h"
#include "delivery/retry_schedule.h"
#include "state/pending_journal.h"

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

constexpr const char* kLineBreakReason =
    "its path holds a carriage return or line feed, which an upload cannot carry";

constexpr const char* kLinkReason =
    "a symbolic link, kept as a link (keepLinks), which the storage service cannot hold";

// Puts a file that is not sent on the delivery board instead of uploading it or keeping it
// pending, and logs it the first time.
void refuse(const std::string& filePath, const std::string& reason) {
  if (DeliveryBoard::Process().Refuse(filePath, reason)) {
    Logf("Not uploaded: {}: {}", filePath, reason);
  }
}

// A file whose target path cannot be sent as it is: refused. True when refused.
bool refuseUnsendable(const std::string& filePath, const std::string& targetPath) {
  if (SendableUploadName(targetPath)) return false;
  refuse(filePath, kLineBreakReason);
  return true;
}

// One upload of a file; with retries on, a file that has no bucket, or is a folder now, is
// dropped rather than tried again, one that is not there waits for the watcher to report its
// removal or rename (which clear or carry its entry), and a 429 that asks for a long wait ends
// the try (the retry schedule keeps the wait) rather than holding a worker.
UploadQueue::Attempt uploadAttempt(const std::vector<BucketMapping>* mappings,
                                   std::shared_ptr<VornCloudConnector> connector, bool retries) {
  // The attempt keeps what it needs: the mappings, which live for the process, and its own
  // share of the connector.
  return [mappings, connector, retries](const std::string& path,
                                        const std::string& workDir) -> UploadQueue::Done {
    using Outcome = UploadQueue::Outcome;
    struct stat before {};
    const bool there = ::stat(path.c_str(), &before) == 0;
    if (retries) {
      if (!there) {
        // A dangling or looping link never becomes readable by itself: refused, not pending.
        if (std::string why = WhyNeverCopied(path, nullptr); !why.empty()) {
          refuse(path, why);
          return Outcome::kRefused;
        }
        return Outcome::kFailed;
      }
      if (S_ISDIR(before.st_mode)) return Outcome::kDropped;
    }
    const std::string targetPath = CloudTargetPath(path, workDir);
    if (refuseUnsendable(path, targetPath)) return Outcome::kRefused;
    std::string bucketID = resolveBucket(mappings, *connector, path);
    if (bucketID.empty()) {
      Logf("No bucket mapping found for {}, skipping cloud upload", path);
      return Outcome::kDropped;
    }
    UploadWaits waits;
    if (retries) waits.handBackOver = VornCloudHandler::kLongestWaitInUpload;
    auto resp = connector->UploadFileToBucket(path, targetPath, bucketID, waits);
    if (!resp && resp.error().Is(ErrorKind::kRefused)) {
      // Logged once, listed by -status; tried again when the file changes.
      refuse(path, resp.error().text);
      return Outcome::kRefused;
    }
    UploadQueue::Done done(resp ? Outcome::kDelivered : Outcome::kFailed);
    // What was read may mix the file's old and new bytes; the watcher may have reported the
    // change before the read began (folded into this upload), or not yet at all.
    struct stat after {};
    done.changedMeanwhile =
        there && ::stat(path.c_str(), &after) == 0 && EntryMeta::Of(after) != EntryMeta::Of(before);
    if (!resp) {
      Logf("Failed to upload file to VornCloud: {}", resp.error());
      DeliveryBoard::Process().NoteError(path, resp.error().text);
      if (resp.error().Is(ErrorKind::kRateLimited)) {
        done.notBefore = std::chrono::ceil<std::chrono::milliseconds>(resp.error().retryAfter);
      }
      return done;
    }
    Logf("Successfully uploaded to VornCloud: CGID={}, Path={}", resp->CGID, resp->TargetPath);
    DeliveryBoard::Process().Forget(path);
    return done;
  };
}

// The files refused at or beneath path (for their name, or a link that leads out of the watched
// folders), taken off the board: they are gone, or are about to be tried under a new name.
std::vector<std::string> takeRefusedBeneath(const std::string& path) {
  DeliveryBoard& board = DeliveryBoard::Process();
  std::vector<std::string> out;
  for (const auto& [p, why] : board.Refused()) {
    if (!PathWithin(p, path)) continue;
    board.Forget(p);
    out.push_back(p);
  }
  return out;
}

}  // namespace

VornCloudHandler::VornCloudHandler(std::shared_ptr<VornCloudConnector> storageClient,
                                   const std::vector<BucketMapping>* mappings)
    : connector(std::move(storageClient)), enabled(connector != nullptr), bucketMappings(mappings) {
  if (connector) {
    tasks = std::make_shared<UploadQueue>(kMaxUploads,
                                          uploadAttempt(bucketMappings, connector, false), nullptr);
  }
}

void VornCloudHandler::MakeDurable(PendingJournal* journal, const std::string& workDir) {
  if (!connector) return;
  durable = true;
  tasks = std::make_shared<UploadQueue>(kMaxUploads, uploadAttempt(bucketMappings, connector, true),
                                        journal);
  earlier = journal->Paths();
  for (const auto& path : earlier) tasks->Submit(path, workDir);
}

void VornCloudHandler::DropVanishedEarlier() {
  for (const auto& path : earlier) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    if (tasks->Pending(path)) {
      Logf("Pending upload dropped: {} (the file is gone, and no rename of it was reported)", path);
      tasks->Removed(path);
    }
  }
  earlier.clear();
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
      if (event.Info.IsDir()) return;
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
      (void)takeRefusedBeneath(event.Path);
      return;
    case EventOp::Rename:
      Logf("File renamed locally: {} (VornCloud rename not implemented)", event.Path);
      renamed(event, workDir);
      return;
    case EventOp::Move:
      renamed(event, workDir);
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

void VornCloudHandler::renamed(const FileEvent& event, const std::string& workDir) {
  // A file still waiting for its upload goes up under its new name.
  if (durable) tasks->Moved(event.OldPath, event.Path, workDir);
  // So does one that was never sent for its old name.
  for (const auto& p : takeRefusedBeneath(event.OldPath)) {
    const std::string now = event.Path + p.substr(event.OldPath.size());
    if (std::string bucketID = resolveBucketID(now); !bucketID.empty()) {
      uploadFile(now, workDir, bucketID);
    }
  }
}

void VornCloudHandler::uploadFile(const std::string& filePath, const std::string& workDir,
                                  const std::string& bucketID) {
  std::string targetPath = CloudTargetPath(filePath, workDir);
  // Refused before it is recorded: a name that cannot be sent is not pending.
  if (refuseUnsendable(filePath, targetPath)) return;
  if (linksLeftOut) {
    struct stat st {};
    if (::lstat(filePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      refuse(filePath, kLinkReason);
      return;
    }
  }
  Logf("Uploading file to VornCloud: {} -> {} (bucket: {})", filePath, targetPath, bucketID);
  tasks->Submit(filePath, workDir);
}

}  // namespace vorn
