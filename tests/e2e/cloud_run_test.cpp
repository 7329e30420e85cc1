// Cloud upload through the built binary against the fake storage service on 127.0.0.1: one
// upload of a file at a time, names that cannot be sent as they are, pending uploads of files
// removed or renamed while they were being sent, and answers that ask for very long waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>

#include "base/json.h"
#include "base/zoned_time.h"
#include "fake_storage_service.h"
#include "notify_socket.h"
#include "process.h"
#include "state/pending_journal.h"
#include "watch_run_fixture.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

FakeResponse created() { return {201, {}, R"({"cgid": "cg", "targetPath": "t"})"}; }
FakeResponse failing() { return {503, {}, "down"}; }

class CloudRunTest : public WatchRunFixture {
 protected:
  void SetUp() override {
    WatchRunFixture::SetUp();
    state = dir.path() / "state";
    ASSERT_TRUE(storage.Start());
    storage.ScriptSignedIn("b1", {created()});
  }
  void TearDown() override {
    storage.ReleaseUploads();
    if (proc) proc->Kill();
  }

  // Starts the service and waits until its first listing is done. cloudKeys: more keys of the
  // cloud section, each with its leading comma.
  void start(bool durable, int retryCount, const std::string& cloudKeys = "") {
    const std::string top = durable ? R"(, "stateDir": ")" + state.string() + "\"" : std::string();
    writeConfig(top, R"(, "baseUrl": ")" + storage.BaseUrl() + R"(", "retryCount": )" +
                         std::to_string(retryCount) + cloudKeys);
    launchReady(notify);
  }

  // The target path of a file under the working directory.
  std::string target(const fs::path& p) const { return fs::relative(p, data).string(); }
  // The accepted uploads, in bucket, whose form field name is name.
  size_t accepted(const std::string& name, const std::string& bucket = "b1") const {
    auto posts = storage.Requests("POST", "/Api/v1/Storage/" + bucket);
    return static_cast<size_t>(std::count_if(posts.begin(), posts.end(), [&](const auto& r) {
      auto part = ParseUploadedPart(r);
      return r.answered == 201 && part && part->name == name;
    }));
  }
  size_t linesEndingWith(const std::string& tail) const {
    auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& l) { return l.ends_with(tail); }));
  }
  // The numbers of pending files that the service told the service manager, in order.
  std::vector<int> pendingCounts() const {
    std::vector<int> out;
    const std::string prefix = "STATUS=Watching 1 folder(s); ";
    for (const auto& m : notify.Messages()) {
      for (size_t at = m.find(prefix); at != std::string::npos; at = m.find(prefix, at + 1))
        out.push_back(std::atoi(m.c_str() + at + prefix.size()));
    }
    return out;
  }
  ProcessResult status() const {
    return RunBinary({"-status", "-json", "-c", (dir.path() / "config.json").string()}, dir.str());
  }
  // The members of -status -json's document, and of each element of its list key.
  static std::vector<std::map<std::string, JsonValue>> listed(const ProcessResult& st,
                                                              const std::string& key) {
    std::vector<std::map<std::string, JsonValue>> out;
    auto doc = ParseJson(st.out);
    if (!doc) return out;
    for (const auto& [k, v] : doc->members) {
      if (k != key) continue;
      for (const auto& item : v.items) {
        out.emplace_back();
        for (const auto& [ik, iv] : item.members) out.back()[ik] = iv;
      }
    }
    return out;
  }

  fs::path state;
  NotifySocket notify{(dir.path() / "notify.sock").string()};
  FakeStorageService storage;
};

// A change of a file whose upload is under way must not race it: a second upload sent beside a
// slow first one finished first and the first, stale or torn, had the last word.
TEST_F(CloudRunTest, AChangeDuringAnUploadGoesUpAfterItAndHasTheLastWord) {
  const std::string before(8 << 20, 'o'), after(8 << 20, 'n');
  struct Case {
    const char* name;
    uint64_t holdAfter;  // body bytes the service reads before it stalls (0: it stalls answering)
    std::function<void(CloudRunTest&, const fs::path&)> change;
  } cases[] = {
      {"replaced while the service is slow to answer", 0,
       [&](CloudRunTest& t, const fs::path& p) { t.drop(p, after); }},
      {"rewritten in place while it is being read", 1 << 20,
       [&](CloudRunTest&, const fs::path& p) {
         // Same size, new bytes, in the same file: the upload reading it meanwhile sees both.
         const int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, after.data(), after.size(), 0), static_cast<ssize_t>(after.size()));
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.ClearRecording();
    fs::remove_all(in);
    fs::create_directories(in);
    const fs::path big = in / "big";
    start(false, 1);
    storage.HoldUploads(1, c.holdAfter);
    drop(big, before);
    ASSERT_TRUE(WaitFor([&] { return storage.HeldUploads() == 1; })) << proc->Err();
    c.change(*this, big);
    // The service either sends the change beside the stalled upload (the first upload recorded
    // is that one: the stalled one is recorded once answered) or says that it waits for it.
    const std::string waits =
        "Upload of " + big.string() + " is under way: the file goes up once more after it";
    ASSERT_TRUE(WaitFor([&] {
      return storage.Requests("POST", "/Api/v1/Storage/b1").size() >= 1 || logHas(waits);
    })) << proc->Err();
    storage.ReleaseUploads();
    const std::string done = "Successfully uploaded to VornCloud: CGID=cg, Path=t";
    ASSERT_TRUE(WaitFor([&] { return logCount(done) >= 2; }, 60s)) << proc->Err();
    const auto stored = storage.Stored("b1", target(big));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(*stored == after) << "the service holds "
                                  << std::count(stored->begin(), stored->end(), 'o')
                                  << " old bytes of " << stored->size();
    proc->Kill();
    proc.reset();
  }
}

// "\n" written as "%0A" would make two names one; such names are not sent, and every other name
// goes byte for byte.
TEST_F(CloudRunTest, NamesWithALineBreakAreRefusedAndOthersKeepTheirBytes) {
  const std::string reason =
      ": its path holds a carriage return or line feed, which an upload cannot carry";
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "durable" : "plain");
    storage.ClearRecording();
    fs::remove_all(in);
    fs::create_directories(in);
    start(durable, 1);
    const std::map<fs::path, std::string> refused = {
        {in / "x\ny.txt", "line feed"},
        {in / "x\ry.txt", "carriage return"},
        {in / "d\nx" / "f.txt", "in a folder with a line feed"},
    };
    fs::create_directories(dir.path() / "staging" / "d\nx");
    WriteFile(dir.path() / "staging" / "d\nx" / "f.txt", "in a folder with a line feed");
    fs::rename(dir.path() / "staging" / "d\nx", in / "d\nx");
    drop(in / "x\ny.txt", "line feed");
    drop(in / "x\ry.txt", "carriage return");
    drop(in / "x%0Ay.txt", "percent");
    drop(in / "q\"u\\te.txt", "quotes");
    ASSERT_TRUE(WaitFor([&] {
      return linesEndingWith(reason) >= refused.size() && storage.Stored("b1", "in/x%0Ay.txt") &&
             storage.Stored("b1", "in/q\"u\\te.txt");
    })) << proc->Err();
    EXPECT_EQ(storage.Stored("b1", "in/x%0Ay.txt"), "percent");
    EXPECT_EQ(accepted("in/x%0Ay.txt"), 1u);
    EXPECT_EQ(storage.Stored("b1", "in/q\"u\\te.txt"), "quotes");
    EXPECT_EQ(linesEndingWith(reason), refused.size());
    for (const auto& r : storage.Requests("POST", "/Api/v1/Storage/b1")) {
      auto part = ParseUploadedPart(r);
      ASSERT_TRUE(part);
      EXPECT_EQ(part->name.find_first_of("\r\n"), std::string::npos) << part->name;
    }
    if (durable) {
      // Listed apart from what is pending, with the reason; nothing is pending.
      ProcessResult st;
      ASSERT_TRUE(WaitFor([&] {
        st = status();
        return listed(st, "notDelivered").size() == refused.size();
      })) << st.out
          << st.err;
      EXPECT_EQ(st.status, 0) << st.out;
      for (const auto& item : listed(st, "notDelivered")) {
        EXPECT_TRUE(refused.contains(item.at("path").text)) << item.at("path").text;
        EXPECT_EQ(": " + item.at("reason").text, reason);
      }
    }
    proc->Kill();
    proc.reset();
  }
}

// A removal or rename reported while the file's failing upload was under way was taken and
// forgotten: the entry stayed pending for ever, also across restarts.
TEST_F(CloudRunTest, APendingUploadWhoseFileWentWhileItWasSentIsDroppedOrCarried) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& in)> change;
    std::string reported;   // the log line of the watcher's report, beneath in
    std::string carriedTo;  // where the upload goes instead, beneath in ("" for none)
  } cases[] = {
      {"removed", [](const fs::path& in) { fs::remove(in / "sub" / "a"); },
       "File deleted locally: {in}/sub/a (VornCloud delete not implemented)", ""},
      {"renamed", [](const fs::path& in) { fs::rename(in / "sub" / "a", in / "sub" / "b"); },
       "File renamed locally: {in}/sub/b (VornCloud rename not implemented)", "sub/b"},
      {"its folder renamed", [](const fs::path& in) { fs::rename(in / "sub", in / "sub2"); },
       "File renamed locally: {in}/sub2 (VornCloud rename not implemented)", "sub2/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.ClearRecording();
    fs::remove_all(in);
    fs::remove_all(state);
    fs::create_directories(in / "sub");
    storage.Script("POST", "/Api/v1/Storage/b1", {failing()});
    start(true, 1);
    storage.HoldUploads(1);
    drop(in / "sub" / "a", "pending content");
    ASSERT_TRUE(WaitFor([&] { return storage.HeldUploads() == 1; })) << proc->Err();
    c.change(in);
    std::string reported = c.reported;
    reported.replace(reported.find("{in}"), 4, in.string());
    ASSERT_TRUE(waitLog(reported)) << proc->Err();
    storage.ReleaseUploads();
    // The stalled upload fails; only then may the service take uploads again.
    ASSERT_TRUE(WaitFor([&] {
      auto posts = storage.Requests("POST", "/Api/v1/Storage/b1");
      return std::any_of(posts.begin(), posts.end(), [&](const RecordedRequest& r) {
        auto part = ParseUploadedPart(r);
        return part && part->name == "in/sub/a";
      });
    })) << proc->Err();
    storage.Script("POST", "/Api/v1/Storage/b1", {created()});
    // Settled: after the files were pending, the service manager is told that none is.
    EXPECT_TRUE(WaitFor(
        [&] {
          auto counts = pendingCounts();
          return !counts.empty() && counts.back() == 0 &&
                 std::any_of(counts.begin(), counts.end(), [](int n) { return n > 0; });
        },
        60s))
        << proc->Err();
    ProcessResult st;
    EXPECT_TRUE(WaitFor([&] { return (st = status()).status == 0; })) << st.out;
    if (!c.carriedTo.empty()) {
      EXPECT_EQ(storage.Stored("b1", "in/" + c.carriedTo), "pending content") << proc->Err();
    }
    EXPECT_FALSE(storage.Stored("b1", "in/sub/a"));
    proc->Kill();
    proc.reset();
  }
}

// An entry a crash left behind before the listing held its file, or one stuck under an earlier
// version, whose file is gone while the service is stopped: no report of a removal or rename
// will ever come for it, and it waited for one for ever.
TEST_F(CloudRunTest, AnUploadAnEarlierRunLeftPendingForAFileGoneSinceIsDropped) {
  WriteFile(in / "kept", "still here");
  start(true, 1);
  ::kill(proc->Pid(), SIGTERM);
  ASSERT_EQ(proc->Wait(30s), 0) << proc->Err();
  {
    auto journal = PendingJournal::Open((state / "pending").string());
    ASSERT_TRUE(journal) << journal.error().text;
    ASSERT_TRUE((*journal)->Add((in / "ghost").string()));
    // Under a mapping since dropped from the configuration: no round ever lists it.
    ASSERT_TRUE((*journal)->Add((in.parent_path() / "unmapped" / "ghost").string()));
    ASSERT_TRUE((*journal)->Add((in / "kept").string()));
    ASSERT_TRUE((*journal)->Sync());
  }
  start(true, 1);
  // The start reports the removal of a journaled path its saved listing lacks, and the entry
  // goes with it; what the start cannot judge so is dropped once the watcher has caught up.
  const std::string ghost = (in / "ghost").string();
  EXPECT_TRUE(WaitFor([&] {
    return logHas("Pending upload dropped: " + ghost +
                  " (the file is gone, and no rename of it was reported)") ||
           logHas("File deleted locally: " + ghost + " (VornCloud delete not implemented)");
  })) << proc->Err();
  EXPECT_TRUE(
      waitLog("Pending upload dropped: " + (in.parent_path() / "unmapped" / "ghost").string() +
              " (the file is gone, and no rename of it was reported)"))
      << proc->Err();
  EXPECT_TRUE(WaitFor([&] { return storage.Stored("b1", "in/kept") == "still here"; }))
      << proc->Err();
  ::kill(proc->Pid(), SIGTERM);
  ASSERT_EQ(proc->Wait(30s), 0) << proc->Err();
  auto left = PendingJournal::ReadOnly((state / "pending").string());
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_TRUE(left->empty()) << left->begin()->first;
  EXPECT_EQ(status().status, 0);
}

// A Retry-After of ten days held an upload task for ten days; eight of them stopped every
// upload until a restart.
TEST_F(CloudRunTest, AVeryLongRetryAfterIsCutToAnHourAndHoldsNoTaskInDurableMode) {
  const std::string mappings = R"(, "bucketMappings": [{"folder": ")" + in.string() +
                               R"(", "bucketId": "b1"}, {"folder": ")" + (in / "slow").string() +
                               R"(", "bucketId": "slow"}])";
  struct Case {
    const char* name;
    bool durable;
    int retryCount;
    int files;                             // sent to the rate-limited bucket
    std::vector<std::string> wantPerFile;  // log lines per file; {path} is its path
  } cases[] = {
      // The wait stays in the task, an hour at most.
      {"plain",
       false,
       2,
       1,
       {"Rate limited on attempt 1: a Retry-After of 240h0m0s is cut to the longest wait, 1h0m0s",
        "Rate limited on attempt 1, waiting 1h0m0s before retry"}},
      // More files than tasks: each try ends and is scheduled an hour ahead.
      {"durable, between attempts",
       true,
       2,
       9,
       {"Rate limited on attempt 1: a Retry-After of 240h0m0s is cut to the longest wait, 1h0m0s",
        "Upload of {path} kept pending: next try in 1h0m0s"}},
      {"durable, after the last attempt",
       true,
       1,
       9,
       {"Rate limited on attempt 1: a Retry-After of 240h0m0s is cut to the longest wait, 1h0m0s",
        "Upload of {path} kept pending: next try in 1h0m0s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    storage.ClearRecording();
    fs::remove_all(in);
    fs::remove_all(state);
    fs::create_directories(in / "slow");
    storage.Script("POST", "/Api/v1/Storage/slow",
                   {{429, {{"Retry-After", "864000"}}, "slow down"}});
    start(c.durable, c.retryCount, mappings);
    const auto startedAt = std::chrono::system_clock::now();
    for (int i = 0; i < c.files; ++i) drop(in / "slow" / ("f" + std::to_string(i)), "later");
    auto logged = [&](const std::string& line, int i) {
      std::string l = line;
      if (auto at = l.find("{path}"); at != std::string::npos)
        l.replace(at, 6, (in / "slow" / ("f" + std::to_string(i))).string());
      return logHas(l);
    };
    EXPECT_TRUE(WaitFor([&] {
      for (int i = 0; i < c.files; ++i)
        for (const auto& want : c.wantPerFile)
          if (!logged(want, i)) return false;
      return true;
    })) << proc->Err();
    // Other files still go up.
    drop(in / "other", "now");
    EXPECT_TRUE(WaitFor([&] { return storage.Stored("b1", "in/other") == "now"; })) << proc->Err();
    if (c.durable) {
      ProcessResult st;
      ASSERT_TRUE(WaitFor([&] {
        st = status();
        auto pending = listed(st, "pending");
        return pending.size() == static_cast<size_t>(c.files) &&
               std::all_of(pending.begin(), pending.end(), [](const auto& p) {
                 return p.at("nextTry").type == JsonValue::Type::String;
               });
      })) << st.out;
      for (const auto& p : listed(st, "pending")) {
        auto next = ParseRfc3339(p.at("nextTry").text);
        ASSERT_TRUE(next) << p.at("nextTry").text;
        const auto ahead = next->ToSystem() - startedAt;
        EXPECT_GT(ahead, 59min) << p.at("path").text;
        EXPECT_LT(ahead, 61min) << p.at("path").text;
      }
    }
    proc->Kill();
    proc.reset();
  }
}

}  // namespace
}  // namespace vorn::testing
