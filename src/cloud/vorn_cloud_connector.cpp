/*
 * Turns the cloud storage service's HTTP API into calls that return a value or an error, and reads
 * and checks the service's JSON answers. One cookie jar ties the requests together: a sign-in
 * token is stored there as a cookie, and the Index request leaves the anti-forgery cookie there,
 * whose value later goes out as an upload header. An upload therefore runs in a fixed order: judge
 * the file, refresh the sign-in, fetch the anti-forgery token, then try to send until a try
 * succeeds, is refused or the attempts run out. Error kinds carry the decisions between these
 * layers, above all rate limited and refused.
 */
#include "cloud/vorn_cloud_connector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <thread>

#include "cloud/device_flow_auth.h"
#include "base/duration_limits.h"
#include "base/format.h"
#include "net/http_date.h"
#include "base/json.h"
#include "base/log.h"
#include "net/multipart.h"
#include "base/paths.h"
#include "base/source_file.h"
#include "base/unique_fd.h"

namespace vorn {
namespace {

using std::chrono::nanoseconds;

// The position in this list is the case number in ParseBuckets, so reordering or inserting a name
// means changing the switch as well.
constexpr std::array<std::string_view, 3> kBucketFields = {"id", "name", "encrypted"};
// ParseUploadResponse uses the position here as an index into its array of destinations, so both
// must keep the same order.
constexpr std::array<std::string_view, 4> kUploadFields = {"detail", "cgid", "bucketId",
                                                           "targetPath"};

// A null leaves out as it was, so a null field and an absent one look the same to the caller. If a
// key comes twice the later string wins, while a later null keeps the earlier string.
Status readString(const JsonValue& v, std::string_view key, std::string& out) {
  if (v.IsNull()) return Ok();
  if (v.type != JsonValue::Type::String) {
    return WrongJsonType(fmt::format("field \"{}\"", key), "a string", v);
  }
  out = v.text;
  return Ok();
}

// Text after the JSON value is an error, but bytes that are not valid UTF-8 are replaced, so one
// badly encoded name does not make the whole answer unreadable.
Result<JsonValue> parseWhole(std::string_view body) {
  return ParseJson(body, JsonParseOptions{.allowTrailing = false, .replaceInvalidUtf8 = true});
}

constexpr const char* kUserAgent = "VornFileService/1.0";
constexpr const char* kAuthCookie = ".AspNet.Identity";
constexpr const char* kCsrfCookie = "RequestVerificationToken";

// Zero and negative settings mean the default of 30 s, not "no timeout"; 45 gives 45 s.
std::chrono::milliseconds clientTimeout(int64_t seconds) {
  if (seconds <= 0) return std::chrono::seconds(30);
  return SaturatedSeconds(seconds);
}

// A token goes into the Cookie header as the sign-in cookie's value. A control character (CR
// and LF above all) would add header lines, and ";" would start another cookie: such a token
// is never sent.
Status checkCookieSafe(std::string_view token) {
  // The bytes must be unsigned: where char is signed, a byte such as 0xC3 would be -61, pass the
  // test for below 0x20 and be reported as a control character.
  for (unsigned char c : token) {
    if (c < 0x20 || c == 0x7f || c == ';') {
      // The text starts with "it holds" because both callers put their own subject in front. It
      // quotes just the offending byte, so the token itself does not reach the log through this
      // error.
      return Fail("it holds {} ({}), which cannot go into a Cookie header",
                  c == ';' ? "a semicolon" : "a control character", Quote(std::string(1, c)));
    }
  }
  return Ok();
}

}  // namespace

// Carries the wait exactly as the service asked for it; UploadFileToBucket does the cutting, since
// it alone knows whether anyone will keep the wait.
Error RateLimitError(nanoseconds retryAfter) {
  Error e(fmt::format("rate limited (429), retry after {}", FormatDuration(retryAfter)),
          ErrorKind::kRateLimited);
  e.retryAfter = retryAfter;
  return e;
}

// One bucket of the wrong shape fails the whole list, with its index in the error, so a caller
// never gets a partial list. Unknown keys are skipped, which lets the service add fields.
Result<std::optional<std::vector<BucketInfo>>> ParseBuckets(std::string_view body) {
  auto root = parseWhole(body);
  if (!root) return std::unexpected(root.error());
  if (root->IsNull()) return std::optional<std::vector<BucketInfo>>();
  if (root->type != JsonValue::Type::Array) {
    return WrongJsonType("the bucket list", "an array of buckets", *root);
  }
  std::vector<BucketInfo> out;
  out.reserve(root->items.size());
  for (size_t i = 0; i < root->items.size(); ++i) {
    const JsonValue& item = root->items[i];
    BucketInfo b;
    // A null entry is let through and, having no members, becomes a bucket with empty id and name.
    // [null] thus gives a list of one, and the indexes in errors keep matching the service's
    // array.
    if (!item.IsNull() && item.type != JsonValue::Type::Object) {
      return WrongJsonType(fmt::format("bucket {}", i), "an object", item);
    }
    for (const auto& [key, v] : item.members) {
      Status st;
      switch (MatchField(key, kBucketFields)) {
        case 0:
          st = readString(v, "id", b.ID);
          break;
        case 1:
          st = readString(v, "name", b.Name);
          break;
        case 2:
          // The type is tested here because readString handles strings only; a null keeps the
          // default of false, as it does for the text fields.
          if (v.type == JsonValue::Type::Bool) {
            b.Encrypted = v.boolean;
          } else if (!v.IsNull()) {
            st = WrongJsonType("field \"encrypted\"", "a boolean", v);
          }
          break;
        default:
          break;
      }
      if (!st) return Wrap(st.error(), fmt::format("bucket {}", i));
    }
    out.push_back(std::move(b));
  }
  return std::optional(std::move(out));
}

// The layout is written by hand, with the strings escaped by EncodeJsonString. The text ends at
// the closing bracket, without a line feed.
std::string MarshalBucketsIndent(const std::optional<std::vector<BucketInfo>>& buckets) {
  if (!buckets) return "null";
  if (buckets->empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < buckets->size(); ++i) {
    const BucketInfo& b = (*buckets)[i];
    // Doubled braces are the format library's way of writing one literal brace. The last argument
    // is the separator: with two buckets, the first gets a comma (0 + 1 < 2) and the second none.
    out += fmt::format("  {{\n    \"id\": {},\n    \"name\": {},\n    \"encrypted\": {}\n  }}{}\n",
                       EncodeJsonString(b.ID), EncodeJsonString(b.Name),
                       b.Encrypted ? "true" : "false", i + 1 < buckets->size() ? "," : "");
  }
  out += "]";
  return out;
}

Result<UploadResponse> ParseUploadResponse(std::string_view body) {
  auto root = parseWhole(body);
  if (!root) return std::unexpected(root.error());
  UploadResponse r;
  if (root->IsNull()) return r;
  if (root->type != JsonValue::Type::Object) {
    return WrongJsonType("the upload answer", "an object", *root);
  }
  for (const auto& [key, v] : root->members) {
    int f = MatchField(key, kUploadFields);
    if (f < 0) continue;
    // Rebuilt for each member, but only pointers into r, so a value read through it lands directly
    // in the response.
    std::string* dst[] = {&r.Detail, &r.CGID, &r.BucketID, &r.TargetPath};
    if (auto st = readString(v, kUploadFields[f], *dst[f]); !st) {
      return std::unexpected(st.error());
    }
  }
  return r;
}

// Tries the header as a number first, then as a date. A number may come out negative, which
// sleep_for treats as no wait at all; a date that has passed gives the default instead.
nanoseconds parseRetryAfter(std::string_view header, std::chrono::system_clock::time_point now) {
  constexpr nanoseconds kDefault = std::chrono::seconds(5);
  if (header.empty()) return kDefault;

  std::string_view num = header;
  bool negative = false;
  if (num.starts_with('+') || num.starts_with('-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  // Only pure digits after the optional sign count as a number, so "1.5" or "+-3" goes on to the
  // date parser, which gets the whole header with its sign.
  if (!num.empty() && num.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t mag = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), mag);
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // The negative range reaches one further than the positive: 9223372036854775808 fits only with
    // a minus sign.
    if (ec == std::errc() && mag <= kMax + (negative ? 1 : 0)) {
      // Negating while still unsigned avoids signed overflow at the lowest value. For "-5", 0 - 5
      // wraps to 2^64 - 5, which converts to -5.
      long long secs = negative ? static_cast<long long>(0 - mag) : static_cast<long long>(mag);
      return SaturatedSeconds(secs);
    }
    // More digits than 64 bits hold: still a number of seconds, just a very large one.
    if (ec == std::errc::result_out_of_range || ec == std::errc()) {
      return negative ? -nanoseconds(kLongestDuration) : nanoseconds(kLongestDuration);
    }
  }

  auto date = ParseHttpDate(header);
  if (!date) return kDefault;
  // Work in whole seconds first so that a date centuries ahead cannot overflow nanoseconds.
  auto nowSecs = std::chrono::floor<std::chrono::seconds>(now);
  long long aheadSecs = (*date - nowSecs).count();
  if (aheadSecs <= 0) return kDefault;
  if (aheadSecs >= kLongestDuration.count()) return kLongestDuration;
  // Puts back the fraction that floor removed. At 12:00:00.4 a date of 12:00:02 is 2 s ahead of
  // the floored time, and 2 s - 0.4 s leaves the true wait of 1.6 s.
  nanoseconds ahead = std::chrono::seconds(aheadSecs) - (now - nowSecs);
  if (ahead <= nanoseconds::zero()) return kDefault;
  return ahead;
}

VornCloudConnector::VornCloudConnector(VornCloudConfig cfg, std::chrono::milliseconds timeout,
                                       VornCloudConnectorOptions o)
    : config(std::move(cfg)),
      jar(std::make_unique<CookieJar>()),
      httpClient([&] {
        HttpClientOptions httpOpts;
        httpOpts.timeout = timeout;
        httpOpts.jar = jar.get();
        return httpOpts;
      }()),
      opts(std::move(o)) {
  // The mapped folders are the watched ones: a file's link may lead only into them.
  std::vector<std::string> folders;
  // Reads the member, not the parameter cfg, which has been moved from by now.
  for (const auto& m : config.BucketMappings) folders.push_back(m.Folder);
  // Without mappings the pointer stays null, and null is what InspectSource and OpenSource are
  // then given as the scope.
  if (!folders.empty()) sources = std::make_shared<const SourceScope>(std::move(folders));
  // From here on opts.sleep is callable, so the retry loop calls it without a test.
  if (!opts.sleep) opts.sleep = [](nanoseconds d) { std::this_thread::sleep_for(d); };
}

std::shared_ptr<VornCloudConnector> NewVornCloudConnector(const VornCloudConfig& config,
                                                          VornCloudConnectorOptions opts) {
  // Works on a copy so that the retry count can be corrected. The correction guarantees at least
  // one pass of the upload loop; without it a count of 0 would fail every upload without trying.
  VornCloudConfig cfg = config;
  if (cfg.RetryCount <= 0) cfg.RetryCount = 3;
  auto c = std::make_shared<VornCloudConnector>(std::move(cfg), clientTimeout(config.Timeout),
                                                std::move(opts));
  // Plain http works, but whoever sees the traffic can take the token: said once, before
  // anything is sent. Loopback is exempt, since nothing of it leaves the machine.
  if (SendsInTheClear(config.BaseURL)) {
    Logf(
        "Warning: vornCloud.baseUrl {} is plain http: the sign-in cookie and the uploaded files "
        "cross the network unencrypted; use https",
        config.BaseURL);
  }
  if (config.OAuth2 && SendsInTheClear(config.OAuth2->IssuerURL)) {
    Logf(
        "Warning: vornCloud.oauth2.issuerUrl {} is plain http: the sign-in and its tokens cross "
        "the network unencrypted; use https",
        config.OAuth2->IssuerURL);
  }
  if (c->config.OAuth2) {
    auto factory = c->opts.newDeviceFlowAuth;
    if (!factory) {
      factory = [](const OAuth2DeviceFlowConfig& oc) -> Result<AccessTokenSource> {
        auto auth = NewDeviceFlowAuth(oc);
        if (!auth) return std::unexpected(auth.error());
        return AccessTokenSource([a = *auth] { return a->GetAccessToken(); });
      };
    }
    Result<AccessTokenSource> auth = factory(*c->config.OAuth2);
    if (!auth) {
      Logf("Warning: OAuth2 device flow initialization failed: {}", auth.error());
      LogLine("Falling back to static AuthToken if available");
    } else {
      // Must be set before the refresh below, which returns Ok without doing anything while there
      // is no token source.
      c->deviceFlowAuth = std::move(*auth);
      // A failed first refresh keeps the token source, so later operations ask it again. The
      // static token is not used in that case.
      if (Status st = c->refreshAuthToken(); !st) {
        Logf("Warning: failed to set initial auth cookie from OAuth2: {}", st.error());
      }
    }
  }
  // The static token serves only when no device flow was set up. Both use the same cookie name, so
  // one connector signs in one way.
  if (!c->deviceFlowAuth && !c->config.AuthToken.empty()) c->setAuthCookie();
  return c;
}

std::string VornCloudConnector::base() const {
  std::string b = config.BaseURL;
  while (b.ends_with('/')) b.pop_back();
  return b;
}

// Returns a copy made under the lock, since another thread's upload may replace the token at any
// moment.
std::string VornCloudConnector::CSRFToken() {
  MutexLock lock(csrfMu);
  return csrfToken;
}

// The URL is checked first so that a bad base URL comes back as an error. The path "/" makes the
// cookie go with every API path, and hostOnly keeps it from subdomains of the service's host.
Status VornCloudConnector::storeAuthCookie(const std::string& token) {
  if (Status st = CheckUrl(config.BaseURL); !st) return st;
  Cookie c;
  c.name = kAuthCookie;
  c.value = token;
  c.path = "/";
  c.hostOnly = true;
  jar->SetCookie(config.BaseURL, std::move(c));
  return Ok();
}

void VornCloudConnector::setAuthCookie() {
  if (Status st = checkCookieSafe(config.AuthToken); !st) {
    Logf("Warning: the static authToken is not used: {}; requests go without a sign-in cookie",
         st.error());
    return;
  }
  if (Status st = storeAuthCookie(config.AuthToken); !st) {
    Logf("Warning: failed to parse base URL for auth cookie: {}", st.error());
  }
}

// Without a token source this succeeds and leaves the jar alone, so a static cookie stays in use.
// On failure the earlier cookie also stays, which is why some callers can go on after a mere
// warning.
Status VornCloudConnector::refreshAuthToken() {
  if (!deviceFlowAuth) return Ok();
  Result<std::string> token = deviceFlowAuth();
  if (!token) return Wrap(token.error(), "failed to refresh OAuth2 access token");
  if (Status st = checkCookieSafe(*token); !st) {
    return Fail("the access token from the identity provider is not sent: {}", st.error());
  }
  if (Status st = storeAuthCookie(*token); !st) {
    return Wrap(st.error(), "failed to parse base URL for auth cookie");
  }
  return Ok();
}

// The token is not in the answer's body: the client shares its jar with this class, so after the
// request the cookie is looked up there. The result is kept in csrfToken for the uploads that
// follow.
Status VornCloudConnector::FetchCSRFToken() {
  HttpRequest req;
  req.url = base() + "/Api/v1/Storage/Index";
  if (Status st = CheckUrl(req.url); !st) {
    return Wrap(st.error(), "failed to create CSRF token request");
  }
  req.headers = {{"User-Agent", kUserAgent}};
  req.discardBody = true;
  auto resp = httpClient.Do(req);
  if (!resp) return Wrap(resp.error(), "failed to fetch CSRF token");
  if (resp->status != 200) {
    return Fail("CSRF token request failed with status {} (expected 200 OK)", resp->status);
  }
  if (Status st = CheckUrl(config.BaseURL); !st) {
    return Wrap(st.error(), "failed to parse base URL");
  }
  for (const Cookie& c : jar->Cookies(config.BaseURL)) {
    if (c.name != kCsrfCookie) continue;
    {
      // The lock covers only the assignment, not the request, so a slow server does not block
      // threads that read the token.
      MutexLock lock(csrfMu);
      csrfToken = c.value;
    }
    LogLine("Successfully retrieved CSRF token from Storage Index");
    return Ok();
  }
  return Fail("RequestVerificationToken cookie not found in Index response");
}

// A failed refresh is only a warning here, because the answer to the request itself decides the
// result. FetchBuckets, in contrast, stops at that point.
Status VornCloudConnector::TestConnection() {
  if (Status st = refreshAuthToken(); !st) {
    Logf("Warning: auth token refresh failed before connection test: {}", st.error());
  }
  HttpRequest req;
  req.url = base() + "/Api/v1/Storage/Index";
  if (Status st = CheckUrl(req.url); !st) {
    return Wrap(st.error(), "failed to create test request");
  }
  req.headers = {{"User-Agent", kUserAgent}};
  req.discardBody = true;
  auto resp = httpClient.Do(req);
  if (!resp) return Wrap(resp.error(), "failed to connect to VornCore");
  Logf("{}", resp->status);
  if (resp->status == 200) {
    Logf("Connection test to VornCore: Status {} OK", resp->status);
    return Ok();
  }
  return Fail("connection test failed with status {} (expected 200 OK)", resp->status);
}

Result<std::optional<std::vector<BucketInfo>>> VornCloudConnector::FetchBuckets() {
  if (Status st = refreshAuthToken(); !st) {
    return Wrap(st.error(), "auth token refresh failed");
  }
  HttpRequest req;
  req.url = base() + "/Api/v1/Storage/Buckets";
  if (Status st = CheckUrl(req.url); !st) {
    return Wrap(st.error(), "failed to create buckets request");
  }
  req.headers = {{"User-Agent", kUserAgent}};
  req.keepHeadOnBodyError = true;
  req.successStatus = 200;
  auto resp = httpClient.Do(req);
  if (!resp) return Wrap(resp.error(), "failed to fetch buckets");
  // The status is judged before bodyError, so an error page that broke off midway is still
  // reported with its status and whatever text arrived.
  if (resp->status != 200) {
    // The text is whatever arrived before a read failure or the cap of an error page.
    return Fail("buckets request failed with status {}: {}", resp->status, BodyExcerpt(*resp));
  }
  if (resp->bodyError) {
    return Wrap(*resp->bodyError, "failed to read buckets response");
  }
  auto buckets = ParseBuckets(resp->body);
  if (!buckets) {
    return Wrap(buckets.error(), "failed to parse buckets response");
  }
  // A missing list is logged as 0 buckets, but the caller still receives it as no list, distinct
  // from an empty one.
  Logf("Fetched {} bucket(s) from VornCloud", *buckets ? (*buckets)->size() : 0);
  return buckets;
}

bool SendableUploadName(std::string_view name) {
  return name.find_first_of("\r\n") == std::string_view::npos;
}

// Checks that need no network come first, so a bad argument or a missing file costs no request.
// One sign-in refresh and one anti-forgery token then serve all attempts of this call.
Result<UploadResponse> VornCloudConnector::UploadFileToBucket(const std::string& filePath,
                                                              const std::string& targetPath,
                                                              const std::string& bucketID,
                                                              UploadWaits waits) {
  if (filePath.empty()) return Fail("file path cannot be empty");
  if (targetPath.empty()) return Fail("target path cannot be empty");
  if (bucketID.empty()) return Fail("bucket ID cannot be empty");
  if (!SendableUploadName(targetPath)) {
    return Fail("target path cannot hold a carriage return or line feed");
  }
  // Only the last path component is tested, because only that is sent as the file name; a line
  // feed in a local folder's name does no harm here.
  if (!SendableUploadName(BaseName(filePath))) {
    return Fail("file name cannot hold a carriage return or line feed");
  }
  auto source = InspectSource(filePath, sources.get());
  // Other inspection errors are passed over here: the attempt opens the file itself and reports
  // them, with the usual retries.
  if (!source && source.error().Is(ErrorKind::kNotExist)) {
    return Fail("file does not exist: {}", filePath);
  }
  // A link that leads out of the watched folders is never sent: not an attempt that failed.
  if (source && source->kind == SourceFile::Kind::kRefused) {
    return std::unexpected(Error(source->reason, ErrorKind::kRefused));
  }
  Logf("Starting upload of file: {} to bucket: {} (path: {})", filePath, bucketID, targetPath);
  if (Status s = refreshAuthToken(); !s) Logf("Warning: auth token refresh failed: {}", s.error());
  if (Status s = FetchCSRFToken(); !s) {
    return Wrap(s.error(), "failed to retrieve CSRF token");
  }
  Error last;
  // Each pass opens the file anew, so a retry sends its present content and size. With a count of
  // 3 and plain failures, the waits are 1 s after the first try and 2 s after the second.
  for (int64_t attempt = 1; attempt <= config.RetryCount; ++attempt) {
    auto resp = attemptUploadToBucket(filePath, targetPath, bucketID, attempt);
    if (resp) {
      Logf("Successfully uploaded file: {} to bucket {} (attempt {})", filePath, bucketID, attempt);
      return resp;
    }
    last = resp.error();
    // The attempt judges the file again, as it may have become a refused link since the check
    // above. Returning resp unchanged keeps the refused kind, which the final Fail would lose.
    if (last.Is(ErrorKind::kRefused)) return resp;
    const bool lastAttempt = attempt == config.RetryCount;
    if (last.Is(ErrorKind::kRateLimited)) {
      // With handBackOver at 10 s and 3 attempts, a Retry-After of 60 s is handed back on the
      // first attempt, while one of 5 s is slept after attempts 1 and 2 and handed back on attempt
      // 3. The comparison uses the wait before it is cut.
      const bool handBack =
          waits.handBackOver && (lastAttempt || last.retryAfter > *waits.handBackOver);
      nanoseconds wait = last.retryAfter;
      // Only a wait that someone keeps is cut, and said to be.
      if ((handBack || !lastAttempt) && wait > kLongestRetryAfter) {
        Logf("Rate limited on attempt {}: a Retry-After of {} is cut to the longest wait, {}",
             attempt, FormatDuration(wait), FormatDuration(kLongestRetryAfter));
        wait = kLongestRetryAfter;
      }
      if (handBack) {
        // The caller waits without holding this thread, and tries the whole upload again.
        Error e =
            lastAttempt
                ? Error(fmt::format("upload failed after {} attempts: {}", config.RetryCount, last))
                : last;
        // Set again because the error built from text for the last attempt has the plain kind and
        // no wait, and callers branch on the kind.
        e.kind = ErrorKind::kRateLimited;
        e.retryAfter = wait;
        return std::unexpected(std::move(e));
      }
      // The sleep below reads the wait from last, so the cut value has to be stored back.
      last.retryAfter = wait;
    }
    // Leaves before the sleep: after the last try there is nothing left to wait for.
    if (lastAttempt) break;
    if (last.Is(ErrorKind::kRateLimited)) {
      Logf("Rate limited on attempt {}, waiting {} before retry", attempt,
           FormatDuration(last.retryAfter));
      opts.sleep(last.retryAfter);
    } else {
      Logf("Upload attempt {} failed, retrying: {}", attempt, last);
      opts.sleep(SecondsToDuration(attempt));
    }
  }
  // The final error is no longer a request to wait: plain kind.
  return Fail("upload failed after {} attempts: {}", config.RetryCount, last);
}

Result<UploadResponse> VornCloudConnector::attemptUploadToBucket(const std::string& filePath,
                                                                 const std::string& targetPath,
                                                                 const std::string& bucketID,
                                                                 int64_t attempt) {
  // Opened as the watched folders allow (a link is followed only into them); what is sent is
  // the file that was judged.
  auto source = OpenSource(filePath, sources.get());
  if (!source) {
    const Error& e = source.error();
    // When the system's error number is known, the error is rebuilt from it, so the text names the
    // operation and the path as given by the caller.
    return Wrap(e.sysErrno != 0 ? SysError("open", filePath, e.sysErrno) : e,
                "failed to open file");
  }
  if (source->kind == SourceFile::Kind::kRefused) {
    return std::unexpected(Error(source->reason, ErrorKind::kRefused));
  }
  if (source->kind != SourceFile::Kind::kRegular) {
    return Fail("failed to open file: {} is not a regular file", filePath);
  }
  // Holds the descriptor while the boundary is made, so the early return below closes it.
  // Ownership then passes to the multipart body.
  UniqueFd closer(source->fd.Release());
  const struct stat st = source->st;
  auto boundary = NewMultipartBoundary();
  if (!boundary) return Wrap(boundary.error(), "failed to create form file");
  const std::string fileName(BaseName(filePath));
  // The length is fixed by the size taken when the file was opened, because it is announced before
  // the content is read. Shared ownership keeps the body alive for the callbacks below and for the
  // StreamError test after the request.
  auto body = std::make_shared<MultipartFileBody>(closer.Release(), filePath,
                                                  static_cast<uint64_t>(st.st_size), *boundary,
                                                  targetPath, fileName);
  HttpRequest req;
  req.method = "POST";
  req.url = base() + "/Api/v1/Storage/" + bucketID;
  if (Status s = CheckUrl(req.url); !s) {
    return Wrap(s.error(), "failed to create request");
  }
  req.headers = {{"Content-Type", body->ContentType()}, {"User-Agent", kUserAgent}};
  // An empty token sends no header at all. The value is the most recently fetched one, possibly by
  // another thread's upload, since the connector keeps a single token.
  if (std::string token = CSRFToken(); !token.empty()) {
    req.headers.push_back({"X-CSRF-TOKEN", std::move(token)});
  }
  req.bodyStream = HttpBody{
      .length = body->Length(),
      .read = [body](char* buf, size_t max) { return body->Read(buf, max); },
      .rewind = [body] { return body->Rewind(); },
  };
  // Makes a failure while reading the answer arrive as bodyError on a response, so that it can be
  // told apart from a request that got no answer.
  req.keepHeadOnBodyError = true;
  req.successStatus = 201;
  Logf("Attempt {}: Uploading {} ({} bytes) to bucket {} with target path: {}", attempt, fileName,
       body->FileSize(), bucketID, targetPath);
  auto resp = httpClient.Do(req);
  if (!resp) {
    // The file, not the connection, stopped the body: say so.
    if (const auto& streamErr = body->StreamError()) {
      return Wrap(*streamErr, "failed to copy file content");
    }
    return Wrap(resp.error(), "failed to send request");
  }
  // An answer cut short came from a server that may already have stored the file.
  if (resp->bodyError) {
    return Wrap(*resp->bodyError, "failed to read response");
  }
  // This is the only status that gets the rate-limited kind. All others but 201 end in the plain
  // error below, which the caller retries after its own short wait.
  if (resp->status == 429)
    return std::unexpected(RateLimitError(parseRetryAfter(resp->Header("Retry-After"))));
  // Only 201 counts as stored; another success status such as 200 is treated as a failure.
  if (resp->status == 201) {
    auto parsed = ParseUploadResponse(resp->body);
    if (!parsed) return Wrap(parsed.error(), "failed to parse response JSON");
    return parsed;
  }
  return Fail("upload failed with status {}: {}", resp->status, BodyExcerpt(*resp));
}

}  // namespace vorn
