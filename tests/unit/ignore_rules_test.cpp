// Exclude patterns against git itself: every case builds a scratch repository holding the
// patterns as its .gitignore and the paths as real files and folders, asks
// `git check-ignore --no-index` about each path, and compares the verdict and the deciding
// pattern with IgnoreRules. An "excludeFrom" file is read as git reads an ignore file.
#include "watch/ignore_rules.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "service/excludes.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

struct Case {
  const char* what;
  std::vector<std::string> patterns;
  // Paths relative to the repository; a trailing "/" makes a folder, anything else a file.
  std::vector<std::string> paths;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"basics",
       {"*.tmp", "!keep.tmp", "node_modules/", "/build/", "doc/*.txt"},
       {"a.tmp", "keep.tmp", "sub/keep.tmp", "sub/x.tmp", "node_modules/", "node_modules/x.js",
        "src/node_modules/", "src/node_modules/y.js", "lib/node_modules", "build/", "build/o.o",
        "src/build/", "src/build/o.o", "doc/a.txt", "doc/sub/a.txt", "x/doc/a.txt", "tmp",
        "a.tmpx"}},
      {"double asterisks",
       {"**/logs", "**/cache/*.bin", "out/**", "a/**/b", "x**y/", "**z", "m/**", "!m/**/keep",
        "p**/q", "r/**s"},
       {"logs",
        "deep/logs/",
        "deep/logs/f",
        "cache/a.bin",
        "p1/p2/cache/a.bin",
        "cache/sub/a.bin",
        "out/",
        "out/a",
        "out/s/b",
        "a/b",
        "a/x/b",
        "a/x/y/b",
        "ab/b",
        "xfooy/",
        "x/y/",
        "xy/",
        "z",
        "deep/z",
        "fooz",
        "m/",
        "m/keep",
        "m/n/keep",
        "m/n/o",
        "pp/q",
        "px/y/q",
        "r/s",
        "r/xs",
        "r/x/s",
        "out2/a"}},
      {"negation beneath an excluded folder",
       {"dir/", "!dir/keep.txt", "other/*", "!other/keep.txt", "!other/sub/", "third", "!third/x"},
       {"dir/keep.txt", "dir/a", "other/keep.txt", "other/a", "other/sub/", "other/sub/f", "third/",
        "third/x", "deep/dir/", "deep/dir/keep.txt"}},
      {"escapes, comments and trailing spaces",
       {"\\#hash", "\\!bang", "trail   ", "esc\\ ", "star\\*", "q\\?", "#comment", "", "  lead",
        "tab\t", "mid\\dle"},
       {"#hash", "!bang", "trail", "trail ", "esc ", "esc", "star*", "starx", "q?", "qx", "  lead",
        "lead", "comment", "#comment", "tab\t", "tab", "middle", "mid\\dle"}},
      {"sets and classes",
       {"[abc].c", "[!a]x", "[^a]y", "[a-c]z", "[[:digit:]]*.log", "[[:upper:]]", "[]]w", "[a-]v",
        "f[[:alpha:][:digit:]]g", "n[[:space:]]n", "[[:punct:]]p", "s[x/]t", "u[[:foo]v"},
       {"a.c",  "d.c",  "ax",  "bx", "ay", "by",  "bz",  "dz",  "1.log", "x1.log", "Q",
        "q",    "]w",   "-v",  "av", "bv", "f1g", "fag", "f_g", "n n",   "n\tn",   "n\vn",
        "n\fn", "n\rn", "nxn", "!p", "ap", "sxt", "s/t", "s/",  "u:v",   "u[:foov"}},
      {"anchoring",
       {"/root.txt", "mid/dle", "deep/*/x", "*/star", "/", "only/", "/a*/b/"},
       {"root.txt", "s/root.txt", "mid/dle", "s/mid/dle", "deep/a/x", "deep/a/b/x", "q/star",
        "q/r/star", "star", "only/", "x/only/", "y/only", "ab/b/", "ab/b/c", "x/ab/b/"}},
      {"the last match decides",
       {"*.log", "!important.log", "important.log", "!*.keep", "a.keep", "f/", "!f/"},
       {"x.log", "important.log", "deep/important.log", "a.keep", "b.keep", "f/", "f/g", "q/f/"}},
      {"names outside ASCII",
       {"*\xc3\xa9", "\xe5\x86\x99*/", "[\xc3\xa9]", "?x"},
       {"caf\xc3\xa9", "cafe", "\xe5\x86\x99\xe7\x9c\x9f/", "\xe5\x86\x99\xe7\x9c\x9f/a",
        "\xc3\xa9", "\xc3\xa9x", "ax"}},
  };
  return all;
}

// Runs cmd through the shell and returns its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

class IgnoreRulesVsGit : public ::testing::Test {
 protected:
  void SetUp() override {
    // git is the oracle: without it these cases would prove nothing, so say so loudly.
    auto [version, status] = run("git --version 2>&1");
    ASSERT_EQ(status, 0) << "git is needed as the oracle for exclude patterns and was not found: "
                         << version;
    char tmpl[] = "/tmp/vorn-ignore-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    if (!root.empty()) fs::remove_all(root);
  }

  // git's verdict for every path: the deciding pattern as git prints it, "" when none.
  std::map<std::string, std::string> askGit(const Case& c, const std::string& repo) {
    std::string ignore;
    for (const auto& p : c.patterns) ignore += p + "\n";
    return askGit(ignore, c.paths, repo);
  }
  // The same, with the bytes of the repository's .gitignore as given.
  std::map<std::string, std::string> askGit(const std::string& ignoreFile,
                                            const std::vector<std::string>& paths,
                                            const std::string& repo) {
    fs::create_directories(repo);
    EXPECT_EQ(run("git init -q '" + repo + "' 2>&1").second, 0);
    std::ofstream(repo + "/.gitignore", std::ios::binary) << ignoreFile;
    std::string input;
    for (const auto& p : paths) {
      const bool dir = p.ends_with('/');
      const std::string rel = dir ? p.substr(0, p.size() - 1) : p;
      const fs::path full = fs::path(repo) / rel;
      fs::create_directories(dir ? full : full.parent_path());
      if (!dir) std::ofstream(full) << "x";
      input += rel;
      input.push_back('\0');
    }
    { std::ofstream(repo + "/.paths", std::ios::binary) << input; }
    auto [out, status] = run("cd '" + repo +
                             "' && git -c core.ignorecase=false check-ignore --no-index -v -n -z "
                             "--stdin < .paths");
    EXPECT_TRUE(status == 0 || status == 1) << "git check-ignore failed: " << out;
    // Records of four fields: source, line, pattern, path.
    std::vector<std::string> fields;
    for (size_t at = 0; at < out.size();) {
      size_t end = out.find('\0', at);
      if (end == std::string::npos) end = out.size();
      fields.push_back(out.substr(at, end - at));
      at = end + 1;
    }
    std::map<std::string, std::string> verdict;
    for (size_t i = 0; i + 3 < fields.size(); i += 4) verdict[fields[i + 3]] = fields[i + 2];
    return verdict;
  }

  std::string root;
};

TEST_F(IgnoreRulesVsGit, AgreesWithCheckIgnore) {
  size_t compared = 0;
  for (size_t k = 0; k < cases().size(); ++k) {
    const Case& c = cases()[k];
    SCOPED_TRACE(c.what);
    IgnoreRules rules;
    for (const auto& line : c.patterns) {
      auto parsed = ParseIgnorePattern(line);
      // Patterns git accepts but can never match are refused by the parser; the cases hold
      // such lines ("/") to show git agrees they match nothing.
      if (parsed && *parsed) rules.Add(**parsed);
    }
    const auto git = askGit(c, root + "/case" + std::to_string(k));
    for (const auto& p : c.paths) {
      const bool dir = p.ends_with('/');
      const std::string rel = dir ? p.substr(0, p.size() - 1) : p;
      auto it = git.find(rel);
      ASSERT_NE(it, git.end()) << "git said nothing about " << rel;
      const std::string& gitPattern = it->second;
      const bool gitExcludes = !gitPattern.empty() && gitPattern[0] != '!';
      const IgnorePattern* ours = rules.Excluding(rel, dir);
      EXPECT_EQ(ours != nullptr, gitExcludes) << "path '" << rel << "'" << (dir ? " (folder)" : "")
                                              << ": git's pattern '" << gitPattern << "'";
      if (ours != nullptr && gitExcludes) {
        EXPECT_EQ(ours->text, gitPattern) << "path '" << rel << "'";
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, 130u);
}

// Line ends written on Windows: git drops one CR before each line's end (the last line's too),
// keeps any other, and trims trailing spaces after that; a line that can never match once its
// CR is gone is refused like any other.
TEST_F(IgnoreRulesVsGit, AnExcludeFromFileIsReadAsGitReadsAnIgnoreFile) {
  const std::vector<std::string> paths = {"a.tmp", "bx",   "last", "last\r", "a",
                                          "a\r",   "c\rd", "c",    "sp",     "sp \r"};
  const std::string files[] = {"a.tmp\r\nb*\r\nlast\r", "a\r\r\nc\rd\r\nsp \r\n"};
  size_t compared = 0;
  for (size_t k = 0; k < std::size(files); ++k) {
    SCOPED_TRACE(k);
    const std::string repo = root + "/file" + std::to_string(k);
    const auto git = askGit(files[k], paths, repo);
    std::ofstream(root + "/ex" + std::to_string(k), std::ios::binary) << files[k];
    Config config;
    config.ExcludeFrom = root + "/ex" + std::to_string(k);
    config.VornCloud.emplace();
    config.VornCloud->BucketMappings = {{repo, "b1", {}, ""}};
    auto set = LoadExcludes(config, "config.json");
    ASSERT_TRUE(set) << set.error().text;
    for (const auto& p : paths) {
      auto it = git.find(p);
      ASSERT_NE(it, git.end()) << "git said nothing about " << p;
      const bool gitExcludes = !it->second.empty() && it->second[0] != '!';
      EXPECT_EQ((*set)->Excluding(repo + "/" + p, false).has_value(), gitExcludes)
          << "path '" << p << "': git's pattern '" << it->second << "'";
      ++compared;
    }
  }
  EXPECT_EQ(compared, paths.size() * std::size(files));
  // Lines git takes as matching nothing once the CR is gone: refused, naming the line.
  for (const char* bad : {"ok\r\n!\r\n", "ok\r\ntail\\\r\n"}) {
    std::ofstream(root + "/bad", std::ios::binary) << bad;
    Config config;
    config.ExcludeFrom = root + "/bad";
    config.VornCloud.emplace();
    config.VornCloud->BucketMappings = {{root, "b1", {}, ""}};
    auto set = LoadExcludes(config, "config.json");
    ASSERT_FALSE(set) << bad;
    EXPECT_NE(set.error().text.find(root + "/bad line 2"), std::string::npos) << set.error().text;
  }
}

TEST(IgnorePattern, RefusesLinesThatCanNeverMatchAndSkipsComments) {
  struct Line {
    const char* text;
    enum { kPattern, kNothing, kError } want;
  } lines[] = {
      {"*.tmp", Line::kPattern},    {"!keep", Line::kPattern},    {"\\#x", Line::kPattern},
      {"#comment", Line::kNothing}, {"", Line::kNothing},         {"    ", Line::kNothing},
      {"[abc", Line::kError},       {"x[!", Line::kError},        {"tail\\", Line::kError},
      {"!", Line::kError},          {"/", Line::kError},          {"[[:nope:]]", Line::kError},
      {"[]", Line::kError},         {"[[:alpha:]", Line::kError}, {"esc\\ ", Line::kPattern},
  };
  for (const auto& l : lines) {
    auto parsed = ParseIgnorePattern(l.text);
    switch (l.want) {
      case Line::kPattern:
        ASSERT_TRUE(parsed) << l.text << ": " << parsed.error().text;
        EXPECT_TRUE(parsed->has_value()) << l.text;
        break;
      case Line::kNothing:
        ASSERT_TRUE(parsed) << l.text;
        EXPECT_FALSE(parsed->has_value()) << l.text;
        break;
      case Line::kError:
        EXPECT_FALSE(parsed) << l.text;
        if (!parsed) {
          EXPECT_NE(parsed.error().text.find(l.text), std::string::npos) << parsed.error().text;
        }
        break;
    }
  }
}

}  // namespace
}  // namespace vorn
