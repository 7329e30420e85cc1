// Durations from configuration or a peer, each taken to its extreme, reach the clock saturated
// instead of wrapping around into the past.
#include "base/duration_limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "cloud/vorn_cloud_connector.h"
#include "fake_identity_provider.h"
#include "fake_storage_service.h"
#include "log_capture.h"
#include "net/oauth2.h"

// Designated initializers below leave the other fields at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorn {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeIdentityProvider;
using testing::FakeStorageService;

constexpr nanoseconds kLongest = kLongestDuration;

TEST(SaturatedSeconds, ClampsBothWays) {
  EXPECT_EQ(SaturatedSeconds(30), seconds(30));
  EXPECT_EQ(SaturatedSeconds(-30), seconds(-30));
  EXPECT_EQ(SaturatedSeconds(std::numeric_limits<int64_t>::max()), kLongestDuration);
  EXPECT_EQ(SaturatedSeconds(std::numeric_limits<int64_t>::min()), -kLongestDuration);
  EXPECT_EQ(Saturated(std::chrono::milliseconds::max()),
            std::chrono::milliseconds(kLongestDuration));
}

// Each source of a duration, given a value far beyond the clock's range; `observe` runs the
// real code path and returns what reached the clock (a wait, a time limit, a lifetime).
class HugeDurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(storage.Start());
    storage.Script("GET", "/Api/v1/Storage/Buckets", {{.body = "[]"}});
    storage.Script("GET", "/Api/v1/Storage/Index",
                   {{.headers = {{"Set-Cookie", "RequestVerificationToken=c; Path=/"}}}});
  }

  std::shared_ptr<VornCloudConnector> connector(int64_t timeoutSeconds) {
    VornCloudConfig cfg;
    cfg.BaseURL = storage.BaseUrl();
    cfg.Timeout = timeoutSeconds;
    cfg.RetryCount = 2;
    VornCloudConnectorOptions opts;
    opts.sleep = [this](nanoseconds d) { record(d); };
    return NewVornCloudConnector(cfg, opts);
  }
  OAuth2Config oauth() {
    OAuth2Config cfg;
    cfg.ClientID = "vorn-cli";
    cfg.Endpoint.TokenURL = idp.TokenUrl();
    cfg.sleep = [this](nanoseconds d) { record(d); };
    return cfg;
  }
  void record(nanoseconds d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
  }
  nanoseconds lastWait() {
    std::lock_guard lock(mu);
    return waits.empty() ? nanoseconds::min() : waits.back();
  }

  FakeStorageService storage;
  FakeIdentityProvider idp;
  testing::LogCapture log;
  std::mutex mu;
  std::vector<nanoseconds> waits;
};

TEST_F(HugeDurationTest, EverySourceSaturatesBeforeTheClock) {
  struct Case {
    const char* source;
    std::function<nanoseconds()> observe;
    nanoseconds want;
  } cases[] = {
      {"\"timeout\" 9.3e9 s: the request still runs",
       [&] {
         auto conn = connector(9'300'000'000);
         auto buckets = conn->FetchBuckets();
         EXPECT_TRUE(buckets) << buckets.error().text;
         return nanoseconds(conn->Timeout());
       },
       kLongest},
      {"Retry-After of 20 digits",
       [&] {
         storage.Script("POST", "/Api/v1/Storage/b1",
                        {{.status = 429, .headers = {{"Retry-After", "99999999999999999999"}}},
                         {.status = 201, .body = "{}"}});
         auto conn = connector(0);
         EXPECT_TRUE(conn->UploadFileToBucket("/proc/self/status", "t", "b1"));
         return lastWait();
       },
       // Read as the longest duration, and cut on top of that to the longest wait of an upload.
       kLongestRetryAfter},
      {"expires_in beyond 64 bits",
       [&] {
         HttpResponse resp;
         resp.status = 200;
         resp.headers = {{"Content-Type", "application/json"}};
         resp.body = R"({"access_token": "at", "expires_in": 99999999999999999999})";
         auto before = std::chrono::system_clock::now();
         auto tok = ReadTokenAnswer(resp, nullptr);
         EXPECT_TRUE(tok && TokenValid(*tok));
         if (!tok) return nanoseconds::min();
         // The answer was read within a second of `before`.
         return nanoseconds(std::chrono::floor<seconds>(tok->Expiry.ToSystem() - before));
       },
       kLongest},
      {"interval of 2^63-1 s",
       [&] {
         DeviceAuthResponse da{.DeviceCode = "dc-secret-1",
                               .Interval = std::numeric_limits<int64_t>::max()};
         EXPECT_TRUE(DeviceAccessToken(oauth(), da));
         return lastWait();
       },
       kLongest},
      {"slow_down on an interval at the limit",
       [&] {
         idp.ScriptPolls({"slow_down", "ok"});
         DeviceAuthResponse da{.DeviceCode = "dc-secret-1",
                               .Interval = kLongestDuration.count() - 1};
         EXPECT_TRUE(DeviceAccessToken(oauth(), da));
         return lastWait();
       },
       kLongest},
  };
  for (const auto& c : cases) {
    waits.clear();
    EXPECT_EQ(c.observe().count(), c.want.count()) << c.source;
  }
}

}  // namespace
}  // namespace vorn
