// Every flush that durability rests on goes through base/flush.h: each operation that writes
// something durable flushes what it must, of the right kind, in the right order (a new file's
// data before the rename that puts it in place, the folder after it), and an operation whose
// flush fails says so and replaces nothing.
#include "base/flush.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file_io.h"
#include "mirror/file_ops.h"
#include "process.h"
#include "state/listing_log.h"
#include "state/pending_journal.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Each flush as "<kind> <name> [<content>]": the flushed file's name (a temporary one as "~") or
// the folder's, and what the watched file held when it came.
struct Recorder {
  std::vector<std::string> seen;
  fs::path watched;  // whose content is noted at every flush
  int failing = -1;  // the index of the flush that fails
};
Recorder* recorder = nullptr;

std::string nameOf(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  if (n <= 0) return "?";
  const std::string name = fs::path(std::string(buf, static_cast<size_t>(n))).filename().string();
  // A temporary file: named ".<name>.<random>~", or unnamed ("#<inode> (deleted)").
  const bool temporary = (!name.empty() && name.back() == '~') || name.ends_with(" (deleted)");
  return temporary ? "~" : name;
}

int recording(FlushKind kind, int fd) {
  static const char* const kinds[] = {"data", "folder", "filesystem"};
  std::string entry = std::string(kinds[static_cast<int>(kind)]) + " " + nameOf(fd);
  if (!recorder->watched.empty()) entry += " [" + ReadFile(recorder->watched) + "]";
  recorder->seen.push_back(entry);
  if (static_cast<int>(recorder->seen.size()) - 1 == recorder->failing) {
    errno = EIO;
    return -1;
  }
  switch (kind) {
    case FlushKind::kFileSystem:
      return ::syncfs(fd);
    default:
      return ::fsync(fd);
  }
}

struct ScopedRecorder {
  explicit ScopedRecorder(Recorder& r) {
    recorder = &r;
    SetFlushForTesting(recording);
  }
  ~ScopedRecorder() {
    SetFlushForTesting(nullptr);
    recorder = nullptr;
  }
};

struct Case {
  const char* name;
  // Prepares the files in dir and returns the operation, the file whose content is noted, and
  // the flushes it must make.
  std::function<std::function<bool()>(const fs::path& dir)> prepare;
  const char* watched;
  std::vector<std::string> flushes;
  // With the flush at this index failing: what the watched file must hold afterwards.
  int failing;
  const char* afterFailure;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"an atomic write",
       [](const fs::path& d) {
         WriteFile(d / "f", "old");
         return [d] { return WriteFileAtomic((d / "f").string(), "new").has_value(); };
       },
       "f",
       {"data ~ [old]", "folder dir [new]"},
       0,
       "old"},
      {"a copy",
       [](const fs::path& d) {
         WriteFile(d / "src", "new");
         WriteFile(d / "f", "old");
         return [d] { return CopyFile((d / "src").string(), (d / "f").string()).has_value(); };
       },
       "f",
       {"data ~ [old]", "folder dir [new]"},
       1,
       "new"},
      {"a batch of copies",
       [](const fs::path& d) {
         WriteFile(d / "src", "new");
         WriteFile(d / "f", "old");
         return [d] {
           CopyBatch batch;
           if (!batch.Add((d / "src").string(), (d / "f").string())) return false;
           auto results = batch.Commit();
           return results.size() == 1 && results[0].has_value();
         };
       },
       "f",
       {"filesystem ~ [old]", "folder dir [new]"},
       0,
       "old"},
      {"a journal's records",
       [](const fs::path& d) {
         auto j = std::shared_ptr<PendingJournal>(
             PendingJournal::Open((d / "pending").string())->release());
         (void)j->Add("/w/a");
         return [j] { return j->Sync().has_value(); };
       },
       "",
       {"data pending"},
       0,
       nullptr},
      {"a listing log's record",
       [](const fs::path& d) {
         auto log =
             std::shared_ptr<ListingLog>(ListingLog::Create((d / "log").string(), 7)->release());
         return [log] {
           return log->Append({ListingChange{true, SavedEntry{{}, "/w/a"}}}).has_value();
         };
       },
       "",
       {"data log"},
       0,
       nullptr},
  };
  return all;
}

TEST(FlushTest, EachDurableWriteFlushesWhatItMustInOrder) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    for (const bool fail : {false, true}) {
      TempDir tmp;
      const fs::path d = tmp.path() / "dir";
      fs::create_directories(d);
      auto op = c.prepare(d);
      Recorder r;
      if (*c.watched != '\0') r.watched = d / c.watched;
      r.failing = fail ? c.failing : -1;
      bool ok = false;
      {
        ScopedRecorder scoped(r);
        ok = op();
      }
      if (!fail) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(r.seen, c.flushes);
        continue;
      }
      EXPECT_FALSE(ok) << "a failed flush went unnoticed";
      if (c.afterFailure != nullptr) {
        EXPECT_EQ(ReadFile(d / c.watched), c.afterFailure);
      }
    }
  }
}

}  // namespace
}  // namespace vorn
