// The status file a durable run keeps and what -status makes of it: files refused for what they
// are (not an outage) are listed with their reason, apart from what is pending, and do not
// change the exit status.
#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace vorn
