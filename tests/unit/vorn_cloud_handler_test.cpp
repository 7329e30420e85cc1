#include "cloud/vorn_cloud_handler.h"

#include <gtest/gtest.h>

#include "cloud/vorn_cloud_connector.h"
#include "fake_storage_service.h"
#include "log_capture.h"
#include "process.h"

namespace vorn {
namespace {

using testing::LogCapture;

std::shared_ptr<VornCloudConnector> offlineConnector(const std::string& defaultBucket) {
  VornCloudConfig cfg;
  cfg.BaseURL = "http://127.0.0.1:1";
  cfg.BucketID = defaultBucket;
  return NewVornCloudConnector(cfg);
}

TEST(ResolveBucketID, LongestFolderAsWrittenWinsEarlierOnTies) {
  struct Case {
    std::vector<BucketMapping> mappings;
    std::string defaultBucket, path, want;
  } cases[] = {
      {{{"/data/a", "A"}, {"/data/a/b/", "B"}, {"/data/a/b", "C"}}, "", "/data/a/b/x.txt", "B"},
      {{{"/data/a", "A"}, {"/data/a/b/", "B"}, {"/data/a/b", "C"}}, "", "/data/a/b", "A"},
      {{{"/data", "plain"}, {"/data/", "slash"}}, "", "/data/x", "slash"},
      {{{"/data/", "slash"}, {"/data", "plain"}}, "", "/data/x", "slash"},
      {{{"/d1", "first"}, {"/d1", "second"}}, "", "/d1/x", "first"},
      {{{"/data", ""}, {"/", "root"}}, "dflt", "/data/x", "dflt"},  // longest has no bucket
      {{{"", "empty"}, {"/", "root"}}, "", "/data/x", "root"},
      {{{"", "empty"}}, "dflt", "/data/x", "dflt"},
      {{{"/Data", "upper"}}, "dflt", "/data/x", "dflt"},
      {{{"/data", "A"}}, "", "/database/x.txt", ""},
      {{}, "", "/x", ""},
  };
  for (const auto& c : cases) {
    VornCloudHandler h(offlineConnector(c.defaultBucket), &c.mappings);
    EXPECT_EQ(h.resolveBucketID(c.path), c.want) << c.path;
  }
}

TEST(CloudTargetPath, CutsTheWorkingDirectoryByBytes) {
  struct Case {
    std::string path, workDir, want;
  } cases[] = {
      {"/data/in/a.txt", "/data", "in/a.txt"},  {"/database/x.txt", "/data", "base/x.txt"},
      {"/other/x.txt", "/data", "other/x.txt"}, {"/data/in/a.txt", "", "data/in/a.txt"},
      {"/data/in/a.txt", "/data/", "in/a.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CloudTargetPath(c.path, c.workDir), c.want) << c.path;
}

TEST(HandleCloudOperation, LogsWhatItDoesNotUpload) {
  LogCapture log;
  std::vector<BucketMapping> mappings = {{"/w/in", "b1"}};
  VornCloudHandler h(offlineConnector(""), &mappings);
  FileEvent dir{EventOp::Create, "/w/in/sub", "", {}};
  dir.Info.isDir = true;
  h.HandleFileOperation(dir, "/w");
  h.HandleFileOperation({EventOp::Create, "/elsewhere/f", "", {}}, "/w");
  h.HandleFileOperation({EventOp::Remove, "/w/in/gone", "/w/in/gone", {}}, "/w");
  h.HandleFileOperation({EventOp::Rename, "/w/in/new", "/w/in/old", {}}, "/w");
  h.HandleFileOperation({EventOp::Move, "/w/in/s/new", "/w/in/old", {}}, "/w");
  h.HandleFileOperation({EventOp::Chmod, "/w/in/f", "/w/in/f", {}}, "/w");
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{
                "No bucket mapping found for /elsewhere/f, skipping cloud upload",
                "File deleted locally: /w/in/gone (VornCloud delete not implemented)",
                "File renamed locally: /w/in/new (VornCloud rename not implemented)"}));
}

TEST(HandleFileOperation, DisabledHandlerDropsEvents) {
  LogCapture log;
  VornCloudHandler h;
  EXPECT_FALSE(h.IsEnabled());
  h.HandleFileOperation({EventOp::Remove, "/w/in/gone", "/w/in/gone", {}}, "/w");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(NewVornCloudHandler, DecidesByTheConnectionTest) {
  testing::FakeStorageService storage;
  ASSERT_TRUE(storage.Start());
  VornCloudConfig cfg;
  cfg.BaseURL = storage.BaseUrl();
  std::vector<BucketMapping> mappings = {{"/a", "b"}, {"/c", ""}};
  {
    LogCapture log;
    storage.Script("GET", "/Api/v1/Storage/Index", {{401, {}, "no"}});
    EXPECT_FALSE(NewVornCloudHandler(cfg, mappings).IsEnabled());
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                               "401",
                               "Warning: VornCloud connection test failed: connection test failed "
                               "with status 401 (expected 200 OK)",
                               "VornCloud uploads will be disabled"}));
  }
  {
    LogCapture log;
    storage.Script("GET", "/Api/v1/Storage/Index", {{200, {}, "ok"}});
    EXPECT_TRUE(NewVornCloudHandler(cfg, mappings).IsEnabled());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"200", "Connection test to VornCore: Status 200 OK",
                                        "VornCloud connector initialized successfully",
                                        "Loaded 2 bucket mapping(s)"}));
  }
  EXPECT_FALSE(NewVornCloudHandler(std::nullopt, mappings).IsEnabled());
}

}  // namespace
}  // namespace vorn
