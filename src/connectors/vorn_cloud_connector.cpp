/*
 * Turns the storage service's answers into values: bucket lists, upload bodies and the wait that a
 * 429 asks for. It also prints a bucket list back as JSON. Both body parsers parse the whole text,
 * accept null, refuse any other unexpected type, and then match each key against a table whose
 * index selects the field to fill. The functions share no mutable state, and the parsers hand
 * their errors back to the caller.
 */
#include "connectors/vorn_cloud_connector.h"

#include <array>
#include <charconv>
#include <limits>

#include "platform/format.h"
#include "platform/http_date.h"
#include "platform/json.h"

namespace vorn {
namespace {

using std::chrono::nanoseconds;

// The positions are the case numbers of the switch in ParseBuckets, so the two must change
// together.
constexpr std::array<std::string_view, 3> kBucketFields = {"id", "name", "encrypted"};
// Same order as the dst array in ParseUploadResponse, which is indexed with the position found
// here.
constexpr std::array<std::string_view, 4> kUploadFields = {"detail", "cgid", "bucketId",
                                                           "targetPath"};

Status readString(const JsonValue& v, std::string_view key, std::string& out) {
  // A null leaves out as it was, so the field ends up the same as if the key were absent.
  if (v.IsNull()) return Ok();
  if (v.type != JsonValue::Type::String) {
    return Fail("field \"{}\" must be a string, found {}", key, v.Describe());
  }
  out = v.text;
  return Ok();
}

Result<JsonValue> parseWhole(std::string_view body) {
  return ParseJson(body, JsonParseOptions{.allowTrailing = false});
}

}  // namespace

Error RateLimitError(nanoseconds retryAfter) {
  Error e(fmt::format("rate limited (429), retry after {}", FormatDuration(retryAfter)),
          ErrorKind::kRateLimited);
  e.retryAfter = retryAfter;
  return e;
}

Result<std::optional<std::vector<BucketInfo>>> ParseBuckets(std::string_view body) {
  auto root = parseWhole(body);
  if (!root) return std::unexpected(root.error());
  // No list is kept apart from an empty one: MarshalBucketsIndent prints the first as null and the
  // second as [].
  if (root->IsNull()) return std::optional<std::vector<BucketInfo>>();
  if (root->type != JsonValue::Type::Array) {
    return Fail("expected an array of buckets, found {}", root->Describe());
  }
  std::vector<BucketInfo> out;
  out.reserve(root->items.size());
  for (size_t i = 0; i < root->items.size(); ++i) {
    const JsonValue& item = root->items[i];
    BucketInfo b;
    if (!item.IsNull() && item.type != JsonValue::Type::Object) {
      return Fail("bucket {}: expected an object, found {}", i, item.Describe());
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
          if (v.type == JsonValue::Type::Bool) {
            b.Encrypted = v.boolean;
          } else if (!v.IsNull()) {
            st = Fail("field \"encrypted\" must be a boolean, found {}", v.Describe());
          }
          break;
        default:
          break;
      }
      // The position counts from zero, so a bad name in the third bucket is reported as "bucket 2:
      // field "name" must be a string, ...".
      if (!st) return Wrap(st.error(), "bucket {}: {}", i, st.error());
    }
    out.push_back(std::move(b));
  }
  return std::optional(std::move(out));
}

std::string MarshalBucketsIndent(const std::optional<std::vector<BucketInfo>>& buckets) {
  if (!buckets) return "null";
  if (buckets->empty()) return "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < buckets->size(); ++i) {
    const BucketInfo& b = (*buckets)[i];
    // Doubled braces are how fmt writes a literal brace. The comma depends on a following item: of
    // two buckets, the first has 1 < 2 and gets one, the second has 2 < 2 and does not.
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
    return Fail("expected an object, found {}", root->Describe());
  }
  for (const auto& [key, v] : root->members) {
    int f = MatchField(key, kUploadFields);
    if (f < 0) continue;
    std::string* dst[] = {&r.Detail, &r.CGID, &r.BucketID, &r.TargetPath};
    if (auto st = readString(v, kUploadFields[f], *dst[f]); !st) {
      return std::unexpected(st.error());
    }
  }
  return r;
}

nanoseconds parseRetryAfter(std::string_view header, std::chrono::system_clock::time_point now) {
  constexpr nanoseconds kDefault = std::chrono::seconds(5);
  if (header.empty()) return kDefault;

  std::string_view num = header;
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus sign, and no minus for an
  // unsigned type.
  if (num.starts_with('+') || num.starts_with('-')) {
    negative = num[0] == '-';
    num.remove_prefix(1);
  }
  if (!num.empty() && num.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t mag = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), mag);
    constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
    // A negative number may be one larger in magnitude, since the int64_t minimum is one further
    // from zero than the maximum. Negating in unsigned arithmetic avoids signed overflow there; a
    // magnitude of 5 becomes -5. Digits beyond the range fall through to the date parser.
    if (ec == std::errc() && mag <= kMax + (negative ? 1 : 0)) {
      long long secs = negative ? static_cast<long long>(0 - mag) : static_cast<long long>(mag);
      return SecondsToDuration(secs);
    }
  }

  auto date = ParseHttpDate(header);
  if (!date) return kDefault;
  // Work in whole seconds first so that a date centuries ahead cannot overflow nanoseconds.
  auto nowSecs = std::chrono::floor<std::chrono::seconds>(now);
  long long aheadSecs = (*date - nowSecs).count();
  // The division gives 9223372036, so the limit is 9223372035 seconds, about 292 years, and the
  // conversion to nanoseconds below stays in range.
  constexpr long long kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (aheadSecs <= 0) return kDefault;
  if (aheadSecs > kMaxSecs) return nanoseconds::max();
  // Takes off the part of the current second already gone: with now at 10.4 s and the date at 12
  // s, aheadSecs is 2 and the wait is 1.6 s.
  nanoseconds ahead = std::chrono::seconds(aheadSecs) - (now - nowSecs);
  if (ahead <= nanoseconds::zero()) return kDefault;
  return ahead;
}

}  // namespace vorn
