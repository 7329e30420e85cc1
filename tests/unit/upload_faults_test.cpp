// Uploads against a storage service that fails: refused connections, resets in the middle of
// the body, answers slower than the time limit, endless redirects, storms of 500 and 429
// answers and 201 answers that do not parse. Every upload must end with its own final message,
// and once the connector is gone no descriptor and no thread may be left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <thread>

#include "cloud/vorn_cloud_connector.h"
#include "fake_storage_service.h"
#include "fault_env.h"
#include "faulty_server.h"
#include "log_capture.h"
#include "process.h"
#include "cloud/vorn_cloud_handler.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::FakeResponse;
using testing::FakeStorageService;
using testing::FaultyServer;
using testing::LogCapture;

constexpr const char* kUpload = "/Api/v1/Storage/b1";
constexpr const char* kHandlerFailure = "Failed to upload file to VornCloud: ";

std::string escapeRegex(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

struct Usage {
  size_t fds, threads;
};

Usage usageNow() { return {testing::OpenFdCount(), testing::ThreadCount()}; }

// Connections close and threads end a moment after their owner lets go: wait for that.
::testing::AssertionResult backTo(const Usage& base) {
  bool back = testing::WaitFor(
      [&] { return testing::OpenFdCount() <= base.fds && testing::ThreadCount() <= base.threads; });
  if (back) return ::testing::AssertionSuccess();
  Usage now = usageNow();
  return ::testing::AssertionFailure() << "descriptors " << base.fds << " -> " << now.fds
                                       << ", threads " << base.threads << " -> " << now.threads;
}

class UploadFaultsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The first request initialises the HTTP and TLS libraries for good; keep that out of the
    // counts.
    FaultyServer down(FaultyServer::Fault::kDown);
    ASSERT_TRUE(down.Start());
    // The server is down on purpose: only the start-up of the libraries matters here.
    (void)HttpClient().Do(HttpRequest{.url = down.BaseUrl()});
    // ThreadSanitizer starts a helper thread of its own with the first thread the process creates.
    std::thread([] {}).join();
  }

  void SetUp() override {
    dir = std::make_unique<testing::TempDir>();
    file = write("a.bin", "payload");
    // Big enough that a reset lands while the body is still on its way.
    bigFile = write("big.bin", std::string(4 << 20, 'p'));
  }

  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir->str() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::shared_ptr<VornCloudConnector> connector(const std::string& baseUrl, int64_t retryCount,
                                                int64_t timeoutSeconds = 0) {
    VornCloudConfig cfg;
    cfg.BaseURL = baseUrl;
    cfg.AuthToken = "static-tok";
    cfg.RetryCount = retryCount;
    cfg.Timeout = timeoutSeconds;
    VornCloudConnectorOptions opts;
    opts.sleep = [this](nanoseconds d) {
      std::lock_guard lock(sleepMu);
      sleeps.push_back(d);
    };
    return NewVornCloudConnector(cfg, opts);
  }

  std::vector<nanoseconds> takeSleeps() {
    std::lock_guard lock(sleepMu);
    auto out = std::move(sleeps);
    sleeps.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<std::string> handlerFailures() {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      if (l.starts_with(kHandlerFailure)) out.push_back(l.substr(strlen(kHandlerFailure)));
    }
    return out;
  }

  LogCapture log;
  std::unique_ptr<testing::TempDir> dir;
  std::string file, bigFile;
  std::mutex sleepMu;
  std::vector<nanoseconds> sleeps;
};

TEST_F(UploadFaultsTest, TransportFaultsEndTheUploadWithItsFinalMessage) {
  using Fault = FaultyServer::Fault;
  const std::string sendFailed =
      "upload failed after 3 attempts: failed to send request: "
      "Post \"URL/Api/v1/Storage/b1\": ";
  struct Case {
    const char* name;
    Fault fault;
    std::string wantPattern;  // URL stands for the base URL
    int wantAttempts;
  } cases[] = {
      {"service down", Fault::kDown,
       "failed to retrieve CSRF token: failed to fetch CSRF token: "
       "Get \"URL/Api/v1/Storage/Index\": Failed to connect to 127\\.0\\.0\\.1 port \\d+ "
       "after \\d+ ms: (Couldn't connect to server|Connection refused)",
       0},
      {"gone after the index", Fault::kRefuseUploads,
       escapeRegex(sendFailed) + "Failed to connect to 127\\.0\\.0\\.1 port \\d+ after \\d+ ms: "
                                 "(Couldn't connect to server|Connection refused)",
       3},
      {"reset mid-body", Fault::kResetMidBody,
       escapeRegex(sendFailed) + "(Send|Recv) failure: Connection reset by peer", 3},
      {"reset mid-answer", Fault::kResetMidAnswer,
       escapeRegex("upload failed after 3 attempts: failed to read response: Post \"URL/Api/v1/"
                   "Storage/b1\": ") +
           "(Recv failure: Connection reset by peer|transfer closed with \\d+ bytes remaining "
           "to read)",
       3},
      {"slower than the time limit", Fault::kSilent,
       escapeRegex(sendFailed) +
           "Operation timed out after 1\\d{3} milliseconds with 0 bytes received",
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    const Usage base = usageNow();
    {
      FaultyServer server(c.fault);
      ASSERT_TRUE(server.Start());
      const std::string url = escapeRegex(server.BaseUrl());
      const std::regex want(std::regex_replace(c.wantPattern, std::regex("URL"), url));
      auto conn = connector(server.BaseUrl(), 3, /*timeoutSeconds=*/1);
      auto r = conn->UploadFileToBucket(bigFile, "in/a.bin", "b1");
      ASSERT_FALSE(r);
      EXPECT_TRUE(std::regex_match(r.error().text, want)) << r.error().text;
      EXPECT_FALSE(r.error().Is(ErrorKind::kRateLimited));

      auto lines = log.Lines();
      auto attempts = std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) { return l.starts_with("Attempt "); });
      EXPECT_EQ(attempts, c.wantAttempts);
      if (c.wantAttempts > 0) {
        // Transport failures pause one second more after each attempt.
        EXPECT_EQ(takeSleeps(), (std::vector<nanoseconds>{1s, 2s}));
        // The retry line carries the same kind of failure as the final message.
        const std::string& text = r.error().text;
        const size_t from = text.find("failed to "), to = text.find(": Post ") + 7;
        const std::string retry =
            "Upload attempt 1 failed, retrying: " + text.substr(from, to - from);
        EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.starts_with(retry); }),
                  lines.end())
            << retry;
      } else {
        EXPECT_TRUE(takeSleeps().empty());
      }
      if (c.fault == Fault::kResetMidBody || c.fault == Fault::kResetMidAnswer ||
          c.fault == Fault::kSilent) {
        EXPECT_EQ(server.Uploads(), 3);
      }
    }
    EXPECT_TRUE(backTo(base));
  }
}

TEST_F(UploadFaultsTest, BucketListCutShortIsAReadFailure) {
  FaultyServer server(FaultyServer::Fault::kResetMidAnswer);
  ASSERT_TRUE(server.Start());
  auto r = connector(server.BaseUrl(), 1)->FetchBuckets();
  ASSERT_FALSE(r);
  const std::regex want("failed to read buckets response: Get \"" + escapeRegex(server.BaseUrl()) +
                        "/Api/v1/Storage/Buckets\": (Recv failure: Connection reset by peer|"
                        "transfer closed with \\d+ bytes remaining to read)");
  EXPECT_TRUE(std::regex_match(r.error().text, want)) << r.error().text;
}

TEST_F(UploadFaultsTest, EndlessRedirectsStopAfterTenHops) {
  const Usage base = usageNow();
  FakeStorageService fake;
  ASSERT_TRUE(fake.Start());
  fake.ScriptSignedIn();
  auto to = [](const char* where, int code = 307) {
    return std::vector<FakeResponse>{{.status = code, .headers = {{"Location", where}}}};
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<FakeResponse>>> script;
    std::string lastHop;  // the URL path that answered the redirect too many
    std::string method;   // of the requests after the first
  } cases[] = {
      {"307 to itself", {{"POST /Api/v1/Storage/b1", to(kUpload)}}, kUpload, "POST"},
      {"302 back and forth",
       {{"POST /Api/v1/Storage/b1", to("/loop-a", 302)},
        {"GET /loop-a", to("/loop-b", 302)},
        {"GET /loop-b", to("/loop-a", 302)}},
       "/loop-b",
       "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [key, answers] : c.script) {
      size_t sp = key.find(' ');
      fake.Script(key.substr(0, sp), key.substr(sp + 1), answers);
    }
    fake.ClearRecording();
    auto conn = connector(fake.BaseUrl(), 2);
    auto r = conn->UploadFileToBucket(file, "in/a.bin", "b1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "upload failed after 2 attempts: failed to send request: Post \"" +
                                  fake.BaseUrl() + c.lastHop + "\": stopped after 10 redirects");
    // Each attempt: the upload itself and ten redirects followed.
    auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 1u + 2 * 11);
    EXPECT_EQ(fake.Requests("POST", kUpload).size(), c.method == "POST" ? 22u : 2u);
    for (size_t i = 1; i < requests.size(); ++i) {
      const bool first = (i - 1) % 11 == 0;
      EXPECT_EQ(requests[i].method, first ? "POST" : c.method) << i;
      // A resent POST carries the whole body again; a GET carries none.
      EXPECT_EQ(requests[i].bodyBytes, requests[i].method == "POST" ? requests[1].bodyBytes : 0u);
    }
    EXPECT_EQ(takeSleeps(), std::vector<nanoseconds>{1s});
  }
  fake.Stop();
  EXPECT_TRUE(backTo(base));
}

TEST_F(UploadFaultsTest, CreatedAnswersThatDoNotParseAreFailedAttempts) {
  FakeStorageService fake;
  ASSERT_TRUE(fake.Start());
  fake.ScriptSignedIn();
  struct Case {
    std::string body, wantInner;  // the reader's complaint, in its own words
  } cases[] = {
      {"", "unexpected end of input"},
      {"   \n", "unexpected end of input"},
      {R"({"cgid":"c-1")", "unexpected end of input; expected '}'"},
      {R"({"cgid":"c-1"} {})", "unexpected '{'; expected end of input"},
      {R"(["c-1"])", "the upload answer must be an object, found array"},
      {R"({"cgid":7})", "field \"cgid\" must be a string, found number 7"},
      {"<html>Created</html>", "invalid literal; last read: '<'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.Script("POST", kUpload, {{.status = 201, .body = c.body}});
    fake.ClearRecording();
    auto conn = connector(fake.BaseUrl(), 2);
    auto r = conn->UploadFileToBucket(file, "in/a.bin", "b1");
    ASSERT_FALSE(r);
    const std::string prefix = "upload failed after 2 attempts: failed to parse response JSON: ";
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
    EXPECT_NE(r.error().text.find(c.wantInner, prefix.size()), std::string::npos) << r.error().text;
    // The server may have stored the file already; the next attempt sends it again.
    EXPECT_EQ(fake.Requests("POST", kUpload).size(), 2u);
    EXPECT_EQ(takeSleeps(), std::vector<nanoseconds>{1s});
  }
}

// Storms go through the cloud dispatch, as in the service: one upload task per event, and
// the handler's final log line for each.
TEST_F(UploadFaultsTest, StormsEndEveryUploadAndLeaveNothingBehind) {
  constexpr int kUploads = 12;
  struct Case {
    const char* name;
    FakeResponse answer;
    std::string wantError;
    std::vector<nanoseconds> wantSleeps;  // of one upload
  } cases[] = {
      {"500 storm",
       {.status = 500, .body = "overloaded"},
       "upload failed after 3 attempts: upload failed with status 500: overloaded",
       {1s, 2s}},
      {"429 storm",
       {.status = 429, .headers = {{"Retry-After", "3"}}, .body = "slow down"},
       "upload failed after 3 attempts: rate limited (429), retry after 3s",
       {3s, 3s}},
      {"malformed 201 storm",
       {.status = 201, .body = "{\"cgid\":"},
       "upload failed after 3 attempts: failed to parse response JSON: syntax error while parsing "
       "value - unexpected end of input; expected '[', '{', or a literal at line 1, column 9",
       {1s, 2s}},
  };
  std::vector<BucketMapping> mappings = {{.Folder = dir->str(), .BucketID = "b1"}};
  std::vector<FileEvent> events;
  for (int i = 0; i < kUploads; ++i) {
    FileEvent ev;
    ev.Op = i % 2 ? EventOp::Write : EventOp::Create;
    ev.Path = write("f" + std::to_string(i), std::string(1000 + i, 'x'));
    ev.OldPath = ev.Op == EventOp::Write ? ev.Path : "";
    events.push_back(ev);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    // The fake's worker threads count too: measure from before it starts to after it stops.
    const Usage base = usageNow();
    {
      FakeStorageService fake;
      ASSERT_TRUE(fake.Start());
      fake.ScriptSignedIn("b1", {c.answer});
      {
        VornCloudHandler handler(connector(fake.BaseUrl(), 3), &mappings);
        for (const auto& ev : events) handler.HandleFileOperation(ev, dir->str());
      }
      ASSERT_TRUE(testing::WaitFor([&] { return handlerFailures().size() == kUploads; }))
          << handlerFailures().size();
      for (const auto& f : handlerFailures()) EXPECT_EQ(f, c.wantError);
      EXPECT_EQ(fake.Requests("POST", kUpload).size(), 3u * kUploads);
    }
    std::vector<nanoseconds> want;
    for (int i = 0; i < kUploads; ++i) {
      want.insert(want.end(), c.wantSleeps.begin(), c.wantSleeps.end());
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(takeSleeps(), want);
    EXPECT_TRUE(backTo(base));
  }
}

TEST_F(UploadFaultsTest, ASilentServiceNeverHoldsUpTheEventLoop) {
  constexpr int kUploads = 6;
  std::vector<BucketMapping> mappings = {{.Folder = dir->str(), .BucketID = "b1"}};
  const Usage base = usageNow();
  {
    FaultyServer silent(FaultyServer::Fault::kSilent);
    ASSERT_TRUE(silent.Start());
    {
      VornCloudHandler handler(connector(silent.BaseUrl(), 1, /*timeoutSeconds=*/2), &mappings);
      for (int i = 0; i < kUploads; ++i) {
        FileEvent ev;
        ev.Op = EventOp::Create;
        ev.Path = write("s" + std::to_string(i), "data");
        handler.HandleFileOperation(ev, dir->str());
      }
    }
    ASSERT_TRUE(testing::WaitFor([&] { return handlerFailures().size() == kUploads; }));
    const std::regex want(
        "upload failed after 1 attempts: failed to send request: Post \"" +
        escapeRegex(silent.BaseUrl()) +
        "/Api/v1/Storage/b1\": Operation timed out after \\d+ milliseconds with 0 bytes received");
    for (const auto& f : handlerFailures()) EXPECT_TRUE(std::regex_match(f, want)) << f;
    EXPECT_EQ(silent.Uploads(), kUploads);
    // Had the dispatch waited for each upload, the server would never hold two at once.
    EXPECT_GE(silent.MostUploadsAtOnce(), 2);
  }
  EXPECT_TRUE(backTo(base));
}

}  // namespace
}  // namespace vorn
