// -verify through the built binary: each way a mirror can differ from its watched folder is
// reported once with its exit status 3, an equal mirror gives 0, what the service leaves out
// (excludes, the name filter, copies in flight) is neither missing nor extra, the JSON document
// parses, a configuration that cannot be verified exits 1, and a mirror the service itself made
// verifies equal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "notify_socket.h"
#include "process.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test builds a watched folder and a mirror, writes a configuration, runs the binary with
// -verify and compares the exact output. populateBoth makes the two trees equal, so whatever a
// test changes afterwards is the only thing that may be reported. Most tests need no running
// service, since -verify is a run of its own; only the last one starts the service and lets it
// build the mirror.
class VerifyTest : public WatchRunFixture {
 public:
  void TearDown() override {
    // A test that started the service may end early on a failed ASSERT, so the process is stopped
    // here and not in the test body. In tests that start none, proc is empty.
    if (proc) proc->Kill();
  }

  // The same small tree in the watched folder and its mirror, modes and times alike.
  void populateBoth() {
    // The tree has five entries below each root: a.txt, sub, sub/b.txt, sub/deep and
    // sub/deep/c.bin. The expected entry counts in the tests start from that five. Modes are set
    // explicitly because the umask would otherwise decide them, and some expected lines quote 0644
    // and 0755.
    for (const fs::path& root : {in, mirror / "in"}) {
      fs::create_directories(root / "sub" / "deep");
      WriteFile(root / "a.txt", "alpha");
      WriteFile(root / "sub" / "b.txt", "bravo-bravo");
      // Large enough for a case below to place its only differing byte far into the file, at
      // offset 150001.
      WriteFile(root / "sub" / "deep" / "c.bin", std::string(200000, 'c'));
      for (const char* p : {"a.txt", "sub/b.txt", "sub/deep/c.bin"})
        ::chmod((root / p).c_str(), 0644);
      for (const char* p : {"sub", "sub/deep"}) ::chmod((root / p).c_str(), 0755);
    }
  }

  // Runs to completion in the test's folder, so config.json must have been written before the
  // call. Extra flags go after the fixed ones.
  ProcessResult verify(std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-verify", "-c", "config.json"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunBinary(args, dir.str());
  }

  // Builds the closing line of the text report for exactly one watched folder; the test with
  // several folders spells its own out. The result is either "no differences" or the total
  // followed by the counts per kind.
  std::string summary(size_t entries, const std::string& result, bool checksum = false) const {
    return fmt::format(
        "Verified {} entries of 1 watched folder(s) against the mirror {} ({}): {}\n", entries,
        mirror.string(), checksum ? "contents read" : "contents not read; -checksum reads them",
        result);
  }
};

// One way of differing: what is changed after both trees are alike, and the one line it gives.
struct Difference {
  const char* name;
  std::string topKeys;  // more configuration keys, each with its leading comma
  std::vector<std::string> flags;
  std::function<void(const fs::path& in, const fs::path& mirrored)> change;
  size_t entries;  // compared: the tree's five, less what lies in a missing folder, plus a new name
  std::string line;  // after "<in>/"; empty: no difference expected
  // The count for the one kind expected, as it stands in the summary after "1 difference(s): ". It
  // is empty when no difference is expected.
  std::string counted;
};

// Runs one table of cases, each with a single change to otherwise equal trees. Comparing the whole
// output, and not searching it, is what proves that a change is reported once and under one kind
// only. For instance, a file replaced by a folder must not also count as a size difference.
TEST_F(VerifyTest, ReportsEachKindOfDifferenceOnceAndExitsThree) {
  const std::string m = (mirror / "in").string();
  const std::vector<Difference> cases = {
      {"missing file",
       "",
       {},
       [](auto&, auto& d) { fs::remove(d / "sub" / "b.txt"); },
       5,
       "sub/b.txt: missing from the mirror",
       "1 missing"},
      {"missing folder",
       "",
       {},
       [](auto&, auto& d) { fs::remove_all(d / "sub" / "deep"); },
       4,
       "sub/deep: missing from the mirror: a folder, nothing beneath it compared",
       "1 missing"},
      {"extra",
       "",
       {},
       [](auto&, auto& d) { WriteFile(d / "old.txt", "old"); },
       6,
       "old.txt: extra in the mirror: " + m + "/old.txt",
       "1 extra"},
      {"type",
       "",
       {},
       [](auto&, auto& d) {
         fs::remove(d / "a.txt");
         fs::create_directory(d / "a.txt");
       },
       5,
       "a.txt: of another type: a file, in the mirror a folder",
       "1 of another type"},
      {"size",
       "",
       {},
       [](auto&, auto& d) { WriteFile(d / "a.txt", "alpha++"); },
       5,
       "a.txt: of another size: 5 bytes, in the mirror 7 bytes",
       "1 of another size"},
      {"link target with keepLinks",
       R"(, "keepLinks": true)",
       {},
       [](auto& s, auto& d) {
         // With keepLinks the links themselves are compared, so differing targets are enough for a
         // difference. The link is a new name on both sides, which raises the count from five to
         // six.
         fs::create_symlink("a.txt", s / "ln");
         fs::create_symlink("sub/b.txt", d / "ln");
       },
       6,
       R"(ln: another link target: "a.txt", in the mirror "sub/b.txt")",
       "1 other link target"},
      {"a link mirrored as a link without keepLinks",
       "",
       {},
       [](auto& s, auto& d) {
         // Both sides hold the same link, yet they differ: without keepLinks the watched side is
         // followed to the file it points at, so the mirror is expected to hold a regular file
         // there.
         fs::create_symlink("a.txt", s / "ln");
         fs::create_symlink("a.txt", d / "ln");
       },
       6,
       "ln: of another type: a file (through a symbolic link), in the mirror a symbolic link",
       "1 of another type"},
      {"link followed without keepLinks",
       "",
       {"-checksum"},
       [](auto& s, auto& d) {
         // The watched link leads to "alpha" and the mirror holds "alpHa". Both are five bytes
         // long, so only reading the contents can tell them apart. Offsets count from zero, which
         // makes the capital H byte 3.
         fs::create_symlink("a.txt", s / "ln");
         WriteFile(d / "ln", "alpHa");
       },
       6,
       "ln: other content: first difference at byte 3",
       "1 other content"},
      {"mode bits with keepModes",
       R"(, "keepModes": true)",
       {},
       [](auto&, auto& d) { ::chmod((d / "sub" / "b.txt").c_str(), 0600); },
       5,
       "sub/b.txt: other permission bits: 0644, in the mirror 0600",
       "1 other permission bits"},
      {"folder mode bits with keepModes",
       R"(, "keepModes": true)",
       {},
       [](auto& s, auto&) { ::chmod((s / "sub" / "deep").c_str(), 0700); },
       5,
       "sub/deep: other permission bits: 0700, in the mirror 0755",
       "1 other permission bits"},
      {"content with -checksum",
       "",
       {"-checksum"},
       [](auto&, auto& d) {
         std::string c(200000, 'c');
         // The length stays at 200000, so the size check passes and the content check has to find
         // this byte.
         c[150001] = 'x';
         WriteFile(d / "sub" / "deep" / "c.bin", c);
       },
       5,
       "sub/deep/c.bin: other content: first difference at byte 150001",
       "1 other content"},
      // The same changes that must not count.
      {"content without -checksum",
       "",
       {},
       [](auto&, auto& d) { WriteFile(d / "a.txt", "ALPHA"); },
       5,
       "",
       ""},
      {"mode bits without keepModes",
       "",
       {},
       [](auto&, auto& d) { ::chmod((d / "a.txt").c_str(), 0600); },
       5,
       "",
       ""},
      {"link target without keepLinks",
       "",
       {},
       [](auto& s, auto& d) {
         // The link is followed to a.txt, which holds "alpha", the same five bytes as the regular
         // file in the mirror. A link on one side and a file on the other is then no difference.
         fs::create_symlink("a.txt", s / "ln");
         WriteFile(d / "ln", "alpha");
       },
       6,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees are rebuilt for each case, since a leftover link, folder or mode from the case
    // before would be reported as a second difference.
    fs::remove_all(in);
    fs::remove_all(mirror / "in");
    populateBoth();
    writeConfig(c.topKeys);
    c.change(in, mirror / "in");
    auto r = verify(c.flags);
    // The only flag used in the table is -checksum, so having any flag means that contents are
    // read. A case with another flag would need its own way to choose the summary text.
    const bool checksum = !c.flags.empty();
    if (c.line.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(r.out, summary(c.entries, "no differences", checksum));
      continue;
    }
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, in.string() + "/" + c.line + "\n" +
                         summary(c.entries, "1 difference(s): " + c.counted, checksum));
  }
}

TEST_F(VerifyTest, ExcludedAndFilteredEntriesAndCopiesInFlightAreNeitherMissingNorExtra) {
  writeConfig(R"(, "exclude": ["*.o", "build/"])");
  populateBoth();
  // Left out on the watched side only...
  WriteFile(in / "x.o", "object");
  // The pattern "build/" excludes a folder at any depth: here at the top of the watched folder,
  // and further down as sub/build in the mirror.
  fs::create_directories(in / "build");
  WriteFile(in / "build" / "y.txt", "built");
  // No exclude pattern matches this name or draft$ in the mirror; it is the name filter that
  // leaves them out.
  WriteFile(in / "notes.txt~", "editor");
  // ...and on the mirror's side only: a copy in flight under its hidden name among them.
  WriteFile(mirror / "in" / "z.o", "object");
  fs::create_directories(mirror / "in" / "sub" / "build");
  WriteFile(mirror / "in" / ".a.txt.0123456789abcdef~", "alp");
  WriteFile(mirror / "in" / "draft$", "d");
  // A folder whose name the filter fails is not compared, but what it holds is.
  for (const fs::path& root : {in, mirror / "in"}) {
    fs::create_directories(root / "junk$");
    WriteFile(root / "junk$" / "inner.txt", "inner");
  }
  auto r = verify();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Six is the usual five plus junk$/inner.txt. The excluded and filtered names, junk$ itself
  // among them, are not counted.
  EXPECT_EQ(r.out, summary(6, "no differences"));

  fs::remove(mirror / "in" / "junk$" / "inner.txt");
  WriteFile(mirror / "in" / "junk$" / "stray.txt", "s");
  r = verify();
  EXPECT_EQ(r.status, 3) << r.err;
  // The count rises to seven because inner.txt is still compared, as missing, and stray.txt adds a
  // name found only in the mirror.
  EXPECT_EQ(r.out, in.string() + "/junk$/inner.txt: missing from the mirror\n" + in.string() +
                       "/junk$/stray.txt: extra in the mirror: " + (mirror / "in").string() +
                       "/junk$/stray.txt\n" + summary(7, "2 difference(s): 1 missing, 1 extra"));
}

TEST_F(VerifyTest, JsonDocumentHoldsEveryDifferenceAndTheCounts) {
  writeConfig(R"(, "keepModes": true)");
  populateBoth();
  fs::remove(mirror / "in" / "a.txt");
  // Cutting "bravo-bravo" to "bravo" gives sizes 11 and 5. Together with the mode change on the
  // next line, this one file yields two differences, so the report holds four for three changed
  // names.
  WriteFile(mirror / "in" / "sub" / "b.txt", "bravo");
  ::chmod((mirror / "in" / "sub" / "b.txt").c_str(), 0640);
  WriteFile(mirror / "in" / "sub" / "new.txt", "n");
  auto r = verify({"-json"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_FALSE(fs::exists(dir.path() / "default.log")) << "a one-shot command opens no log";
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["mirror"], mirror.string());
  ASSERT_EQ(j["folders"].size(), 1u);
  EXPECT_EQ(j["folders"][0]["folder"], in.string());
  EXPECT_EQ(j["folders"][0]["mirror"], (mirror / "in").string());
  EXPECT_EQ(j["checksum"], false);
  const auto& d = j["differences"];
  // The checks below index into this array, so its length has to be right before they run. The
  // order is fixed too: a.txt, then size before mode for sub/b.txt, then sub/new.txt.
  ASSERT_EQ(d.size(), 4u) << r.out;
  EXPECT_EQ(d[0], nlohmann::json({{"path", (in / "a.txt").string()},
                                  {"mirrorPath", (mirror / "in" / "a.txt").string()},
                                  {"kind", "missing"},
                                  {"type", "file"}}));
  EXPECT_EQ(d[1]["kind"], "size");
  EXPECT_EQ(d[1]["path"], (in / "sub" / "b.txt").string());
  EXPECT_EQ(d[1]["size"], 11);
  EXPECT_EQ(d[1]["mirrorSize"], 5);
  EXPECT_EQ(d[2]["kind"], "mode");
  EXPECT_EQ(d[2]["mode"], "0644");
  EXPECT_EQ(d[2]["mirrorMode"], "0640");
  EXPECT_EQ(d[3]["kind"], "extra");
  EXPECT_EQ(d[3]["mirrorType"], "file");
  // Every kind is present even when its count is zero. The entries are the tree's five plus
  // new.txt, which exists only in the mirror.
  EXPECT_EQ(j["summary"], nlohmann::json({{"entries", 6},
                                          {"differences", 4},
                                          {"missing", 1},
                                          {"extra", 1},
                                          {"type", 0},
                                          {"size", 1},
                                          {"target", 0},
                                          {"mode", 1},
                                          {"content", 0}}));
}

TEST_F(VerifyTest, SeveralWatchedFoldersAreComparedWithTheirOwnPlaces) {
  const fs::path photos = data / "photos";
  fs::create_directories(photos);
  // The place in the mirror exists but is empty, so the report names the one file p.jpg and not
  // the whole folder.
  fs::create_directories(mirror / "photos");
  populateBoth();
  WriteFile(photos / "p.jpg", "jpeg");
  // A watched folder inside another is compared once, as part of the outer one.
  WriteFile(dir.path() / "config.json",
            R"({"workDir": ")" + data.string() + R"(", "dstPath": ")" + mirror.string() +
                R"(", "vornCloud": {"bucketMappings": [{"folder": ")" + in.string() +
                R"(", "bucketId": "b1"}, {"folder": ")" + photos.string() +
                R"(", "bucketId": "b2"}, {"folder": ")" + (in / "sub").string() +
                R"(", "bucketId": "b3"}]}})");
  auto r = verify();
  EXPECT_EQ(r.status, 3) << r.err;
  // Six entries are the five of the first tree and p.jpg. The nested folder adds nothing: three
  // mappings give two watched folders, and its files are not counted twice.
  EXPECT_EQ(r.out, (photos / "p.jpg").string() +
                       ": missing from the mirror\nVerified 6 entries of 2 watched folder(s) "
                       "against the mirror " +
                       mirror.string() +
                       " (contents not read; -checksum reads them): 1 difference(s): 1 missing\n");
  // A watched folder whose place in the mirror is not there is one line.
  fs::remove_all(mirror / "photos");
  r = verify();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(r.out.starts_with(
      photos.string() + ": missing from the mirror: a folder, nothing beneath it compared\n"))
      << r.out;
}

// Exit status 1 means that no comparison took place, which keeps it apart from 3 for differences
// found. In each case the output stream stays empty and the reason goes to standard error.
TEST_F(VerifyTest, ExitsOneWhenThereIsNothingItCanCompare) {
  populateBoth();
  struct Refusal {
    const char* name;
    std::string config;  // empty: no configuration file
    std::string says;
  };
  // Shared by the cases that need a valid watched folder, so that the refusal comes from the one
  // setting each case gets wrong.
  const std::string folders = R"("bucketMappings": [{"folder": ")" + in.string() + R"("}])";
  const std::vector<Refusal> cases = {
      {"no configuration", "", "ERROR: cannot read the configuration: "},
      {"cloud mode", R"({"vornCloud": {"baseUrl": "http://127.0.0.1:1", )" + folders + "}}",
       "ERROR: cloud mode has no mirror to verify: the configuration has no \"dstPath\"\n"},
      {"durable uploads",
       R"({"dstPath": ")" + mirror.string() + R"(", "stateDir": ")" +
           (dir.path() / "state").string() +
           R"(", "vornCloud": {"baseUrl": "http://127.0.0.1:1", )" + folders + "}}",
       "ERROR: cloud mode has no mirror to verify: in durable mode with a \"baseUrl\" the service "
       "keeps uploads pending and never mirrors\n"},
      {"no mirror",
       R"({"dstPath": ")" + (dir.path() / "nowhere").string() + R"(", "vornCloud": {)" + folders +
           "}}",
       "ERROR: cannot read the mirror: open " + (dir.path() / "nowhere").string() +
           ": no such file or directory\n"},
      {"no watched folder",
       R"({"dstPath": ")" + mirror.string() +
           R"(", "vornCloud": {"bucketMappings": [{"folder": ")" + (dir.path() / "gone").string() +
           R"("}]}})",
       "ERROR: cannot read the watched folder: open " + (dir.path() / "gone").string() +
           ": no such file or directory\n"},
      {"no watched folders", R"({"dstPath": ")" + mirror.string() + R"("})",
       "ERROR: no watched folders: the configuration's \"vornCloud\" section names them in "
       "\"bucketMappings\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file of the previous case has to go first, because the case without a configuration
    // writes none and would otherwise read the old one.
    fs::remove(dir.path() / "config.json");
    if (!c.config.empty()) WriteFile(dir.path() / "config.json", c.config);
    auto r = verify();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the beginning is compared, since the first case gives just the fixed part of its
    // message.
    EXPECT_TRUE(r.err.starts_with(c.says)) << r.err;
  }
}

// The mirror the service makes verifies equal once it has caught up: links and modes kept,
// an excluded folder left out, a file copied through a link.
TEST_F(VerifyTest, TheServicesOwnMirrorVerifiesEqual) {
  populateBoth();
  // The ready-made copy is removed and only an empty folder left, so whatever verifies equal later
  // was put there by the service. The link, the 0755 mode and the excluded folder are all in place
  // before it starts.
  fs::remove_all(mirror / "in");
  fs::create_directories(mirror / "in");
  fs::create_symlink("sub/b.txt", in / "ln");
  ::chmod((in / "a.txt").c_str(), 0755);
  fs::create_directories(in / "cache");
  WriteFile(in / "cache" / "big.tmp", "x");
  writeConfig(
      R"(, "initialSync": true, "keepModes": true, "keepLinks": true, "exclude": ["cache/"])");
  NotifySocket notify{(dir.path() / "notify.sock").string()};
  launchReady(notify);
  // Copying takes time, so -verify is run again and again until it finds no difference. The run
  // after << happens only on failure, to show what still differs.
  ASSERT_TRUE(WaitFor([&] { return verify().status == 0; }, 60s)) << verify().out;
  EXPECT_EQ(verify({"-checksum"}).status, 0);
  // A change the service has not seen yet is a difference, until it has.
  drop(in / "sub" / "late.txt", "late");
  // Polls with -checksum, so the wait ends only when the contents of late.txt have arrived as well
  // as its name and size.
  ASSERT_TRUE(WaitFor([&] { return verify({"-checksum"}).status == 0; }, 60s)) << verify().out;
}

}  // namespace
}  // namespace vorn::testing
