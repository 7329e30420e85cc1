// The exclude set as start-up builds it from the configuration, and the -check-path answer.
#include "service/excludes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorn {
namespace {

namespace fs = std::filesystem;

class ExcludesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-excludes-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override { fs::remove_all(root); }
  Config config(std::vector<BucketMapping> mappings) {
    Config c;
    c.VornCloud.emplace();
    c.VornCloud->BucketMappings = std::move(mappings);
    return c;
  }
  std::string root;
};

TEST_F(ExcludesTest, TopLevelPatternsComeFirstOncePerFolder) {
  std::ofstream(root + "/ex") << "\xEF\xBB\xBF# a comment\n\n*.o\n";
  Config c = config({{"/data/in", "b1", {{"node_modules/", 7}}, ""},
                     {"/data/in/", "b2", {{"!keep.o", 9}}, ""},
                     {"/data/out", "b3", {}, ""}});
  c.Exclude = {{"*.tmp", 2}};
  c.ExcludeFrom = root + "/ex";
  auto set = LoadExcludes(c, "config.json");
  ASSERT_TRUE(set) << set.error().text;
  ASSERT_EQ((*set)->Folders().size(), 2u);
  std::vector<std::string> texts, origins;
  for (const auto& p : (*set)->Folders()[0].rules.Patterns()) {
    texts.push_back(p.text);
    origins.push_back(p.origin);
  }
  EXPECT_EQ((*set)->Folders()[0].path, "/data/in");
  EXPECT_EQ(texts, (std::vector<std::string>{"*.tmp", "*.o", "node_modules/", "!keep.o"}));
  EXPECT_EQ(origins, (std::vector<std::string>{"top-level exclude", "line 3 of " + root + "/ex",
                                               "exclude of /data/in", "exclude of /data/in/"}));
  EXPECT_EQ((*set)->Folders()[1].rules.Patterns().size(), 2u);
}

TEST_F(ExcludesTest, BadPatternsAndUnreadableFilesNameTheFileAndLine) {
  Config c = config({{"/data/in", "", {{"ok", 3}, {"x[", 4}}, ""}});
  auto bad = LoadExcludes(c, "/etc/vorn/config.json");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("invalid exclude pattern in /etc/vorn/config.json line 4"),
            std::string::npos)
      << bad.error().text;
  Config missing = config({{"/data/in", "", {}, root + "/nope"}});
  auto unread = LoadExcludes(missing, "config.json");
  ASSERT_FALSE(unread);
  EXPECT_NE(unread.error().text.find("cannot read excludeFrom file " + root + "/nope"),
            std::string::npos)
      << unread.error().text;
}

TEST_F(ExcludesTest, CheckPathAnswersAsTheWatcherLists) {
  Config c = config({{"/data", "", {{"cache/", 1}}, ""}, {"/data/cache/keep", "", {}, ""}});
  auto set = LoadExcludes(c, "config.json");
  ASSERT_TRUE(set);
  const std::vector<std::string> folders = {"/data", "/data/cache/keep"};
  struct Case {
    const char* path;
    bool synced;
    const char* says;
  } cases[] = {
      {"/data/a.txt", true, "/data/a.txt: synced (watched folder /data)"},
      {"/data/x/cache/", false,
       "/data/x/cache: not synced: excluded by pattern 'cache/' (exclude of /data)"},
      {"/data/x/cache", true, "/data/x/cache: synced (watched folder /data)"},
      {"/data", true, "/data: synced: it is a watched folder"},
      // Inside an excluded folder a watched folder is not listed either.
      {"/data/cache/keep", false,
       "/data/cache/keep: not synced: excluded by pattern 'cache/' (exclude of /data)"},
      {"/data/cache/keep/f", false,
       "/data/cache/keep/f: not synced: excluded by pattern 'cache/' (exclude of /data)"},
      {"/data/b#", false, "/data/b#: not synced: name filter: ends in '#'"},
      {"/elsewhere/x", false, "/elsewhere/x: not synced: not under any watched folder"},
  };
  for (const auto& k : cases) {
    PathCheck r = CheckPath(k.path, folders, **set);
    EXPECT_EQ(r.synced, k.synced) << k.path;
    EXPECT_EQ(r.text, k.says);
  }
}

}  // namespace
}  // namespace vorn
