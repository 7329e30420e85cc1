/*
 * Checks how file events become uploads to a bucket, from the choice of bucket and target path up
 * to whole transfers against the fake storage service. The tests for those choices need no server
 * and use a connector that is built but not asked to connect. The upload tests write a real file,
 * hand the handler a matching event and then poll, because the transfer runs in the background.
 * Refused files are listed on a board shared by the whole process, so a test that adds an entry
 * also has to see it leave. The mapping list is passed by address and is kept alive for as long as
 * its handler.
 */
#include "cloud/vorn_cloud_handler.h"

#include <gtest/gtest.h>

#include <fstream>

#include "cloud/vorn_cloud_connector.h"
#include "delivery/delivery_board.h"
#include "fake_storage_service.h"
#include "log_capture.h"
#include "process.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

using testing::LogCapture;

// Building a connector sends nothing when no device flow is configured, so the address does not
// have to answer.
std::shared_ptr<VornCloudConnector> offlineConnector(const std::string& defaultBucket) {
  VornCloudConfig cfg;
  cfg.BaseURL = "http://127.0.0.1:1";
  cfg.BucketID = defaultBucket;
  return NewVornCloudConnector(cfg);
}

// A folder matches what lies below it, not itself: "/data/a/b" goes to A, not to C. Length counts
// as written, so "/data/" beats "/data" in either order, and equal lengths go to the earlier
// entry. If the longest match names no bucket, the default applies and not the next shorter match.
// An empty folder matches nothing, case counts, and "/data" does not cover "/database".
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

// The working directory is removed as a plain prefix and then a leading slash goes. This does not
// look at folder borders as the bucket choice does: "/database/x.txt" under "/data" gives
// "base/x.txt". A path outside the working directory loses just its leading slash.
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

// Six events go in and three lines come out: the directory, the move and the mode change pass
// without a word. The default bucket is empty, so a file outside the mapping has nowhere to go and
// is reported as skipped.
TEST(HandleCloudOperation, LogsWhatItDoesNotUpload) {
  LogCapture log;
  std::vector<BucketMapping> mappings = {{"/w/in", "b1"}};
  VornCloudHandler h(offlineConnector(""), &mappings);
  FileEvent dir{EventOp::Create, "/w/in/sub", "", {}};
  // The file type bits in the mode are what mark the event as one for a directory.
  dir.Info.mode = S_IFDIR;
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
  // An enabled handler logs a removal, as the test above shows, so an empty log means the event
  // was dropped.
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
    // The first line of the log comes from the connector's own connection test, and the handler
    // adds the two that follow. The failure is not passed on as an error; the caller gets a
    // disabled handler.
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
    // The mapping without a bucket is counted as well, hence two.
    EXPECT_TRUE(NewVornCloudHandler(cfg, mappings).IsEnabled());
    EXPECT_EQ(log.Lines(),
              (std::vector<std::string>{"200", "Connection test to VornCore: Status 200 OK",
                                        "VornCloud connector initialized successfully",
                                        "Loaded 2 bucket mapping(s)"}));
  }
  // Without a configuration the handler is disabled, whatever mappings are given.
  EXPECT_FALSE(NewVornCloudHandler(std::nullopt, mappings).IsEnabled());
}

// A handler uploading <tmp>/in (working directory <tmp>) to bucket b1 of the fake service.
class HandlerUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage.Start());
    storage.ScriptSignedIn("b1", {{201, {}, R"({"cgid": "cg", "targetPath": "t"})"}});
    std::filesystem::create_directories(dir.path() / "in");
    mappings = {{(dir.path() / "in").string(), "b1"}};
  }
  // With a null journal the handler is left as built; with one it is made durable before any event
  // reaches it. The journal is passed as a raw pointer and stays with the caller, who has to keep
  // it alive.
  VornCloudHandler handler(PendingJournal* journal) {
    VornCloudConfig cfg;
    cfg.BaseURL = storage.BaseUrl();
    cfg.RetryCount = 1;
    VornCloudHandler h(NewVornCloudConnector(cfg), &mappings);
    if (journal) h.MakeDurable(journal, dir.str());
    return h;
  }
  // Truncates, so a second call with the same name replaces the content, which is how the tests
  // change a file.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = (dir.path() / "in" / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }
  // Without an old path both paths of the event are the same; a rename passes the two separately.
  void handle(VornCloudHandler& h, EventOp op, const std::string& path,
              const std::string& old = "") {
    h.HandleFileOperation({op, path, old.empty() ? path : old, {}}, dir.str());
  }

  testing::TempDir dir;
  testing::FakeStorageService storage;
  std::vector<BucketMapping> mappings;
};

// Written as "%0A", "lf\nb" would overwrite "lf%0Ab": such a name is not sent, said once, not
// kept pending, listed for -status with its reason, and sent once renamed to a name that can go.
TEST_F(HandlerUploadTest, ANameWithALineBreakIsRefusedOnceAndSentWhenRenamed) {
  const std::string reason =
      "its path holds a carriage return or line feed, which an upload cannot carry";
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    storage.ClearRecording();
    LogCapture log;
    auto journal =
        durable ? std::move(*PendingJournal::Open((dir.path() / "pending").string())) : nullptr;
    // Declared after the journal, so the handler is destroyed first and does not outlast the
    // pointer it was given.
    auto h = handler(journal.get());
    const std::string bad = file("lf\nb.txt", "first");
    handle(h, EventOp::Create, bad);
    file("lf\nb.txt", "second");
    // The second event for the same name must not add a line to the log. The new content matters
    // later: the upload after the rename has to carry "second".
    handle(h, EventOp::Write, bad);
    // One line, whatever the log makes of the line feed in the path.
    const auto lines = log.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& l) {
                              return l.starts_with("Not uploaded: " + dir.str() + "/in/lf");
                            }),
              1)
        << ::testing::PrintToString(lines);
    // Start and end of the message are counted apart, because the line feed in the path may split
    // it into two log entries.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const auto& l) { return l.ends_with(" an upload cannot carry"); }),
              1);
    EXPECT_EQ(DeliveryBoard::Process().Refused(),
              (std::vector<std::pair<std::string, std::string>>{{bad, reason}}));
    EXPECT_EQ(h.PendingUploads(), 0u);

    const std::string good = (dir.path() / "in" / "lfb.txt").string();
    // The file is renamed on disk before the event is handed over, so the new path can already be
    // read when the upload starts.
    std::filesystem::rename(bad, good);
    handle(h, EventOp::Rename, good, bad);
    EXPECT_TRUE(testing::WaitFor([&] { return storage.Stored("b1", "in/lfb.txt") == "second"; }));
    EXPECT_TRUE(DeliveryBoard::Process().Refused().empty());
    // One POST in total shows that neither event for the refused name sent anything.
    EXPECT_EQ(storage.Requests("POST", "/Api/v1/Storage/b1").size(), 1u);

    // A refused file that goes leaves the list.
    const std::string cr = file("cr\r.txt", "x");
    handle(h, EventOp::Create, cr);
    EXPECT_EQ(DeliveryBoard::Process().Refused().size(), 1u);
    std::filesystem::remove(cr);
    handle(h, EventOp::Remove, cr);
    EXPECT_TRUE(DeliveryBoard::Process().Refused().empty());
    // Lets the queue run dry before the uploaded file is deleted and the handler goes out of
    // scope.
    EXPECT_TRUE(testing::WaitFor([&] { return h.PendingUploads() == 0; }));
    std::filesystem::remove(good);
  }
}

// The watcher may report a change before the upload began to read the file (folded into that
// upload) and none after, though the file went on changing while it was read: the handler sees
// that the file is not what it was when the upload began, and sends it once more.
TEST_F(HandlerUploadTest, AFileThatChangesWhileItIsSentGoesUpOnceMoreUnasked) {
  LogCapture log;
  auto h = handler(nullptr);
  const std::string path = file("grows.log", "first line\n");
  // Holding the first upload at the service gives the test a moment in which the transfer is under
  // way and the file can change.
  storage.HoldUploads(1);
  handle(h, EventOp::Write, path);
  // Without this wait the new content might be written before the upload begins, and a single
  // upload would then carry both lines.
  ASSERT_TRUE(testing::WaitFor([&] { return storage.HeldUploads() == 1; }));
  // No event is handed over for this change, so the second upload can come only from the handler's
  // own comparison: the file grows from 11 to 23 bytes.
  file("grows.log", "first line\nsecond line\n");
  storage.ReleaseUploads();
  EXPECT_TRUE(testing::WaitFor(
      [&] { return storage.Stored("b1", "in/grows.log") == "first line\nsecond line\n"; }));
  // Two is exact: the second upload finds the file unchanged, so it does not cause a third.
  EXPECT_EQ(storage.Requests("POST", "/Api/v1/Storage/b1").size(), 2u);
  EXPECT_TRUE(log.Has(path + " changed while it was sent: it goes up once more"));
}

}  // namespace
}  // namespace vorn
