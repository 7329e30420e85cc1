// The client of the VornCloud storage service: the sign-in cookie, the anti-forgery token, the
// connection test, the bucket list and file uploads with retries and rate limiting. One
// connector serves the whole process; after construction any number of threads may call its
// operations at once. Operations return their errors and never log them; progress lines and
// warnings that do not stop an operation are logged where they happen.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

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

// How long a 429 answer asks to wait: empty -> 5 s; a signed decimal number of seconds (the
// nanoseconds saturate); else an HTTP date still ahead of now -> the time until it; else 5 s.
std::chrono::nanoseconds parseRetryAfter(
    std::string_view header,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vorn
