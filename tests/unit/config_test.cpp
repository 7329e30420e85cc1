/*
 * Feeds configuration texts to DecodeConfig and checks the Config or the error that comes back.
 * Texts that should decode mostly pass through decodeOk, which hands back the value itself; texts
 * that should fail go to DecodeConfig directly, so that the error's text and kind can be examined.
 * The tests share no state and can run in any order. Together they pin down defaults, limits, key
 * matching, the merging of repeated keys, the effect of null and the wording of errors.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// A failed decode is recorded with its error text, yet a default Config is still returned, so the
// caller never reads an empty result. EXPECT is needed here because the ASSERT macros only work in
// functions returning void. The test therefore runs on after a failure, which is why callers
// assert an optional section before reading it.
Config decodeOk(std::string_view text) {
  auto c = DecodeConfig(text);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
  return c ? *c : Config{};
}

// Values are picked to differ from the defaults where a default is checked too, so a key that was
// silently skipped would show: 600 against 0, 7 against 30, "poll" against "auto".
TEST(DecodeConfig, ReadsEveryKey) {
  Config c = decodeOk(R"({
    "folders": ["/x"], "workDir": "/data", "dstPath": "/mirror", "stateDir": "/var/state",
    "maxEventsPerRound": 500, "initialSync": true, "watchMode": "poll",
    "rescanSeconds": 600, "versionsDir": "/var/versions", "keepVersionsDays": 7,
    "vornCloud": {
      "baseUrl": "https://vc.example/", "bucketId": "general", "authToken": "tok",
      "timeout": 45, "retryCount": -2,
      "oauth2": {"issuerUrl": "https://id", "realm": "r", "clientId": "cli",
                 "scopes": ["openid", "offline_access"], "tokenFile": "t.json"},
      "bucketMappings": [{"folder": "/data/in", "bucketId": "b1"}, {"folder": "/data/out"}]
    }})");
  EXPECT_EQ(c.Folders, std::vector<std::string>{"/x"});
  EXPECT_EQ(c.WorkingDirectory, "/data");
  EXPECT_EQ(c.Dst, "/mirror");
  EXPECT_EQ(c.StateDir, "/var/state");
  EXPECT_EQ(c.MaxEventsPerRound, 500);
  EXPECT_TRUE(c.InitialSync);
  EXPECT_EQ(c.WatchMode, "poll");
  EXPECT_EQ(decodeOk("{}").WatchMode, "auto");
  EXPECT_EQ(c.RescanSeconds, 600);
  EXPECT_EQ(decodeOk("{}").RescanSeconds, 0);
  // The largest accepted value, the top of a signed 32-bit integer;
  // TypeErrorsNameKeyPathAndPosition shows that one more is refused.
  EXPECT_EQ(decodeOk(R"({"rescanSeconds": 2147483647})").RescanSeconds, 2147483647);
  EXPECT_EQ(c.VersionsDir, "/var/versions");
  EXPECT_EQ(c.KeepVersionsDays, 7);
  EXPECT_EQ(decodeOk("{}").VersionsDir, "");
  EXPECT_EQ(decodeOk("{}").KeepVersionsDays, 30);
  // The upper limit is inclusive: 100000 passes here, while 100001 is refused further down.
  EXPECT_EQ(decodeOk(R"({"keepVersionsDays": 100000})").KeepVersionsDays, 100000);
  ASSERT_TRUE(c.VornCloud);
  const auto& vc = *c.VornCloud;
  EXPECT_EQ(vc.BaseURL, "https://vc.example/");
  EXPECT_EQ(vc.BucketID, "general");
  EXPECT_EQ(vc.AuthToken, "tok");
  EXPECT_EQ(vc.Timeout, 45);
  EXPECT_EQ(vc.RetryCount, -2);  // defaults belong to the storage client, not the decoder
  ASSERT_TRUE(vc.OAuth2);
  EXPECT_EQ(vc.OAuth2->IssuerURL, "https://id");
  EXPECT_EQ(vc.OAuth2->Realm, "r");
  EXPECT_EQ(vc.OAuth2->ClientID, "cli");
  EXPECT_EQ(vc.OAuth2->Scopes, (std::vector<std::string>{"openid", "offline_access"}));
  EXPECT_EQ(vc.OAuth2->TokenFile, "t.json");
  // Mappings keep the order of the text, and one that gives just a folder still counts. The size
  // is asserted first because the next lines index into the list.
  ASSERT_EQ(vc.BucketMappings.size(), 2u);
  EXPECT_EQ(vc.BucketMappings[0].Folder, "/data/in");
  EXPECT_EQ(vc.BucketMappings[0].BucketID, "b1");
  EXPECT_EQ(vc.BucketMappings[1].BucketID, "");
}

// What to leave out, per watched folder and for all of them; each pattern keeps its line so a
// bad one can be pointed at.
TEST(DecodeConfig, ReadsExcludesWithTheirLinesAndKeepModes) {
  Config c = decodeOk(R"({"exclude": ["*.tmp",
      "!keep.tmp"], "excludeFrom": "/etc/ex", "keepModes": true,
    "vornCloud": {"bucketMappings": [
      {"folder": "/a", "exclude": ["node_modules/"], "excludeFrom": "/a.ex"},
      {"folder": "/b"}]}})");
  ASSERT_EQ(c.Exclude.size(), 2u);
  EXPECT_EQ(c.Exclude[0].text, "*.tmp");
  // Lines count from 1, starting at the opening brace of the text.
  EXPECT_EQ(c.Exclude[0].line, 1);
  EXPECT_EQ(c.Exclude[1].text, "!keep.tmp");
  EXPECT_EQ(c.Exclude[1].line, 2);
  EXPECT_EQ(c.ExcludeFrom, "/etc/ex");
  EXPECT_TRUE(c.KeepModes);
  EXPECT_FALSE(decodeOk("{}").KeepModes);
  const auto& m = c.VornCloud->BucketMappings;
  ASSERT_EQ(m.size(), 2u);
  ASSERT_EQ(m[0].Exclude.size(), 1u);
  EXPECT_EQ(m[0].Exclude[0].text, "node_modules/");
  // Counted from the start of the whole text, not from the section or the mapping: this pattern
  // stands on the fourth line of the literal.
  EXPECT_EQ(m[0].Exclude[0].line, 4);
  EXPECT_EQ(m[0].ExcludeFrom, "/a.ex");
  EXPECT_TRUE(m[1].Exclude.empty());
  // Wrong types in the exclude keys fail the whole decode: a bare string where a list belongs, a
  // number inside the list, a string for a boolean, and a list for a path.
  for (const char* bad :
       {R"({"exclude": "*.tmp"})", R"({"exclude": [1]})", R"({"keepModes": "yes"})",
        R"({"vornCloud": {"bucketMappings": [{"excludeFrom": []}]}})"}) {
    EXPECT_FALSE(DecodeConfig(bad)) << bad;
  }
}

// Text holding nothing but white space gets an error kind of its own, so a caller can tell it from
// malformed text. A document cut off halfway does not get this kind, as the syntax test shows.
TEST(DecodeConfig, BlankInputIsEndOfInput) {
  for (std::string_view text : {"", "   \n\t\r\n"}) {
    auto c = DecodeConfig(text);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(ErrorKind::kEndOfInput));
  }
}

// Decoding stops at the end of the first JSON value, so garbage behind it is no syntax error. A
// second object behind it is not merged in either, unlike a repeated key inside one object.
TEST(DecodeConfig, FirstValueWinsAndTheRestIsIgnored) {
  EXPECT_EQ(decodeOk(R"({"dstPath": "/a"} trailing garbage {{{)").Dst, "/a");
  EXPECT_EQ(decodeOk(R"({"dstPath": "/a"}{"dstPath": "/b"})").Dst, "/a");
  EXPECT_FALSE(decodeOk("{}").VornCloud);
  // A top-level null decodes like an empty object, whereas a top-level array is an error.
  EXPECT_FALSE(decodeOk("null").VornCloud);
}

// Case is ignored at each depth: in the section name, in a list inside it and in the keys of that
// list's elements. Unknown keys are skipped whatever they hold, here a number in the section and a
// list at the top.
TEST(DecodeConfig, KeysMatchExactlyThenIgnoringCase) {
  Config c = decodeOk(R"({"VORNCLOUD": {"BucketMappings": [{"FOLDER": "/in"}],
                          "unknownKey": 1}, "dstpath": "/m", "other": [1, 2]})");
  ASSERT_TRUE(c.VornCloud);
  ASSERT_EQ(c.VornCloud->BucketMappings.size(), 1u);
  EXPECT_EQ(c.VornCloud->BucketMappings[0].Folder, "/in");
  EXPECT_EQ(c.Dst, "/m");
}

// The second vornCloud object is decoded over the first instead of replacing it: baseUrl survives
// because it is not repeated, while timeout goes from 5 to 7.
TEST(DecodeConfig, RepeatedKeysReplaceScalarsAndFillInObjects) {
  Config c = decodeOk(R"({
    "dstPath": "/first", "dstPath": "/second",
    "vornCloud": {"baseUrl": "http://a", "timeout": 5,
                  "bucketMappings": [{"folder": "/f1", "bucketId": "b1"}, {"folder": "/f2"}]},
    "vornCloud": {"timeout": 7, "bucketMappings": [{"bucketId": "b9"}]}
  })");
  EXPECT_EQ(c.Dst, "/second");
  ASSERT_TRUE(c.VornCloud);
  EXPECT_EQ(c.VornCloud->BaseURL, "http://a");
  EXPECT_EQ(c.VornCloud->Timeout, 7);
  // The repeated list sets the length, so the two mappings shrink to one. Its element is still
  // filled in over the old one at the same index: folder "/f1" stays and bucketId changes from
  // "b1" to "b9".
  ASSERT_EQ(c.VornCloud->BucketMappings.size(), 1u);
  EXPECT_EQ(c.VornCloud->BucketMappings[0].Folder, "/f1");
  EXPECT_EQ(c.VornCloud->BucketMappings[0].BucketID, "b9");
}

// What null does depends on the type of the key. The string "/a" and the number 3 stay as they
// were, the list loses its entry "x", and the optional sections oauth2 and vornCloud become absent
// again.
TEST(DecodeConfig, NullKeepsScalarsEmptiesListsAndDropsSections) {
  Config c = decodeOk(R"({"dstPath": "/a", "dstPath": null, "folders": ["x"], "folders": null,
                          "vornCloud": {"timeout": 3, "timeout": null, "oauth2": {"realm": "r"},
                                        "oauth2": null}})");
  EXPECT_EQ(c.Dst, "/a");
  EXPECT_TRUE(c.Folders.empty());
  ASSERT_TRUE(c.VornCloud);
  EXPECT_EQ(c.VornCloud->Timeout, 3);
  EXPECT_FALSE(c.VornCloud->OAuth2);
  EXPECT_FALSE(decodeOk(R"({"vornCloud": {"baseUrl": "x"}, "vornCloud": null})").VornCloud);
}

TEST(DecodeConfig, TypeErrorsNameKeyPathAndPosition) {
  // want is a part of the error text, so most cases leave out the position and need not change
  // when it does. The number must be written as an integer: 3e1 is refused although it equals 30.
  // 9223372036854775808 is one above the 64-bit maximum and is quoted in full, not rounded.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\n  \"vornCloud\": {\"timeout\": 2.5}}",
       "invalid configuration: vornCloud.timeout must be a whole number in the 64-bit range, "
       "found number 2.5 (near line 2"},
      {R"({"vornCloud": {"retryCount": 3e1}})", "vornCloud.retryCount must be a whole number"},
      {R"({"vornCloud": {"timeout": "3"}})", "found string \"3\""},
      {R"({"vornCloud": {"timeout": 9223372036854775808}})", "found number 9223372036854775808"},
      {R"({"folders": "/x"})", "folders must be a list of strings, found string"},
      {R"({"vornCloud": {"bucketMappings": [{"folder": 1}]}})",
       "vornCloud.bucketMappings[0].folder must be a string, found number 1"},
      {R"({"vornCloud": []})", "vornCloud must be an object, found array"},
      {R"({"initialSync": "yes"})", "initialSync must be true or false, found string"},
      {R"({"stateDir": 1})", "stateDir must be a string, found number 1"},
      {R"([1])", "the top level must be an object, found array"},
      {R"({"watchMode": "fast"})", R"(watchMode must be "auto" or "poll", found string "fast")"},
      {R"({"watchMode": 1})", R"(watchMode must be a string, found number 1)"},
      {"{\"rescanSeconds\":\n -5}",
       "invalid configuration: rescanSeconds must be a whole number of seconds from 0 to "
       "2147483647, found number -5 (near line 2"},
      {R"({"rescanSeconds": 2147483648})", "rescanSeconds must be a whole number of seconds"},
      {R"({"rescanSeconds": 1.5})", "rescanSeconds must be a whole number of seconds"},
      {R"({"rescanSeconds": "60"})", "found string \"60\""},
      {R"({"keepVersionsDays": 0})",
       "keepVersionsDays must be a whole number of days from 1 to 100000, found number 0"},
      {R"({"keepVersionsDays": -1})", "keepVersionsDays must be a whole number of days"},
      {R"({"keepVersionsDays": 100001})", "keepVersionsDays must be a whole number of days"},
      {R"({"versionsDir": ["/v"]})", "versionsDir must be a string, found array"},
  };
  for (const auto& tc : cases) {
    auto c = DecodeConfig(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_NE(c.error().text.find(tc.want), std::string::npos) << c.error().text;
    EXPECT_FALSE(c.error().Is(ErrorKind::kEndOfInput));
  }
  // The lower end of the 64-bit range is accepted, so a reader that parsed the digits first and
  // negated them afterwards would overflow here.
  auto big = DecodeConfig(R"({"vornCloud": {"timeout": -9223372036854775808}})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->VornCloud->Timeout, INT64_MIN);
}

TEST(DecodeConfig, SyntaxErrorsCarryLineAndColumn) {
  // Lines and columns both count from 1: in the first case the brace after the trailing comma
  // follows two spaces on the second line, hence column 3.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"dstPath\": \"/a\",\n  }", "line 2, column 3"},
      {"{\"dstPath\": ", "unexpected end of input"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
  };
  for (const auto& tc : cases) {
    auto c = DecodeConfig(tc.text);
    ASSERT_FALSE(c) << tc.text;
    EXPECT_NE(c.error().text.find("invalid configuration: "), std::string::npos);
    EXPECT_NE(c.error().text.find(tc.want), std::string::npos) << c.error().text;
    // This matters for the cut-off object: its text says "unexpected end of input", but its kind
    // must differ from that of blank input.
    EXPECT_FALSE(c.error().Is(ErrorKind::kEndOfInput));
  }
}

}  // namespace
}  // namespace vorn
