// Cloud upload dispatch: decides once at start-up whether uploads are on, then hands each
// created or changed file to its upload-task owner, so the event loop never waits on the
// network. Built on the main thread before the event loop starts and only read afterwards, so
// its members need no lock; upload tasks share its connector.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "watch/file_event.h"

namespace vorn {

class PendingJournal;
class UploadQueue;
class VornCloudConnector;

class VornCloudHandler {
 public:
  VornCloudHandler() = default;  // disabled: no connector, no mappings
  // An enabled handler; mappings is the configuration's own list and must outlive the handler.
  VornCloudHandler(std::shared_ptr<VornCloudConnector> storageClient,
                   const std::vector<BucketMapping>* mappings);

  // Upload tasks that may run at once.
  static constexpr size_t kMaxUploads = 8;
  // Durable mode: the longest wait between attempts that an upload spends holding its task; a
  // 429 that asks for longer ends the try, and the pending entry is tried again then (bounded by
  // kLongestRetryAfter). As long as the retry schedule's own longest wait.
  static constexpr std::chrono::seconds kLongestWaitInUpload{60};

  bool IsEnabled() const { return enabled; }
  // Durable mode: from now on uploads are recorded in journal until delivered and failed ones
  // are tried again; what the journal holds from an earlier run is submitted at once. The
  // journal must outlive the handler. Called once, before the event loop starts.
  void MakeDurable(PendingJournal* journal, const std::string& workDir);
  // Files whose upload has not yet succeeded (durable mode), else 0.
  size_t PendingUploads() const;
  // Durable mode, event loop thread: whether uploads an earlier run left pending still wait for
  // DropVanishedEarlier.
  bool EarlierToCheck() const { return !earlier.empty(); }
  // Durable mode, event loop thread, once the watcher has caught up and the event loop has
  // handled what it handed on (the start's changes, renames and removals included): an upload
  // an earlier run left pending whose file is gone now is dropped, since no report will come to
  // carry or clear it any more. Once; what is there goes on as any pending upload.
  void DropVanishedEarlier();
  // "keepLinks": a symbolic link is not uploaded (the storage service holds no links); each is
  // logged once. Called once, before the event loop starts.
  void LeaveOutLinks() { linksLeftOut = true; }
  // Entry point for the event loop; returns at once (uploads run on tasks of their own).
  void HandleFileOperation(const FileEvent& event, const std::string& workDir);

  // The bucket a file's upload goes to, from the mappings and the connector's default bucket;
  // "" when none applies.
  std::string resolveBucketID(const std::string& filePath) const;

 private:
  // What one event becomes: an upload for a file created or written; in durable mode a
  // removal or rename also updates the pending uploads.
  void handleCloudOperation(const FileEvent& event, const std::string& workDir);
  // A file or folder renamed or moved: its pending uploads (durable mode) and the files refused
  // for their old name are tried under the new one.
  void renamed(const FileEvent& event, const std::string& workDir);
  // Hands one upload to the upload tasks and returns at once, unless its name is refused.
  void uploadFile(const std::string& filePath, const std::string& workDir,
                  const std::string& bucketID);

  std::shared_ptr<VornCloudConnector> connector;
  bool enabled = false;
  const std::vector<BucketMapping>* bucketMappings = nullptr;
  std::shared_ptr<UploadQueue> tasks;
  bool durable = false;
  bool linksLeftOut = false;
  std::vector<std::string> earlier;  // see EarlierToCheck; the event loop thread's alone
};

// Builds the storage client from the section, runs its connection test and returns an enabled
// handler on success; a disabled one when the section is absent or the test fails. Never fails.
// With keepWhenUnreachable (durable mode) a failed test still gives an enabled handler: its
// uploads stay pending until the service answers, rather than the run falling back to the
// mirror for good.
VornCloudHandler NewVornCloudHandler(const std::optional<VornCloudConfig>& section,
                                     const std::vector<BucketMapping>& mappings,
                                     bool keepWhenUnreachable = false);

// The path a file takes inside its bucket: workDir cut from the front (bytes, no regard to
// separators), then one leading "/" removed.
std::string CloudTargetPath(const std::string& filePath, const std::string& workDir);

}  // namespace vorn
