/*
 * Checks the token cache from its JSON text up to real files on disk. The format tests pass
 * strings through encode and decode, while the file tests save and load under a fresh temporary
 * folder and compare file modes, leftover entries and logged warnings. A capture is set up ahead
 * of the calls whose warnings it checks. HOME, the umask and the working directory belong to the
 * whole process and are changed here, so these tests must not run beside others in one process.
 */
#include "cloud/token_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "log_capture.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;

// Owns one new folder for the life of the object, so a test that returns early from a failed
// ASSERT still cleans up.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-cache-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer; the name is copied
    // into path before that buffer goes.
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overloads keep the destructor from throwing, and the owner's rights come back
    // first because a folder without them could not be emptied.
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
  std::string path;
};

// A missing file reads as "", which does not decode, so the concurrent reader test counts a moment
// without the file as torn too.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type. stat
// follows links, so a link reports its target's mode.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The access token holds characters the encoder must escape, and the expiry has nanoseconds and an
// offset other than UTC, so a loss of either shows.
Token FullToken() {
  Token t;
  t.AccessToken = "eyJ<a>&b\"c";
  t.TokenType = "Bearer";
  t.RefreshToken = "rt-1";
  t.Expiry = *ParseRfc3339("2026-12-16T10:30:00.123456789+01:00");
  t.ExpiresIn = 300;
  return t;
}

// The second case pins which fields may be left out: token_type, refresh_token and expires_in
// vanish when empty or zero, while access_token and expiry are still written.
TEST(TokenCacheFormat, ExactBytes) {
  struct Case {
    const char* name;
    Token token;
    std::string want;
  } cases[] = {
      {"every field", FullToken(),
       "{\n"
       "  \"access_token\": \"eyJ\\u003ca\\u003e\\u0026b\\\"c\",\n"
       "  \"token_type\": \"Bearer\",\n"
       "  \"refresh_token\": \"rt-1\",\n"
       "  \"expiry\": \"2026-12-16T10:30:00.123456789+01:00\",\n"
       "  \"expires_in\": 300\n"
       "}"},
      {"no expiry and empty fields", Token{},
       "{\n  \"access_token\": \"\",\n  \"expiry\": \"0001-01-01T00:00:00Z\"\n}"},
  };
  for (const auto& c : cases) {
    auto bytes = EncodeCachedToken(c.token);
    ASSERT_TRUE(bytes) << c.name;
    EXPECT_EQ(*bytes, c.want) << c.name;
    auto back = DecodeCachedToken(*bytes);
    ASSERT_TRUE(back) << c.name << ": " << back.error().text;
    EXPECT_EQ(back->AccessToken, c.token.AccessToken) << c.name;
    EXPECT_EQ(back->RefreshToken, c.token.RefreshToken) << c.name;
    EXPECT_EQ(back->Expiry.Compare(c.token.Expiry), 0) << c.name;
    // 10:30+01:00 and 09:30Z are the same instant, so the offset is checked on its own.
    EXPECT_EQ(back->Expiry.offsetSeconds, c.token.Expiry.offsetSeconds) << c.name;
    EXPECT_EQ(back->ExpiresIn, c.token.ExpiresIn) << c.name;
    // Written back, a token read from the file keeps its bytes.
    EXPECT_EQ(EncodeCachedToken(*back).value_or(""), c.want) << c.name;
  }
}

// Keys match whatever their case, unknown keys are skipped, and null or {} gives an empty token. A
// known field of the wrong type, text after the object or an empty input fails the whole decode.
TEST(TokenCacheFormat, DecodeVariants) {
  struct Case {
    const char* text;
    bool ok;
    std::string access = "";
    bool zeroExpiry = true;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"ACCESS_TOKEN":"a","other":[1,2],"expiry":null})", true, "a"},
      {R"({"access_token":"a","expiry":"2030-01-01T00:00:00Z"})", true, "a", false},
      {R"({"access_token":"a","expiry":1767225600})", false},
      {R"({"access_token":"a","expiry":"tomorrow"})", false},
      {R"({"access_token":1})", false},
      {R"({"expires_in":"300"})", false},
      {R"([])", false},
      {R"({"access_token":"a"} trailing)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto t = DecodeCachedToken(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t->AccessToken, c.access) << c.text;
    EXPECT_EQ(t->Expiry.IsZero(), c.zeroExpiry) << c.text;
  }
}

// A configured path comes back untouched, with neither "~" nor ".." resolved. Only an empty one
// falls back to HOME, less its trailing slashes, and with HOME empty or unset the result is "",
// which a load turns down without a warning.
TEST(TokenCachePath, Rules) {
  const char* oldHome = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer getenv returned.
  std::string saved = oldHome ? oldHome : "";
  struct Case {
    const char* tokenFile;
    const char* home;  // nullptr: unset
    std::string want;
  } cases[] = {
      {"~/tok.json", "/home/u", "~/tok.json"},
      {"rel/../tok.json", "/home/u", "rel/../tok.json"},
      {"", "/home/u", "/home/u/.vornfileservice/oauth2_token.json"},
      {"", "/home/u//", "/home/u/.vornfileservice/oauth2_token.json"},
      {"", "", ""},
      {"", nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.home) {
      setenv("HOME", c.home, 1);
    } else {
      unsetenv("HOME");
    }
    EXPECT_EQ(TokenCachePath(c.tokenFile), c.want) << c.tokenFile << " " << (c.home ? c.home : "-");
  }
  // If HOME was unset at the start, the last case has already left it so.
  if (oldHome) setenv("HOME", saved.c_str(), 1);
}

// A umask of 022 would let 0755 and 0644 through, so modes 0700 and 0600 show that the save itself
// asks for the narrower rights.
TEST(TokenCacheFile, FirstSaveCreatesPrivateFoldersAndFile) {
  TempDir tmp;
  const std::string path = tmp.path + "/a/b/token.json";
  ::umask(022);
  LogCapture log;
  ASSERT_TRUE(SaveTokenCache(path, FullToken()));
  EXPECT_EQ(ReadFile(path), EncodeCachedToken(FullToken()).value());
  EXPECT_EQ(ModeOf(tmp.path + "/a"), 0700u);
  EXPECT_EQ(ModeOf(tmp.path + "/a/b"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  // Nothing but the cache file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path + "/a/b"), fs::directory_iterator()), 1);
  EXPECT_TRUE(log.Lines().empty());

  auto loaded = LoadTokenCache(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->AccessToken, FullToken().AccessToken);
}

TEST(TokenCacheFile, BareFileNameLivesInTheWorkingDirectory) {
  TempDir tmp;
  auto old = fs::current_path();
  fs::current_path(tmp.path);
  ASSERT_TRUE(SaveTokenCache("token.json", FullToken()));
  auto loaded = LoadTokenCache("token.json");
  // Restored before the checks and before the folder is removed; the full path below then proves
  // where the relative name landed.
  fs::current_path(old);
  EXPECT_TRUE(fs::exists(tmp.path + "/token.json"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->RefreshToken, "rt-1");
}

TEST(TokenCacheFile, LoadProblems) {
  TempDir tmp;
  WriteFile(tmp.path + "/bad.json", R"({"expiry": 5})");
  WriteFile(tmp.path + "/empty.json", "{}");
  LogCapture log;
  EXPECT_FALSE(LoadTokenCache(""));
  EXPECT_FALSE(LoadTokenCache(tmp.path + "/missing.json"));
  EXPECT_FALSE(LoadTokenCache(tmp.path));  // a folder
  EXPECT_TRUE(log.Lines().empty());

  // A file holding {} loads successfully with an empty access token, so a caller cannot take a
  // successful load to mean there is a usable token.
  auto empty = LoadTokenCache(tmp.path + "/empty.json");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->AccessToken, "");

  EXPECT_FALSE(LoadTokenCache(tmp.path + "/bad.json"));
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Warning: failed to parse cached token file " + tmp.path +
                                     "/bad.json: \"expiry\" must be an RFC 3339 time "
                                     "string, found number 5"});
}

TEST(TokenCacheFile, SaveFailuresAreLoggedOnce) {
  TempDir tmp;
  // One case has a regular file where the parent folder should be, the other a folder where the
  // cache file should go, so the first fails at mkdir and the second only at the final rename.
  // These two entries are the 2 counted at the end.
  WriteFile(tmp.path + "/file", "x");
  fs::create_directory(tmp.path + "/dir.json");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {tmp.path + "/file/token.json", "Warning: failed to create token cache directory " +
                                          tmp.path + "/file: mkdir " + tmp.path +
                                          "/file: not a directory"},
      {tmp.path + "/dir.json",
       "Warning: failed to write cached token to " + tmp.path + "/dir.json: rename "},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the count of one line per failed save.
    LogCapture log;
    EXPECT_FALSE(SaveTokenCache(c.path, FullToken())) << c.path;
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << c.path;
    EXPECT_TRUE(lines[0].starts_with(c.want)) << lines[0];
  }
  // The failed write left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path), fs::directory_iterator()), 2);
}

// A place that someone else could have written is neither read nor written: the token there is
// ignored with the reason, a save is refused with the same reason, and the place stays as it was.
TEST(TokenCacheFile, UnsafePlacesAreNeitherReadNorWritten) {
  TempDir tmp;
  const std::string good = EncodeCachedToken(FullToken()).value();
  struct Case {
    const char* name;
    std::string dir;
    mode_t dirMode;
    std::function<void(const std::string& path)> place;  // null: no file there yet
    std::string reason;                                  // empty: a safe place
  } cases[] = {
      {"FIFO", "fifo", 0700, [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "it is not a regular file"},
      {"link to the user's own token", "link", 0700,
       [&](const std::string& p) {
         // The target is a valid token, so only the link can be the ground for refusal. It lies
         // outside the case's folder to keep the entry count there at 1.
         WriteFile(tmp.path + "/elsewhere.json", good);
         fs::create_symlink(tmp.path + "/elsewhere.json", p);
       },
       "it is a symbolic link"},
      {"no file yet, folder others can write", "open", 0777, nullptr,
       "its folder " + tmp.path + "/open lets others write to it (mode 0777)"},
      {"folder only its group can write", "group", 0770,
       [&](const std::string& p) {
         WriteFile(p, good);
         ::chmod(p.c_str(), 0600);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = tmp.path + "/" + c.dir;
    fs::create_directory(dir);
    // create_directory's mode is cut by the umask (0777 becomes 0755 under 022), so chmod sets the
    // exact one.
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    const std::string path = dir + "/token.json";
    if (c.place) c.place(path);
    struct stat before {};
    // lstat records the link itself, not what it points to.
    const bool existed = ::lstat(path.c_str(), &before) == 0;

    LogCapture log;
    // Loading comes first: after a successful save the load would find the token just written, not
    // the one placed there.
    auto loaded = LoadTokenCache(path);
    Status saved = SaveTokenCache(path, FullToken());
    if (c.reason.empty()) {
      EXPECT_TRUE(loaded);
      EXPECT_EQ(loaded.value_or(Token{}).AccessToken, FullToken().AccessToken);
      EXPECT_TRUE(saved);
      EXPECT_TRUE(log.Lines().empty());
      continue;
    }
    EXPECT_FALSE(loaded);
    EXPECT_FALSE(saved);
    if (!saved) EXPECT_EQ(saved.error().text, c.reason);
    std::vector<std::string> want;
    // With no file present the load has nothing to ignore and stays silent, so only the save
    // warns.
    if (existed) want.push_back("Warning: ignoring cached token file " + path + ": " + c.reason);
    want.push_back("Warning: not saving the token to " + path + ": " + c.reason);
    EXPECT_EQ(log.Lines(), want);
    // Nothing was put there: the same entry, or still none, and no temporary file beside it.
    struct stat after {};
    EXPECT_EQ(::lstat(path.c_str(), &after) == 0, existed);
    if (existed) {
      // Replacing the entry by a rename would bring in another inode, so an equal number shows it
      // was left in place.
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()),
              existed ? 1 : 0);
  }
}

TEST(TokenCacheFile, ReadersNeverSeeAHalfWrittenFile) {
  TempDir tmp;
  const std::string path = tmp.path + "/token.json";
  ASSERT_TRUE(SaveTokenCache(path, FullToken()));
  // Serialises the writers only. The reader takes no lock, so what it sees depends on how a save
  // replaces the file.
  std::mutex saveMu;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      std::string text = ReadFile(path);
      if (!DecodeCachedToken(text)) ++torn;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        Token t = FullToken();
        // Tokens of different lengths, so a torn write could not pass for a whole one.
        t.AccessToken = std::string(static_cast<size_t>(100 + w * 700 + i), 'a' + w);
        // Writer 0 makes tokens of 100 to 149 characters and writer 3 of 2200 to 2249, each writer
        // with its own letter.
        std::lock_guard lock(saveMu);
        EXPECT_TRUE(SaveTokenCache(path, t));
      }
    });
  }
  // The writers are joined before done is set, so the reader keeps running through all 200 saves;
  // joining it before setting done would wait forever.
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  // Which writer saves last is up to scheduling, so only a whole token is asked for, not a
  // particular one.
  EXPECT_TRUE(DecodeCachedToken(ReadFile(path)));
}

}  // namespace
}  // namespace vorn
