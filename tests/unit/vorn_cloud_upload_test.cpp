// Uploads against the fake storage service: the bytes on the wire, the retry and rate-limit
// schedule (with the waits recorded instead of slept), and connection reuse.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "cloud/vorn_cloud_connector.h"
#include "fake_storage_service.h"
#include "log_capture.h"
#include "process.h"

// Designated initializers below leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeResponse;
using testing::FakeStorageService;
using testing::LogCapture;
using testing::RecordedRequest;

// Each upload first asks this page for the anti-forgery token, then posts to the path that ends in
// the bucket ID.
constexpr const char* kIndex = "/Api/v1/Storage/Index";
constexpr const char* kUpload = "/Api/v1/Storage/b1";

// The body names in/a.txt whatever path was asked for, so a test can tell that the reported target
// path comes from the answer and not from the argument.
FakeResponse created(const std::string& cgid = "cg-1") {
  return {.status = 201,
          .body = R"({"detail":"stored","cgid":")" + cgid +
                  R"(","bucketId":"b1","targetPath":"in/a.txt"})"};
}
FakeResponse status(int code, std::string body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
  return {.status = code, .headers = std::move(headers), .body = std::move(body)};
}

// Gives the boundary only if the whole header has the expected form with 60 lower-case hex digits,
// else an empty string, which callers must check for.
std::string boundaryOf(const RecordedRequest& r) {
  std::smatch m;
  static const std::regex re("multipart/form-data; boundary=([0-9a-f]{60})");
  return std::regex_match(r.contentType, m, re) ? m[1].str() : "";
}

// Builds the one-part form: the target path is the field name and the local name is the filename.
// Both must be passed already escaped, since nothing is escaped here.
std::string wantBody(const std::string& boundary, const std::string& escField,
                     const std::string& escFile, const std::string& content) {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + escField +
         "\"; filename=\"" + escFile + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + boundary + "--\r\n";
}

// Each test gets its own service, log capture and temporary directory. Connectors made here record
// their waits in sleeps instead of waiting, so schedules of minutes or hours run at once.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start());
    // Uploads to b1 succeed unless a test scripts other answers for that path.
    fake.ScriptSignedIn("b1", {created()});
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/upload_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

  // Without signIn the connector uses the fixed token "static-tok"; with it, the device flow is
  // switched on and signIn supplies the tokens. retryCount is the total number of attempts, the
  // first included.
  std::shared_ptr<VornCloudConnector> connector(int64_t retryCount = 3,
                                                AccessTokenSource signIn = nullptr) {
    VornCloudConfig cfg;
    // The slash at the end must not show up in request paths: the tests look for requests under
    // kIndex and kUpload exactly.
    cfg.BaseURL = fake.BaseUrl() + "/";
    cfg.AuthToken = "static-tok";
    cfg.RetryCount = retryCount;
    VornCloudConnectorOptions opts;
    // The hook runs on the thread that uploads, and uploads may run side by side, hence the lock.
    // It holds this, so no upload may outlive the fixture.
    opts.sleep = [this](nanoseconds d) {
      std::lock_guard lock(sleepMu);
      sleeps.push_back(d);
    };
    if (signIn) {
      cfg.OAuth2 = OAuth2DeviceFlowConfig{};
      opts.newDeviceFlowAuth =
          [signIn](const OAuth2DeviceFlowConfig&) -> Result<AccessTokenSource> { return signIn; };
    }
    return NewVornCloudConnector(cfg, opts);
  }
  // Replaces a file of the same name. The stream is a temporary, so it is flushed and closed at
  // the end of its statement and the content is complete when the path is returned.
  std::string write(const std::string& name, const std::string& content) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  FakeStorageService fake;
  LogCapture log;
  std::string dir;
  std::mutex sleepMu;
  std::vector<nanoseconds> sleeps;
};

TEST_F(UploadTest, SendsTheMultipartBodyByteForByte) {
  struct Case {
    // The esc fields hold the names as they must appear in the part header: a quote gains a
    // backslash and a backslash is doubled, so q"uo\te becomes q\"uo\\te.
    std::string fileName, content, target, escFile, escTarget;
  } cases[] = {
      {"a.txt", "hello\r\nworld\0!", "in/a.txt", "a.txt", "in/a.txt"},
      {"empty", "", "in/empty", "empty", "in/empty"},
      {"q\"uo\\te", std::string(70'000, 'x'), "dir\\with \"quotes\"", "q\\\"uo\\\\te",
       "dir\\\\with \\\"quotes\\\""},
      // What looks like an encoded byte is the name's own: it goes as it is.
      {"pct%0A%0D", "z", "in/lf%0Ab.txt", "pct%0A%0D", "in/lf%0Ab.txt"},
  };
  auto conn = connector();
  for (const auto& c : cases) {
    // One connector serves every case, so the recording and the log are emptied to leave just the
    // requests and lines of the case at hand.
    fake.ClearRecording();
    log.Clear();
    std::string path = write(c.fileName, c.content);
    auto resp = conn->UploadFileToBucket(path, c.target, "b1");
    ASSERT_TRUE(resp) << c.fileName << ": " << resp.error().text;
    EXPECT_EQ(resp->CGID, "cg-1");
    // This is the path from the scripted answer, the same in every case although the targets
    // differ.
    EXPECT_EQ(resp->TargetPath, "in/a.txt");

    auto uploads = fake.Requests("POST", kUpload);
    ASSERT_EQ(uploads.size(), 1u);
    const RecordedRequest& r = uploads[0];
    std::string boundary = boundaryOf(r);
    // An empty boundary would make the body comparison below fail in a way that hides the real
    // cause, a malformed content type.
    ASSERT_FALSE(boundary.empty()) << r.contentType;
    EXPECT_EQ(r.body, wantBody(boundary, c.escTarget, c.escFile, c.content)) << c.fileName;
    // The 228 bytes are the fixed framing with the boundary twice, 60 digits each. For the empty
    // file that makes 0 + 8 + 5 + 228 = 241.
    EXPECT_EQ(r.body.size(), c.content.size() + c.escTarget.size() + c.escFile.size() + 228);
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // The length is known before sending, so the body goes out with Content-Length and not in
    // chunks.
    EXPECT_FALSE(r.HasHeader("Transfer-Encoding"));
    // With Expect: 100-continue a client holds the body back until the server sends an interim
    // answer.
    EXPECT_FALSE(r.HasHeader("Expect"));
    EXPECT_EQ(r.Header("User-Agent"), "VornFileService/1.0");
    EXPECT_EQ(r.Header("X-CSRF-TOKEN"), "csrf-1");
    // The anti-forgery token travels twice, in its own header and in the cookie next to the
    // sign-in token.
    EXPECT_EQ(r.Header("Cookie"), ".AspNet.Identity=static-tok; RequestVerificationToken=csrf-1");

    // A line break in a name breaks the log line too; the lines are checked where there is none.
    if (c.fileName.find('\n') != std::string::npos) continue;
    std::string base = path.substr(path.rfind('/') + 1);
    // The complete log of an upload that works at once, in order. The attempt line shows the bare
    // file name, the others the full path.
    EXPECT_EQ(
        log.Lines(),
        (std::vector<std::string>{
            "Starting upload of file: " + path + " to bucket: b1 (path: " + c.target + ")",
            "Successfully retrieved CSRF token from Storage Index",
            fmt::format("Attempt 1: Uploading {} ({} bytes) to bucket b1 with target path: {}",
                        base, c.content.size(), c.target),
            "Successfully uploaded file: " + path + " to bucket b1 (attempt 1)"}));
  }
  EXPECT_TRUE(sleeps.empty());
}

// The first row leaves everything empty and must complain about the file path, the second about
// the target: the arguments are checked in that order, and the first fault ends the call.
TEST_F(UploadTest, ChecksArgumentsAndExistenceBeforeAnyRequest) {
  std::string file = write("f", "x");
  struct Case {
    std::string path, target, bucket, want;
  } cases[] = {
      {"", "", "", "file path cannot be empty"},
      {file, "", "", "target path cannot be empty"},
      {file, "t", "", "bucket ID cannot be empty"},
      {dir + "/missing", "t", "b1", "file does not exist: " + dir + "/missing"},
      // The lookup follows symbolic links.
      {dir + "/dangling", "t", "b1", "file does not exist: " + dir + "/dangling"},
      // Encoded, a line break would make "lf\nb" the name "lf%0Ab" of another file.
      {file, "in/lf\nb.txt", "b1", "target path cannot hold a carriage return or line feed"},
      {file, "t\r\nX-Evil: 1", "b1", "target path cannot hold a carriage return or line feed"},
      {dir + "/cr\rlf\n", "t", "b1", "file name cannot hold a carriage return or line feed"},
  };
  // This file really exists, so the last row can't pass by failing the existence check instead of
  // the name check.
  write("cr\rlf\n", "z");
  // The link itself exists and only its target is missing; a lookup that did not follow links
  // would accept it.
  ASSERT_EQ(::symlink((dir + "/nowhere").c_str(), (dir + "/dangling").c_str()), 0);
  auto conn = connector();
  for (const auto& c : cases) {
    auto r = conn->UploadFileToBucket(c.path, c.target, c.bucket);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.want);
  }
  // A refused call leaves no trace: no token fetch, and not even the line that announces an
  // upload.
  EXPECT_EQ(fake.RequestCount(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

// Ordinary failures wait 1 s after the first attempt and 2 s after the second; a 429 waits as long
// as its Retry-After says, or 5 s without a usable one. Both kinds use up the same number of
// attempts, and nothing is waited for after the last.
TEST_F(UploadTest, RetriesOnTheScheduleTheAnswersAsk) {
  // The connector compares this date with the real clock, so it is made at run time. It has whole
  // seconds and some time passes before it is read, so the wait comes out a little under 90 s.
  const std::string soon = [] {
    time_t t = time(nullptr) + 90;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    // %a and %b give the English names HTTP dates need as long as the program stays in the C
    // locale, which it starts in.
    strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(buf);
  }();
  auto retryAfter = [](std::string v) {
    return status(429, "slow down", {{"Retry-After", std::move(v)}});
  };
  struct Case {
    const char* name;
    int64_t retryCount;
    // When the list runs out, its last answer is repeated: a single 429 serves all three attempts
    // of "429 every time".
    std::vector<FakeResponse> answers;
    size_t wantAttempts;
    std::vector<nanoseconds> wantSleeps;  // a negative entry means "about that long, up to it"
    std::vector<std::string> wantLogs;    // lines between the attempts, in order
    std::string wantError;                // empty: success
  } cases[] = {
      {"500 then 201",
       3,
       {status(500, "boom"), created()},
       2,
       {seconds(1)},
       {"Upload attempt 1 failed, retrying: upload failed with status 500: boom"},
       ""},
      {"200 is a failure",
       3,
       {status(200, "ok?"), created()},
       2,
       {seconds(1)},
       {"Upload attempt 1 failed, retrying: upload failed with status 200: ok?"},
       ""},
      {"429 without Retry-After",
       3,
       {status(429), created()},
       2,
       {seconds(5)},
       {"Rate limited on attempt 1, waiting 5s before retry"},
       ""},
      {"429 with seconds",
       3,
       {retryAfter("120"), created()},
       2,
       {seconds(120)},
       {"Rate limited on attempt 1, waiting 2m0s before retry"},
       ""},
      {"429 with zero",
       3,
       {retryAfter("0"), created()},
       2,
       {seconds(0)},
       {"Rate limited on attempt 1, waiting 0s before retry"},
       ""},
      {"429 negative",
       3,
       {retryAfter("-3"), created()},
       2,
       {seconds(-3)},
       {"Rate limited on attempt 1, waiting -3s before retry"},
       ""},
      {"429 with garbage",
       3,
       {retryAfter("later please"), created()},
       2,
       {seconds(5)},
       {"Rate limited on attempt 1, waiting 5s before retry"},
       ""},
      {"429 with a past date",
       3,
       {retryAfter("Sun, 06 Nov 1994 08:49:37 GMT"), created()},
       2,
       {seconds(5)},
       {"Rate limited on attempt 1, waiting 5s before retry"},
       ""},
      {"429 with a date ahead", 3, {retryAfter(soon), created()}, 2, {-seconds(90)}, {}, ""},
      {"500, 429, 201",
       3,
       {status(500, "x"), status(429), created()},
       3,
       {seconds(1), seconds(5)},
       {"Upload attempt 1 failed, retrying: upload failed with status 500: x",
        "Rate limited on attempt 2, waiting 5s before retry"},
       ""},
      {"429 every time",
       3,
       {retryAfter("7")},
       3,
       {seconds(7), seconds(7)},
       {"Rate limited on attempt 1, waiting 7s before retry",
        "Rate limited on attempt 2, waiting 7s before retry"},
       "upload failed after 3 attempts: rate limited (429), retry after 7s"},
      {"500 every time",
       3,
       {status(503, "down")},
       3,
       {seconds(1), seconds(2)},
       {"Upload attempt 1 failed, retrying: upload failed with status 503: down",
        "Upload attempt 2 failed, retrying: upload failed with status 503: down"},
       "upload failed after 3 attempts: upload failed with status 503: down"},
      {"one attempt, 429",
       1,
       {status(429)},
       1,
       {},
       {},
       "upload failed after 1 attempts: rate limited (429), retry after 5s"},
      {"one attempt, 500",
       1,
       {status(500, "e")},
       1,
       {},
       {},
       "upload failed after 1 attempts: upload failed with status 500: e"},
      {"201 with an empty body",
       2,
       {status(201, ""), status(201, "null")},
       2,
       {seconds(1)},
       {"Upload attempt 1 failed, retrying: failed to parse response JSON: unexpected end of "
        "input"},
       ""},
  };
  for (const auto& c : cases) {
    fake.Script("POST", kUpload, c.answers);
    fake.ClearRecording();
    log.Clear();
    sleeps.clear();
    // The number of attempts is part of the configuration, so each case needs a connector of its
    // own.
    auto conn = connector(c.retryCount);
    std::string path = write("a.txt", "payload");
    auto r = conn->UploadFileToBucket(path, "in/a.txt", "b1");
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, c.wantError) << c.name;
      // Once the attempts are used up the error is a plain one, even if the last answer was a 429:
      // the rate limit survives only in the text.
      EXPECT_FALSE(r.error().Is(ErrorKind::kRateLimited)) << c.name;
    }
    // The token is fetched once for the upload, not again for each attempt.
    EXPECT_EQ(fake.Requests("GET", kIndex).size(), 1u) << c.name;
    auto uploads = fake.Requests("POST", kUpload);
    EXPECT_EQ(uploads.size(), c.wantAttempts) << c.name;
    for (const auto& u : uploads) {
      // Every attempt sends the whole file with the token of the one fetch.
      EXPECT_EQ(u.body, wantBody(boundaryOf(u), "in/a.txt", "a.txt", "payload")) << c.name;
      EXPECT_EQ(u.Header("X-CSRF-TOKEN"), "csrf-1") << c.name;
    }
    ASSERT_EQ(sleeps.size(), c.wantSleeps.size()) << c.name;
    for (size_t i = 0; i < sleeps.size(); ++i) {
      // The entry of -90 s accepts waits above 60 s and up to 90 s. The -3 s entry is left out
      // because it is a real wait: a negative Retry-After is handed to the sleep unchanged.
      if (c.wantSleeps[i] < nanoseconds::zero() && c.wantSleeps[i] != seconds(-3)) {
        EXPECT_GT(sleeps[i], -c.wantSleeps[i] - seconds(30)) << c.name;
        EXPECT_LE(sleeps[i], -c.wantSleeps[i]) << c.name;
      } else {
        EXPECT_EQ(sleeps[i], c.wantSleeps[i]) << c.name;
      }
    }
    auto lines = log.Lines();
    size_t at = 0;
    // Each search starts behind the previous match, so the order is enforced while other lines may
    // stand in between.
    for (const auto& want : c.wantLogs) {
      auto it = std::find(lines.begin() + at, lines.end(), want);
      ASSERT_NE(it, lines.end()) << c.name << ": " << want;
      at = it - lines.begin() + 1;
    }
    // Only the lines that open an attempt start with "Attempt "; the retry messages begin with
    // "Upload attempt" and are not counted.
    size_t attemptsLogged = std::count_if(
        lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Attempt "); });
    EXPECT_EQ(attemptsLogged, c.wantAttempts) << c.name;
  }
}

// No answer holds an upload longer than an hour; with the waits handed back, a long one (or one
// after the last attempt) ends the upload at once and says how long to wait, for the caller's
// own schedule.
TEST_F(UploadTest, LongWaitsAreCutToAnHourAndHandedBackWhenAsked) {
  auto retryAfter = [](std::string v) {
    return status(429, "slow down", {{"Retry-After", std::move(v)}});
  };
  // 864000 seconds are ten days, printed as 240h0m0s.
  const std::string cut =
      "Rate limited on attempt 1: a Retry-After of 240h0m0s is cut to the longest wait, 1h0m0s";
  struct Case {
    const char* name;
    int64_t retryCount;
    // Unset, waits are slept. Set to 60 s, a wait of 30 s is still slept between attempts, while
    // one of 120 s ends the upload after the first attempt.
    std::optional<nanoseconds> handBackOver;
    std::vector<FakeResponse> answers;
    size_t wantAttempts;
    std::vector<nanoseconds> wantSleeps;
    std::vector<std::string> wantLogs;  // in order
    // The line appears when a cut wait is slept or handed back. It is missing for exactly 3600 s,
    // which needs no cut, and after the last attempt when nobody asked for the wait.
    bool wantCut;                       // the cut is logged
    std::string wantError;              // empty: success
    // The text keeps what the server asked for, but this field holds the cut value: ten days read
    // 240h0m0s in the message and one hour here.
    nanoseconds wantRetryAfter;         // of a handed-back error; zero: plain kind
  } cases[] = {
      {"ten days, slept",
       2,
       std::nullopt,
       {retryAfter("864000"), created()},
       2,
       {std::chrono::hours(1)},
       {cut, "Rate limited on attempt 1, waiting 1h0m0s before retry"},
       true,
       "",
       {}},
      {"an hour exactly",
       2,
       std::nullopt,
       {retryAfter("3600"), created()},
       2,
       {std::chrono::hours(1)},
       {"Rate limited on attempt 1, waiting 1h0m0s before retry"},
       false,
       "",
       {}},
      {"ten days after the last attempt: nobody waits",
       1,
       std::nullopt,
       {retryAfter("864000")},
       1,
       {},
       {},
       false,
       "upload failed after 1 attempts: rate limited (429), retry after 240h0m0s",
       {}},
      {"ten days, handed back",
       3,
       seconds(60),
       {retryAfter("864000")},
       1,
       {},
       {cut},
       true,
       "rate limited (429), retry after 240h0m0s",
       std::chrono::hours(1)},
      {"two minutes, handed back",
       3,
       seconds(60),
       {retryAfter("120")},
       1,
       {},
       {},
       false,
       "rate limited (429), retry after 2m0s",
       seconds(120)},
      {"short waits stay, the last is handed back",
       2,
       seconds(60),
       {retryAfter("30")},
       2,
       {seconds(30)},
       {"Rate limited on attempt 1, waiting 30s before retry"},
       false,
       "upload failed after 2 attempts: rate limited (429), retry after 30s",
       seconds(30)},
      {"other failures as before",
       2,
       seconds(60),
       {status(500, "x"), created()},
       2,
       {seconds(1)},
       {"Upload attempt 1 failed, retrying: upload failed with status 500: x"},
       false,
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Script("POST", kUpload, c.answers);
    fake.ClearRecording();
    log.Clear();
    sleeps.clear();
    // The connector is a temporary that lives to the end of this statement, so it outlasts the
    // call.
    auto r = connector(c.retryCount)
                 ->UploadFileToBucket(write("a.txt", "payload"), "in/a.txt", "b1",
                                      UploadWaits{.handBackOver = c.handBackOver});
    if (c.wantError.empty()) {
      EXPECT_TRUE(r) << r.error().text;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.wantError);
      // With waits handed back, the error keeps its rate-limit kind so that the caller can read
      // retryAfter. That holds after the last attempt too, where the text gains the "upload failed
      // after" prefix.
      EXPECT_EQ(r.error().Is(ErrorKind::kRateLimited), c.wantRetryAfter != nanoseconds::zero());
      if (c.wantRetryAfter != nanoseconds::zero()) {
        EXPECT_EQ(r.error().retryAfter, c.wantRetryAfter);
      }
    }
    EXPECT_EQ(fake.Requests("POST", kUpload).size(), c.wantAttempts);
    EXPECT_EQ(sleeps, c.wantSleeps);
    auto lines = log.Lines();
    size_t at = 0;
    for (const auto& want : c.wantLogs) {
      auto it = std::find(lines.begin() + at, lines.end(), want);
      ASSERT_NE(it, lines.end()) << want;
      at = it - lines.begin() + 1;
    }
    // Counted in every case, so a cut logged twice, or logged where none is due, fails too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), cut), c.wantCut ? 1 : 0);
  }
}

TEST_F(UploadTest, EveryAttemptGetsAFreshBoundary) {
  fake.Script("POST", kUpload, {status(500), status(500), created()});
  auto conn = connector();
  ASSERT_TRUE(conn->UploadFileToBucket(write("a", "x"), "t", "b1"));
  auto uploads = fake.Requests("POST", kUpload);
  ASSERT_EQ(uploads.size(), 3u);
  std::set<std::string> boundaries;
  for (const auto& u : uploads) boundaries.insert(boundaryOf(u));
  EXPECT_EQ(boundaries.size(), 3u);
  // boundaryOf gives an empty string for a malformed header, and a single one would still count as
  // a distinct value above.
  EXPECT_FALSE(boundaries.contains(""));
}

// The retry schedule covers only the upload request. A refused token fetch ends the call at once,
// with no wait and no upload.
TEST_F(UploadTest, AntiForgeryFailureEndsTheUploadWithoutAttempts) {
  fake.Script("GET", kIndex, {status(403, "no")});
  auto conn = connector();
  auto r = conn->UploadFileToBucket(write("a", "x"), "t", "b1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "failed to retrieve CSRF token: CSRF token request failed with status 403 (expected "
            "200 OK)");
  EXPECT_TRUE(fake.Requests("POST", kUpload).empty());
  EXPECT_TRUE(sleeps.empty());
}

// An empty token is no failure: the upload goes ahead and just leaves the header out.
TEST_F(UploadTest, EmptyAntiForgeryTokenSendsNoHeader) {
  fake.Script("GET", kIndex,
              {{.status = 200, .headers = {{"Set-Cookie", "RequestVerificationToken=; Path=/"}}}});
  auto conn = connector();
  ASSERT_TRUE(conn->UploadFileToBucket(write("a", "x"), "t", "b1"));
  auto up = fake.Requests("POST", kUpload);
  ASSERT_EQ(up.size(), 1u);
  EXPECT_FALSE(up[0].HasHeader("X-CSRF-TOKEN"));
}

// Three sign-in calls are followed: tok-a while the connector is built, tok-b at the first upload,
// and a failure at the second, which must go on with tok-b.
TEST_F(UploadTest, SignInIsRenewedOncePerUploadAndFailureOnlyWarns) {
  // The sign-in function refers to this list and to the counter, so both are declared before the
  // connector and outlive it.
  std::vector<Result<std::string>> answers = {"tok-a", "tok-b", std::unexpected(Error("offline"))};
  std::atomic<size_t> calls{0};
  auto conn = connector(3, [&]() -> Result<std::string> {
    // The index stops at the last entry, so further calls would keep failing with "offline".
    return answers[std::min<size_t>(calls++, answers.size() - 1)];
  });
  ASSERT_EQ(calls, 1u);  // during construction
  fake.Script("POST", kUpload, {status(500), created()});
  ASSERT_TRUE(conn->UploadFileToBucket(write("a", "x"), "t", "b1"));
  EXPECT_EQ(calls, 2u);
  // Both attempts carry tok-b: the retry after the 500 does not sign in again.
  for (const auto& u : fake.Requests("POST", kUpload)) {
    EXPECT_EQ(u.Header("Cookie"), ".AspNet.Identity=tok-b; RequestVerificationToken=csrf-1");
  }
  log.Clear();
  fake.ClearRecording();
  ASSERT_TRUE(conn->UploadFileToBucket(write("a", "x"), "t", "b1"));
  EXPECT_EQ(calls, 3u);
  EXPECT_TRUE(log.Has(
      "Warning: auth token refresh failed: failed to refresh OAuth2 access token: offline"));
  // The last token that worked stays in use when a renewal fails.
  EXPECT_EQ(fake.Requests("POST", kUpload).back().Header("Cookie"),
            ".AspNet.Identity=tok-b; RequestVerificationToken=csrf-1");
}

TEST_F(UploadTest, FileDeletedAfterTheStartFailsEveryAttempt) {
  std::string path = write("gone.txt", "x");
  // The sign-in renewal runs after the existence check: delete the file there.
  auto conn = connector(3, [&]() -> Result<std::string> {
    ::unlink(path.c_str());
    return std::string("tok");
  });
  // Building the connector already signed in once and so deleted the file. It is written again to
  // pass the existence check; the renewal inside the upload then removes it.
  write("gone.txt", "x");
  auto r = conn->UploadFileToBucket(path, "t", "b1");
  ASSERT_FALSE(r);
  std::string openErr = "failed to open file: open " + path + ": no such file or directory";
  EXPECT_EQ(r.error().text, "upload failed after 3 attempts: " + openErr);
  // A file that can't be opened is retried like any other failure, with the usual waits of 1 s and
  // 2 s.
  EXPECT_EQ(sleeps, (std::vector<nanoseconds>{seconds(1), seconds(2)}));
  EXPECT_TRUE(log.Has("Upload attempt 1 failed, retrying: " + openErr));
  EXPECT_TRUE(fake.Requests("POST", kUpload).empty());
}

TEST_F(UploadTest, FileThatGrowsAfterItsSizeWasTakenIsSentAsItWasThen) {
  // Files of the proc file system report size 0 and then yield bytes, like a log that is
  // written to between the size check and the read: the snapshot of 0 bytes goes out whole.
  auto conn = connector(2);
  auto r = conn->UploadFileToBucket("/proc/self/status", "t", "b1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(log.Has("Attempt 1: Uploading status (0 bytes) to bucket b1 with target path: t"));
  auto uploads = fake.Requests("POST", kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  // The content is empty although reading would yield bytes: sending them would overrun the
  // announced length.
  EXPECT_EQ(uploads[0].body, wantBody(boundaryOf(uploads[0]), "t", "status", ""));
}

TEST_F(UploadTest, FileShorterThanItsSizeFailsTheAttemptAndIsNotDelivered) {
  // Files of sysfs report 4096 bytes and hold a few: the body would come up short.
  const std::string path = "/sys/kernel/uevent_seqnum";
  struct stat st {};
  // Not every kernel or container offers this file with that size, and without it the case can't
  // be set up.
  if (::stat(path.c_str(), &st) != 0 || st.st_size != 4096) GTEST_SKIP() << "no " << path;
  auto conn = connector(2);
  auto r = conn->UploadFileToBucket(path, "t", "b1");
  ASSERT_FALSE(r);
  // How many bytes the file really holds varies, so that number is matched by a pattern.
  EXPECT_TRUE(std::regex_match(
      r.error().text,
      std::regex("upload failed after 2 attempts: failed to copy file content: file " + path +
                 " shrank while being sent: [0-9]+ of the 4096 bytes it had at open")))
      << r.error().text;
  EXPECT_TRUE(
      log.Has("Attempt 2: Uploading uevent_seqnum (4096 bytes) to bucket b1 with target "
              "path: t"));
  // The service leaves out requests whose body falls short of the announced length, so none may be
  // recorded here. The next test checks that this holds.
  EXPECT_EQ(fake.Requests("POST", kUpload).size(), 0u);
}

TEST(FakeStorageServiceTest, RejectsABodyShorterThanItsContentLength) {
  // The fake must not count an aborted upload as delivered, or tests of aborts prove nothing.
  FakeStorageService fake;
  ASSERT_TRUE(fake.Start());
  fake.Script("POST", kUpload, {created()});
  // A plain socket is used because the request must break its own promise of 100 bytes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(fake.BaseUrl().substr(17))));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req = std::string("POST ") + kUpload +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                    "Content-Length: 100\r\n\r\nonly ten b";
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return; otherwise SIGPIPE
  // could end the test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ::shutdown(fd, SHUT_WR);
  // Closing the sending side tells the service that nothing follows the 10 bytes. It notices that
  // on its own time, so the count is polled.
  EXPECT_TRUE(testing::WaitFor([&] { return fake.CutShortCount() == 1; }));
  ::close(fd);
  EXPECT_EQ(fake.RequestCount(), 0u);
}

TEST_F(UploadTest, RedirectResendsTheWholeBody) {
  // A 307 keeps the method and the body, unlike a 303, which turns the request into a GET.
  fake.Script("POST", kUpload, {status(307, "", {{"Location", "/Api/v1/Storage/b2"}})});
  fake.Script("POST", "/Api/v1/Storage/b2", {created("moved")});
  auto conn = connector();
  // Part of the body may be gone by the time the redirect arrives, so the file has to be read
  // again from its start for the second request.
  auto r = conn->UploadFileToBucket(write("a", std::string(200'000, 'r')), "t", "b1");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->CGID, "moved");
  auto moved = fake.Requests("POST", "/Api/v1/Storage/b2");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].body, wantBody(boundaryOf(moved[0]), "t", "a", std::string(200'000, 'r')));
}

TEST_F(UploadTest, UploadsShareKeptAliveConnections) {
  auto conn = connector();
  std::string path = write("a", "x");
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(conn->UploadFileToBucket(path, "t", "b1"));
  // Each upload makes two requests, the token fetch and the post, so five uploads make ten, all on
  // one connection.
  EXPECT_EQ(fake.RequestCount(), 10u);
  EXPECT_EQ(fake.ConnectionCount(), 1u);
}

TEST_F(UploadTest, ConcurrentUploadsEachSendTheirOwnFile) {
  auto conn = connector();
  constexpr int kThreads = 12;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads; ++i) {
    // Every file has its own letter and length, so mixed-up content can't go unnoticed: file 0 is
    // 1000 times a, file 11 is 11967 times l.
    paths.push_back(write(fmt::format("f{}", i), std::string(1000 + i * 997, 'a' + i)));
  }
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kThreads; ++i) {
    // i is copied because the loop goes on changing it; the rest is shared by reference and stays
    // alive until the joins below.
    threads.emplace_back([&, i] {
      if (conn->UploadFileToBucket(paths[i], fmt::format("in/f{}", i), "b1")) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads);
  auto uploads = fake.Requests("POST", kUpload);
  ASSERT_EQ(uploads.size(), size_t{kThreads});
  for (const auto& u : uploads) {
    std::smatch m;
    // Uploads arrive in no fixed order, so the number in the field name tells which file each body
    // must hold.
    ASSERT_TRUE(std::regex_search(u.body, m, std::regex("name=\"in/f([0-9]+)\"")));
    int i = std::stoi(m[1]);
    EXPECT_EQ(u.body, wantBody(boundaryOf(u), fmt::format("in/f{}", i), fmt::format("f{}", i),
                               std::string(1000 + i * 997, 'a' + i)));
  }
}

}  // namespace
}  // namespace vorn
