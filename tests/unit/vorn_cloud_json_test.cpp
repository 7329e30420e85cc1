// The storage client's JSON forms and the Retry-After reader.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cloud/vorn_cloud_connector.h"
#include "base/duration_limits.h"
#include "net/oauth2.h"

namespace vorn {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The result has two layers: the outer one says whether parsing worked, the inner optional tells a
// JSON null from a list. Fields left out or set to null keep their defaults, a null element still
// yields a bucket, and unknown keys such as "extra" are skipped.
TEST(ParseBuckets, ReadsTheServersForms) {
  using List = std::vector<BucketInfo>;
  struct Case {
    const char* body;
    // nullopt is what the text null must give; an empty array must give an empty list instead, so
    // the two stay apart.
    std::optional<List> want;
  } cases[] = {
      {" [ {\"id\":\"b1\",\"name\":\"Photos\",\"encrypted\":true} ]\n",
       List{{"b1", "Photos", true}}},
      {"[{\"ID\":\"b1\",\"NAME\":\"n\",\"Encrypted\":false,\"extra\":[1,{}]}]",
       List{{"b1", "n", false}}},
      // Each key is matched on its own; a later key for the same field overwrites.
      {"[{\"ID\":\"upper\",\"id\":\"exact\"}]", List{{"exact", "", false}}},
      {"[{\"id\":\"exact\",\"Id\":\"mixed\"}]", List{{"mixed", "", false}}},
      {"[{\"id\":\"a\",\"id\":\"b\"}]", List{{"b", "", false}}},
      {"[{\"id\":null,\"name\":null,\"encrypted\":null}, null, {}]", List{{}, {}, {}}},
      {"[]", List{}},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseBuckets(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().text;
    // This has to be an ASSERT: the lines below dereference the inner optional and would read an
    // empty one if the two sides differed.
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.body;
    if (!c.want) continue;
    ASSERT_EQ((*got)->size(), c.want->size()) << c.body;
    for (size_t i = 0; i < c.want->size(); ++i) {
      // The first star unwraps the result, the second the optional list.
      EXPECT_EQ((**got)[i].ID, (*c.want)[i].ID) << c.body;
      EXPECT_EQ((**got)[i].Name, (*c.want)[i].Name) << c.body;
      EXPECT_EQ((**got)[i].Encrypted, (*c.want)[i].Encrypted) << c.body;
    }
  }
}

// Errors name the place as well as the fault: the index of the bucket, counted from 0, and the
// field. In "[{},{\"name\":true}]" the first bucket is fine, so the message must speak of bucket
// 1.
TEST(ParseBuckets, RejectsWrongShapes) {
  struct Case {
    const char* body;
    // A part of the message that must appear. An empty string is found in every text, so those
    // rows only demand that parsing fails.
    const char* inText;
  } cases[] = {
      {"{\"id\":\"b1\"}", "the bucket list must be an array of buckets, found object"},
      {"[1,2]", "bucket 0 must be an object, found number 1"},
      {"[{\"id\":5}]", "bucket 0: field \"id\" must be a string, found number 5"},
      {"[{},{\"name\":true}]", "bucket 1: field \"name\" must be a string"},
      {"[{\"encrypted\":\"yes\"}]", "field \"encrypted\" must be a boolean"},
      {"[] x", ""},
      {"[", ""},
      {"", "unexpected end of input"},
      {"\"str\"", "the bucket list must be an array of buckets"},
  };
  for (const auto& c : cases) {
    auto got = ParseBuckets(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_NE(got.error().text.find(c.inText), std::string::npos)
        << c.body << ": " << got.error().text;
  }
}

// The layout is fixed to the byte: two spaces for each level, one field to a line, and no line
// break after the closing bracket.
TEST(MarshalBucketsIndent, WritesTheCommandsLayout) {
  std::vector<BucketInfo> two = {{"b1", "Photos", false}, {"b2", "Archive", true}};
  EXPECT_EQ(MarshalBucketsIndent(two),
            "[\n  {\n    \"id\": \"b1\",\n    \"name\": \"Photos\",\n    \"encrypted\": false\n"
            "  },\n  {\n    \"id\": \"b2\",\n    \"name\": \"Archive\",\n    \"encrypted\": true\n"
            "  }\n]");
  // An empty list stays on one line, and a missing list is written as null, the same split that
  // ParseBuckets makes when reading.
  EXPECT_EQ(MarshalBucketsIndent(std::vector<BucketInfo>{}), "[]");
  EXPECT_EQ(MarshalBucketsIndent(std::nullopt), "null");
  std::vector<BucketInfo> odd = {{"q\"\\", "<a & b>\xe2\x80\xa8\xff", false}};
  EXPECT_EQ(MarshalBucketsIndent(odd),
            "[\n  {\n    \"id\": \"q\\\"\\\\\",\n"
            "    \"name\": \"\\u003ca \\u0026 b\\u003e\\u2028\\ufffd\",\n"
            "    \"encrypted\": false\n  }\n]");
  // What the writer produces reads back the same.
  auto back = ParseBuckets(MarshalBucketsIndent(two));
  // Both layers are checked before the double dereference below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((**back)[1].Name, "Archive");
  EXPECT_TRUE((**back)[1].Encrypted);
}

// Keys match whatever their case, as "CGID" and "bucketid" show, unknown keys are skipped, and a
// line break after the object is allowed.
TEST(ParseUploadResponse, AcceptsAnObjectOrNullOnly) {
  auto ok = ParseUploadResponse(
      "{\"detail\":\"stored\",\"CGID\":\"cg-1\",\"bucketid\":\"b1\",\"targetPath\":\"in/a.txt\","
      "\"other\":1}\n");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->Detail, "stored");
  EXPECT_EQ(ok->CGID, "cg-1");
  EXPECT_EQ(ok->BucketID, "b1");
  EXPECT_EQ(ok->TargetPath, "in/a.txt");

  // All three succeed and leave CGID empty, so a caller can't tell a missing id from a null one.
  for (const char* empty : {"null", " {} ", "{\"cgid\":null}"}) {
    auto r = ParseUploadResponse(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_EQ(r->CGID, "") << empty;
  }
  // An empty body, a value of another type, a field of the wrong type and a second value after the
  // first must each fail.
  for (const char* bad : {"", "[]", "{\"cgid\":7}", "{} {}", "\"x\"", "{\"detail\":{}}"}) {
    EXPECT_FALSE(ParseUploadResponse(bad)) << bad;
  }
}

TEST(PeerAnswers, ByteThatIsNotUtf8BecomesAReplacementCharacter) {
  // One stray byte from a peer must not fail the whole answer (and, for an upload, send the
  // file again): it reads as U+FFFD.
  const std::string bad = "Ph\xFFotos";
  // EF BF BD is U+FFFD in UTF-8. The hex escape ends at the o, which is no hex digit, so "otos"
  // stays plain text.
  const std::string want = "Ph\xEF\xBF\xBDotos";
  struct Case {
    const char* reader;
    // Each reader is wrapped to return just the one field that holds the stray byte, so a single
    // loop can check four different answer types.
    std::function<Result<std::string>()> read;
  } cases[] = {
      {"bucket list",
       [&]() -> Result<std::string> {
         auto b = ParseBuckets(R"([{"id": "b1", "name": ")" + bad + R"("}])");
         if (!b) return std::unexpected(b.error());
         return (**b)[0].Name;
       }},
      {"upload answer",
       [&]() -> Result<std::string> {
         auto r = ParseUploadResponse(R"({"cgid": ")" + bad + R"("})");
         if (!r) return std::unexpected(r.error());
         return r->CGID;
       }},
      {"token answer",
       [&]() -> Result<std::string> {
         HttpResponse resp;
         resp.status = 200;
         resp.headers = {{"Content-Type", "application/json"}};
         resp.body = R"({"access_token": "at", "token_type": ")" + bad + R"("})";
         auto t = ReadTokenAnswer(resp, nullptr);
         if (!t) return std::unexpected(t.error());
         return t->TokenType;
       }},
      {"device authorization answer",
       [&]() -> Result<std::string> {
         auto d = ReadDeviceAuthAnswer(R"({"device_code": "dc", "user_code": ")" + bad + R"("})",
                                       std::chrono::system_clock::now());
         if (!d) return std::unexpected(d.error());
         return d->UserCode;
       }},
  };
  for (const auto& c : cases) {
    auto got = c.read();
    ASSERT_TRUE(got) << c.reader << ": " << got.error().text;
    EXPECT_EQ(*got, want) << c.reader;
  }
  // The bucket list command then prints the replacement character as it is.
  EXPECT_EQ(MarshalBucketsIndent(ParseBuckets(R"([{"name": ")" + bad + R"("}])").value()),
            "[\n  {\n    \"id\": \"\",\n    \"name\": \"" + want +
                "\",\n    \"encrypted\": false\n  }\n]");
}

// The clock is fixed, so dates give exact waits: 22:14:50 less 22:13:20.25 is 89.75 s. A date at
// 22:13:20 is already a quarter second past and falls back to the default of 5 s, as does text
// that is neither a whole number nor a GMT date.
TEST(ParseRetryAfter, TurnsTheHeaderIntoAWait) {
  // 2023-11-14 22:13:20.25 UTC
  auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000)) +
             std::chrono::milliseconds(250);
  // Waits saturate at the longest duration the service puts on a clock.
  const nanoseconds kMax = kLongestDuration;
  struct Case {
    const char* header;
    // Numbers are taken as they are, sign included, up to 2147483647; one more already gives kMax.
    // A number too long for 64 bits saturates as well instead of counting as garbage.
    nanoseconds want;
  } cases[] = {
      {"", seconds(5)},
      {"120", seconds(120)},
      {"+7", seconds(7)},
      {"0", seconds(0)},
      {"-3", seconds(-3)},
      {"2147483647", seconds(2'147'483'647)},
      {"2147483648", kMax},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", -kMax},
      {"99999999999999999999999", kMax},
      {" 12", seconds(5)},
      {"12s", seconds(5)},
      {"+-1", seconds(5)},
      {"soon", seconds(5)},
      {"Tue, 14 Nov 2023 22:14:50 GMT", nanoseconds(89'750'000'000)},
      {"Tuesday, 14-Nov-23 22:14:50 GMT", nanoseconds(89'750'000'000)},
      {"Tue Nov 14 22:14:50 2023", nanoseconds(89'750'000'000)},
      {"Tue, 14 Nov 2023 22:13:20 GMT", seconds(5)},
      {"Tue, 14 Nov 2023 22:13:21 GMT", nanoseconds(750'000'000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(5)},
      {"Mon, 01 Jan 0001 00:00:00 GMT", seconds(5)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", kMax},
      {"Tue, 14 Nov 2023 22:14:50 CET", seconds(5)},
  };
  for (const auto& c : cases) {
    // Comparing counts prints plain numbers on a mismatch, and the quotes make an empty header or
    // a leading blank visible.
    EXPECT_EQ(parseRetryAfter(c.header, now).count(), c.want.count()) << '"' << c.header << '"';
  }
}

// The wait is kept twice: as a duration for code that schedules the next try, and in the text,
// where 120 s reads 2m0s.
TEST(RateLimitError, CarriesKindWaitAndText) {
  Error e = RateLimitError(std::chrono::minutes(2));
  EXPECT_TRUE(e.Is(ErrorKind::kRateLimited));
  EXPECT_EQ(e.retryAfter, std::chrono::minutes(2));
  EXPECT_EQ(e.text, "rate limited (429), retry after 2m0s");
}

}  // namespace
}  // namespace vorn
