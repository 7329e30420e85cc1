// The status file a durable run keeps and what -status makes of it: files refused for what they
// are (not an outage) are listed with their reason, apart from what is pending, and do not
// change the exit status.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/file_io.h"
#include "base/json.h"
#include "mirror_helpers.h"
#include "service/status_command.h"
#include "state/delivery_board.h"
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
