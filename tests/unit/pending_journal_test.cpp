#include "state/pending_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "process.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

class PendingJournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<PendingJournal> open(std::string* damage = nullptr) {
    auto j = PendingJournal::Open(path, damage);
    EXPECT_TRUE(j) << j.error().text;
    return j ? std::move(*j) : nullptr;
  }
  TempDir dir;
  std::string path = (dir.path() / "pending").string();
};

TEST_F(PendingJournalTest, WhatWasNotDoneIsPendingAfterAReopen) {
  {
    auto j = open();
    ASSERT_TRUE(j->Add("/w/a"));
    ASSERT_TRUE(j->Add("/w/b"));
    ASSERT_TRUE(j->Add("/w/a"));  // already pending: one entry
    ASSERT_TRUE(j->Done("/w/b"));
    ASSERT_TRUE(j->Done("/w/never"));
    ASSERT_TRUE(j->Add("/w/c"));
    EXPECT_EQ(j->Count(), 2u);
    // Dropped without a Done for a or c: a crash between attempt and success.
  }
  auto j = open();
  EXPECT_EQ(j->Paths(), (std::vector<std::string>{"/w/a", "/w/c"}));
  EXPECT_TRUE(j->Contains("/w/c"));
  EXPECT_FALSE(j->Contains("/w/b"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PendingJournalTest, ATornTailIsDroppedAndTheRestKept) {
  {
    auto j = open();
    ASSERT_TRUE(j->Add("/w/first"));
    ASSERT_TRUE(j->Add("/w/second"));
  }
  const std::string whole = ReadFile(path);
  struct Case {
    std::string name, bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"cut inside the last record", whole.substr(0, whole.size() - 3), {"/w/first"}},
      {"cut inside the length", whole.substr(0, whole.size() - 17), {"/w/first"}},
      {"garbage appended", whole + std::string("\x05\x00\x00\x00Pxx", 7), {"/w/first", "/w/second"}},
      {"flipped byte in the last path", [&] {
         std::string b = whole;
         b[b.size() - 6] ^= 1;
         return b;
       }(), {"/w/first"}},
      {"empty file", "", {}},
  };
  for (const auto& c : cases) {
    WriteFile(path, c.bytes);
    std::string damage;
    auto j = open(&damage);
    ASSERT_TRUE(j) << c.name;
    EXPECT_EQ(j->Paths(), c.want) << c.name;
    EXPECT_EQ(damage.empty(), c.bytes == whole || c.bytes.empty()) << c.name << ": " << damage;
    // The damage is repaired at open: a second open finds a whole file.
    j.reset();
    std::string again;
    auto k = open(&again);
    EXPECT_EQ(again, "") << c.name;
    EXPECT_EQ(k->Paths(), c.want) << c.name;
  }
}

TEST_F(PendingJournalTest, DoneRecordsAreCompactedAway) {
  auto j = open();
  for (int i = 0; i < 5000; ++i) {
    ASSERT_TRUE(j->Add("/w/file-" + std::to_string(i)));
    ASSERT_TRUE(j->Done("/w/file-" + std::to_string(i)));
  }
  ASSERT_TRUE(j->Add("/w/left"));
  ASSERT_TRUE(j->Sync());
  EXPECT_LT(fs::file_size(path), 200'000u) << "10,000 records of ~25 bytes were not compacted";
  j.reset();
  EXPECT_EQ(open()->Paths(), std::vector<std::string>{"/w/left"});
}

TEST_F(PendingJournalTest, AnUnreadableJournalIsAnError) {
  fs::create_directory(path);  // a folder where the file should be
  EXPECT_FALSE(PendingJournal::Open(path));
}

}  // namespace
}  // namespace vorn
