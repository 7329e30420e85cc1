// The status file a durable run keeps and what -status makes of it: files refused for what they
// are (not an outage) are listed with their reason, apart from what is pending, and do not
// change the exit status.
#include "durable/status_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "base/json.h"
#include "delivery/delivery_board.h"
#include "entries.h"
#include "mirror_helpers.h"
#include "service/status_command.h"
#include "state/held_removals.h"
#include "state/listing_file.h"
#include "state/listing_log.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(DeliveryBoardTest, RefusalIsNewOncePerReasonAndGoesWithForget) {
  DeliveryBoard& board = DeliveryBoard::Process();
  const std::string path = "/board/a.txt";
  EXPECT_TRUE(board.Refuse(path, "one"));
  EXPECT_FALSE(board.Refuse(path, "one"));  // logged once
  EXPECT_TRUE(board.Refuse(path, "two"));   // a new reason is news again
  board.Failed(path, 1, std::chrono::seconds(1), "boom");
  EXPECT_TRUE(board.Refuse(path, "two")) << "a failed attempt in between ends the refusal";
  EXPECT_FALSE(board.Get(path)) << "a refused path is not pending";
  board.Forget(path);
  EXPECT_TRUE(board.Refused().empty());
  EXPECT_TRUE(board.Refuse(path, "two"));
  board.Forget(path);
}

// A held file that cannot be read whole: read strictly it fails with what is wrong; read
// leniently it gives the entries of the whole lines that read, the same text, and the folders
// those lines name (what a start then holds everything under).
TEST(HeldRemovalsFile, ADamagedFileGivesTheLinesThatReadAndTheFoldersTheyName) {
  const std::string header = "vornfilesync held removals 1\n";
  auto line = [&](const std::string& folder, const std::string& path) {
    return EncodeHeldRemovals({HeldRemoval{testing::Meta(2, 3, 4, 5, 6), folder, path, "why", 1}})
        .substr(header.size());
  };
  const std::string a = line("/f", "/f/a"), b = line("/g", "/g/b");
  ASSERT_EQ(EncodeHeldRemovals({}), header);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> paths;    // the entries read
    std::string damage;                // "" when whole
    std::vector<std::string> folders;  // named, with damage
  };
  const std::vector<Case> cases = {
      {"whole", header + a + b, {"/f/a", "/g/b"}, "", {}},
      {"cut short in its third line",
       header + a + b.substr(0, 20),
       {"/f/a"},
       "held removals: line 3 is cut short",
       {"/f"}},
      {"a line garbled",
       header + "#" + a.substr(1) + b,
       {"/g/b"},
       "held removals: line 2 is not a JSON object",
       {"/g"}},
      {"a line that lacks a field",
       header + R"({"folder":"/h","path":"/h/c"})" + "\n" + a,
       {"/f/a"},
       "held removals: line 2 lacks a field or has one of the wrong kind",
       {"/f", "/h"}},
      {"its header lost",
       "vornfilesync held rem\n" + b,
       {"/g/b"},
       "held removals: not a file of this format",
       {"/g"}},
      {"cut short in its first line",
       header + a.substr(0, 20),
       {},
       "held removals: line 2 is cut short",
       {}},
      {"empty", "", {}, "held removals: the file is empty", {}},
      {"written by an older version",
       header + line("/f", "/f/old \xEF\xBF\xBD"),
       {"/f/old \xEF\xBF\xBD"},
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldDamage damage;
    auto lenient = DecodeHeldRemovals(c.text, &damage);
    ASSERT_TRUE(lenient);
    std::vector<std::string> paths;
    for (const auto& h : *lenient) paths.push_back(h.path);
    EXPECT_EQ(paths, c.paths);
    EXPECT_EQ(damage.what, c.damage);
    EXPECT_EQ(damage.folders, c.folders);
    auto strict = DecodeHeldRemovals(c.text);
    EXPECT_EQ(strict.has_value(), c.damage.empty());
    if (!strict) {
      EXPECT_EQ(strict.error().text, c.damage);
    }
  }
}

// The accept file names the folders it was written for, whatever their names end in, and a
// line written by hand is read with the blanks around it and trailing slashes taken off.
TEST(AcceptFile, NamesExactlyTheFoldersItWasWrittenFor) {
  for (const std::string folder : {"/srv/data", "/srv/data ", "/srv/tab\t", "/srv/cr\r", "/"}) {
    SCOPED_TRACE(folder);
    const Acceptance read = ParseAcceptance(EncodeAcceptance({folder, "/other"}));
    EXPECT_FALSE(read.all);
    EXPECT_TRUE(read.Accepts(folder));
    EXPECT_TRUE(read.Accepts("/other"));
    EXPECT_EQ(read.folders, (std::vector<std::string>{folder, "/other"}));
  }
  EXPECT_FALSE(ParseAcceptance(EncodeAcceptance({"/srv/data "})).Accepts("/srv/data"));
  const struct {
    const char* text;
    bool all;
    std::vector<std::string> folders;
  } byHand[] = {
      {"", true, {}},
      {"\n \t\r\n", true, {}},
      {"  /srv/data//  \r\n/srv/b", false, {"/srv/data", "/srv/b"}},
  };
  for (const auto& c : byHand) {
    const Acceptance read = ParseAcceptance(c.text);
    EXPECT_EQ(read.all, c.all) << c.text;
    EXPECT_EQ(read.folders, c.folders) << c.text;
  }
}

// Names whose line feed would make -status print lines of their own.
const std::string kForgedRefused = "/w/in/r\nPending copies/uploads: 0 (as of never)";
const std::string kForgedPending = "/w/in/p\nHeld removals: 0";

class StatusFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("status_file_test." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    DeliveryBoard::Process().Forget("/w/in/outside");
    DeliveryBoard::Process().Forget("/w/in/b:c");
    DeliveryBoard::Process().Forget(kForgedRefused);
    DeliveryBoard::Process().Forget(kForgedPending);
    fs::remove_all(dir);
  }
  fs::path dir;
};

TEST_F(StatusFileTest, RefusedFilesAreListedWithTheirReasonButNotPending) {
  auto journal = PendingJournal::Open((dir / "pending").string());
  ASSERT_TRUE(journal) << journal.error().text;
  DeliveryBoard::Process().Refuse("/w/in/outside", "a link that leads out of the watched folders");
  DeliveryBoard::Process().Refuse("/w/in/b:c", "the mirror's file system cannot hold the name");
  StatusFile file(dir.string());
  file.Update(**journal, true);

  auto text = ReadWholeFile((dir / "status").string());
  ASSERT_TRUE(text);
  auto json = ParseJson(*text);
  ASSERT_TRUE(json) << *text;

  StatusRequest request;
  request.stateDir = dir.string();
  int code = -1;
  const std::string shown = testing::CaptureStdout([&] { code = RunStatus(request); });
  EXPECT_EQ(code, 0) << "refused files are not pending: " << shown;
  EXPECT_NE(shown.find("Pending copies/uploads: 0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Not copied or uploaded: 2\n"
                       "  /w/in/b:c: the mirror's file system cannot hold the name\n"
                       "  /w/in/outside: a link that leads out of the watched folders\n"),
            std::string::npos)
      << shown;

  request.json = true;
  const std::string asJson = testing::CaptureStdout([&] { code = RunStatus(request); });
  EXPECT_EQ(code, 0);
  auto parsed = ParseJson(asJson);
  ASSERT_TRUE(parsed) << asJson;
  const JsonValue* list = nullptr;
  for (const auto& [k, v] : parsed->members)
    if (k == "notDelivered") list = &v;
  ASSERT_NE(list, nullptr) << asJson;
  ASSERT_EQ(list->items.size(), 2u) << asJson;
  EXPECT_EQ(list->items[1].members[0].second.text, "/w/in/outside");
  EXPECT_EQ(list->items[1].members[1].second.text, "a link that leads out of the watched folders");

  // Once the file changes and is delivered, the refusal is gone from the next status.
  DeliveryBoard::Process().Forget("/w/in/outside");
  file.Update(**journal, true);
  const std::string after = testing::CaptureStdout([&] { code = RunStatus(request); });
  EXPECT_EQ(after.find("/w/in/outside"), std::string::npos) << after;
}

// Every state file keeps a path's bytes as they are, UTF-8 or not: what a start reads back is
// the path on disk, and the status command shows those bytes (its JSON in the byte-exact form).
TEST_F(StatusFileTest, EveryStateFileKeepsPathsByteExact) {
  const std::vector<std::string> paths = {
      "/w/in/caf\xE9",                 // a byte that starts no sequence
      "/w/in/\xFF\xFE/cut \xC3",       // several, and a sequence cut short
      "/w/in/ok-\xC3\xA9",             // valid UTF-8
      "/w/in/\xED\xA0\x80",            // the bytes of a surrogate
      "/w/in/back\\udcff \"quoted\"",  // text that looks like the escape
  };
  const std::string root = "/w/in";
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* name;
    std::function<std::vector<std::string>()> writeAndRead;
  };
  const std::vector<Case> cases = {
      {"pending journal",
       [&] {
         {
           auto journal = PendingJournal::Open((dir / "pending").string());
           EXPECT_TRUE(journal);
           for (const auto& p : paths) EXPECT_TRUE((*journal)->Add(p));
         }
         std::vector<std::string> out;
         auto read = PendingJournal::ReadOnly((dir / "pending").string());
         EXPECT_TRUE(read);
         for (const auto& [p, e] : *read) out.push_back(p);
         return out;
       }},
      {"saved listing and its log",
       [&] {
         ListingEncoder enc({SavedRoot{root, 1}});
         enc.Add(root, testing::Meta(0, S_IFDIR | 0755, 1, 1, 1));
         enc.Add(paths[0], testing::Meta(1, S_IFREG | 0644, 1, 1, 2));
         const std::string listing = enc.Finish();
         EXPECT_TRUE(WriteFileAtomic((dir / "listing").string(), listing));
         auto log = ListingLog::Create((dir / "listing-log").string(), ListingId(listing));
         EXPECT_TRUE(log);
         std::vector<ListingChange> changes;
         for (size_t i = 1; i < paths.size(); ++i)
           changes.push_back(
               {false, SavedEntry{testing::Meta(1, S_IFREG | 0644, 1, 1, 3 + i), paths[i]}});
         EXPECT_TRUE((*log)->Append(changes));
         std::string note;
         auto read =
             ReadListingWithLog((dir / "listing").string(), (dir / "listing-log").string(), &note);
         EXPECT_TRUE(read);
         std::vector<std::string> out;
         for (const auto& e : read->entries)
           if (e.path != root) out.push_back(e.path);
         return out;
       }},
      {"held removals",
       [&] {
         std::vector<HeldRemoval> held;
         for (const auto& p : paths) held.push_back(HeldRemoval{{}, root, p, "gone with " + p});
         EXPECT_TRUE(WriteHeldRemovals(dir.string(), held));
         std::vector<std::string> out;
         auto read = ReadHeldRemovals(dir.string());
         EXPECT_TRUE(read) << read.error().text;
         for (const auto& h : *read) {
           EXPECT_EQ(h.reason, "gone with " + h.path);
           out.push_back(h.path);
         }
         return out;
       }},
      {"status file, as the status command shows it",
       [&] {
         auto journal = PendingJournal::Open((dir / "pending").string());
         EXPECT_TRUE(journal);
         for (const auto& p : paths) EXPECT_TRUE((*journal)->Add(p));
         StatusFile(dir.string()).Update(**journal, true);
         StatusRequest request;
         request.stateDir = dir.string();
         const std::string text = testing::CaptureStdout([&] { RunStatus(request); });
         std::vector<std::string> out;
         for (const auto& p : paths)
           if (text.find("\n  " + p + ": not tried yet or under way\n") != std::string::npos)
             out.push_back(p);
         request.json = true;
         const std::string json = testing::CaptureStdout([&] { RunStatus(request); });
         auto parsed = ParseJson(json, {.byteEscapes = true});
         EXPECT_TRUE(parsed) << json;
         for (const auto& [k, v] : parsed->members) {
           if (k != "pending") continue;
           std::vector<std::string> listed;
           for (const auto& item : v.items) listed.push_back(item.members.at(0).second.text);
           EXPECT_EQ(sorted(listed), sorted(paths)) << json;
         }
         return out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(sorted(c.writeAndRead()), sorted(paths));
  }
}

// The paths -status prints are the watched trees' names, anyone's to choose: each stays on its
// line, its control characters escaped.
TEST_F(StatusFileTest, NamesWithLineBreaksStayOnTheirLine) {
  auto journal = PendingJournal::Open((dir / "pending").string());
  ASSERT_TRUE(journal) << journal.error().text;
  ASSERT_TRUE((*journal)->Add(kForgedPending));
  DeliveryBoard::Process().Failed(kForgedPending, 1, std::chrono::seconds(60), "bad\r\nanswer");
  DeliveryBoard::Process().Refuse(kForgedRefused, "a reason\nwith a break");
  StatusFile file(dir.string());
  file.Update(**journal, true);

  StatusRequest request;
  request.stateDir = dir.string();
  const std::string shown = testing::CaptureStdout([&] { (void)RunStatus(request); });
  struct Case {
    const char* name;
    std::string escaped;  // the start of the line that holds the value
    std::string forged;   // a line the value must not make
  } cases[] = {
      {"pending path and its error", "  /w/in/p\\nHeld removals: 0: 1 failed attempt(s)",
       "Held removals: 0: 1 failed attempt(s)"},
      {"refused path and its reason",
       "  /w/in/r\\nPending copies/uploads: 0 (as of never): a reason\\nwith a break",
       "Pending copies/uploads: 0 (as of never): a reason"},
  };
  std::vector<std::string> lines;
  std::istringstream in(shown);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  for (const auto& c : cases) {
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& l) { return l.starts_with(c.escaped); }))
        << c.name << "\n"
        << shown;
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.starts_with(c.forged); }))
        << c.name << "\n"
        << shown;
  }
  EXPECT_NE(shown.find("last error: bad\\r\\nanswer\n"), std::string::npos) << shown;
}

}  // namespace
}  // namespace vorn
