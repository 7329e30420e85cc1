// The HTTP client of the VornCloud storage service: the sign-in cookie, the anti-forgery token, the
// connection test, the bucket list and file uploads with retries and rate limiting. One
// connector serves the whole process; after construction any number of threads may call its
// operations at once. Operations return their errors and never log them; progress lines and
// warnings that do not stop an operation are logged where they happen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/source_file.h"
#include "config/config.h"
#include "net/cookie_jar.h"
#include "net/http.h"

namespace vorn {

// One bucket as the service lists it.
struct BucketInfo {
  std::string ID;          // "id"
  std::string Name;        // "name"
  bool Encrypted = false;  // "encrypted"
};

// The JSON body of a successful (201) upload.
struct UploadResponse {
  std::string Detail;      // "detail"
  std::string CGID;        // "cgid"
  std::string BucketID;    // "bucketId"
  std::string TargetPath;  // "targetPath"
};

// The error of an upload attempt answered with 429: kind kRateLimited, retryAfter set, and the
// text "rate limited (429), retry after <duration>". Callers branch on the kind only.
Error RateLimitError(std::chrono::nanoseconds retryAfter);

// The service's bucket list: one JSON array of objects (keys matched exactly, else ignoring
// case), or the literal null, which gives no list.
Result<std::optional<std::vector<BucketInfo>>> ParseBuckets(std::string_view body);

// The bucket list as the fetch-buckets command prints it: two spaces per level, the keys
// "id", "name", "encrypted" in that order, "[]" for an empty list and "null" for no list.
std::string MarshalBucketsIndent(const std::optional<std::vector<BucketInfo>>& buckets);

// The body of a 201 answer: one JSON object, or null for a response with every field empty.
Result<UploadResponse> ParseUploadResponse(std::string_view body);

// How long a 429 answer asks to wait: empty -> 5 s; a signed decimal number of seconds, of any
// length; else an HTTP date still ahead of now -> the time until it; else 5 s. Waits saturate at
// plus or minus kLongestDuration.
std::chrono::nanoseconds parseRetryAfter(
    std::string_view header,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The longest wait a 429 answer gets: a longer Retry-After is cut to this (and the cut logged),
// so that no answer can hold an upload for days.
inline constexpr std::chrono::nanoseconds kLongestRetryAfter = std::chrono::hours(1);

// Whether a name can go into the upload's part header as it is: not when it holds a carriage
// return or line feed. Such a byte would have to be encoded, and the encoded name could then be
// the very name of another file ("a\nb" and "a%0Ab"); every other byte is sent as it is.
bool SendableUploadName(std::string_view name);

// How an upload treats the waits that 429 answers ask for.
struct UploadWaits {
  // Empty: every wait (cut to kLongestRetryAfter) is slept in the calling thread between
  // attempts, and the final error is of the plain kind. Set: a 429 whose wait is longer than
  // this, or that answers the last attempt, ends the upload at once with an error of kind
  // kRateLimited whose retryAfter is that wait (cut to kLongestRetryAfter), for the caller to
  // schedule its next try.
  std::optional<std::chrono::nanoseconds> handBackOver;
};

// What the connector needs of the device-flow sign-in: the current access token (renewed over
// the network when it has expired). Must be safe for concurrent callers.
using AccessTokenSource = std::function<Result<std::string>()>;

struct VornCloudConnectorOptions {
  // Sets up the device-flow sign-in from the "oauth2" subsection; empty: NewDeviceFlowAuth.
  std::function<Result<AccessTokenSource>(const OAuth2DeviceFlowConfig&)> newDeviceFlowAuth;
  // How an upload waits between attempts; empty: the calling thread sleeps.
  std::function<void(std::chrono::nanoseconds)> sleep;
};

class VornCloudConnector {
 public:
  // Built by NewVornCloudConnector only.
  VornCloudConnector(VornCloudConfig cfg, std::chrono::milliseconds timeout,
                     VornCloudConnectorOptions opts);
  VornCloudConnector(const VornCloudConnector&) = delete;
  VornCloudConnector& operator=(const VornCloudConnector&) = delete;

  Status TestConnection();
  // No list (the service's null) or the buckets in the service's order.
  Result<std::optional<std::vector<BucketInfo>>> FetchBuckets();
  Status FetchCSRFToken();
  std::string GetBucketID() const { return config.BucketID; }
  // A file that is a link leading out of the mapped folders is not sent: ErrorKind::kRefused,
  // the reason as the text, without an attempt or a retry.
  Result<UploadResponse> UploadFileToBucket(const std::string& filePath,
                                            const std::string& targetPath,
                                            const std::string& bucketID, UploadWaits waits = {});

  // What the connector was built with, and what its sign-in left behind.
  const VornCloudConfig& Config() const { return config; }
  std::chrono::milliseconds Timeout() const { return httpClient.Options().timeout; }
  bool HasDeviceFlowAuth() const { return static_cast<bool>(deviceFlowAuth); }
  std::string CSRFToken();
  CookieJar& Jar() { return *jar; }

 private:
  friend std::shared_ptr<VornCloudConnector> NewVornCloudConnector(const VornCloudConfig&,
                                                                   VornCloudConnectorOptions);
  // Puts the current device-flow token (or none) into the sign-in cookie; once per request.
  Status refreshAuthToken();
  // Puts the configured static token into the sign-in cookie; at construction.
  void setAuthCookie();
  // One try of an upload; UploadFileToBucket retries around it.
  Result<UploadResponse> attemptUploadToBucket(const std::string& filePath,
                                               const std::string& targetPath,
                                               const std::string& bucketID, int64_t attempt);
  Status storeAuthCookie(const std::string& token);
  std::string base() const;

  VornCloudConfig config;
  std::unique_ptr<CookieJar> jar;  // before httpClient, which points at it
  HttpClient httpClient;
  Mutex csrfMu;
  std::string csrfToken GUARDED_BY(csrfMu);
  AccessTokenSource deviceFlowAuth;  // empty: no device-flow sign-in
  VornCloudConnectorOptions opts;
  // The mapped folders, into which alone a file's link is followed; null without mappings.
  std::shared_ptr<const SourceScope> sources;
};

// Builds the connector for the process. Never fails: problems of the sign-in are logged and a
// usable connector is returned. May run the interactive device flow and wait for the user.
std::shared_ptr<VornCloudConnector> NewVornCloudConnector(const VornCloudConfig& config,
                                                          VornCloudConnectorOptions opts = {});

}  // namespace vorn
