/*
 * Runs the watch service against real temporary folders, from the cap on one round up to a whole
 * run that ends its process. The event loop tests poll on one thread while runEventLoop takes
 * events and passes them to a route or error callback; the log goes to a file so its lines can be
 * compared with what was routed. The process-ending cases run inside EXPECT_EXIT, which checks the
 * exit code and the error output.
 */
#include "service/watch_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "watch/tree_watcher.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The per-round cap as the watch run sets it: 10 unless "maxEventsPerRound" asks for more.
TEST(ConfigureWatcher, CapsEachRoundAsConfigured) {
  // Zero, negative and equal values all give 10, and 12 raises the cap to 12. With 100000 the cap
  // is out of reach, so all 26 events arrive: one Write and 25 creations.
  struct Case {
    int64_t maxEvents;
    size_t firstRound;
  } cases[] = {{0, 10}, {-5, 10}, {10, 10}, {12, 12}, {100000, 26}};
  for (const auto& c : cases) {
    char tmpl[] = "/tmp/vorn-cap-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    TreeWatcher w(1);
    WatchOptions options;
    options.maxEvents = c.maxEvents;
    configureWatcher(w, options);
    // The folder is added while still empty, so the files made next count as changes in the first
    // round.
    ASSERT_TRUE(w.AddRecursive(root));
    for (int i = 0; i < 25; ++i) std::ofstream(root + "/f" + std::to_string(i)) << i;
    size_t n = 0;
    // The folder's own Write and 25 creations, of which the cap lets through the first ones.
    ASSERT_TRUE(w.Round([&](const FileEvent&) { return ++n, true; }));
    EXPECT_EQ(n, c.firstRound) << c.maxEvents;
    fs::remove_all(root);
  }
}

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorn-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
    logPath = root + ".log";
    logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(logFd, 0);
    SetLogFd(logFd);
    fs::create_directory(root + "/in");
    watcher.SetMaxEvents(10);
    // Without this filter the folder's own Write events would be routed too and upset the exact
    // counts below.
    watcher.SetOpFilter({EventOp::Create, EventOp::Remove});
    ASSERT_TRUE(watcher.AddRecursive(root + "/in"));
    poller = std::thread([this] { (void)watcher.Start(1ms); });
  }
  void TearDown() override {
    // Close comes before the join because the poller keeps running until the watcher stops. The
    // joinable check covers a SetUp that failed before starting the thread.
    watcher.Close();
    if (poller.joinable()) poller.join();
    // Logging goes back to stderr before the descriptor is closed, so no later line is written to
    // a closed one.
    SetLogFd(STDERR_FILENO);
    ::close(logFd);
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove(logPath, ec);
  }

  // The log's lines without their date and time.
  std::vector<std::string> logLines() {
    std::ifstream in(logPath);
    std::vector<std::string> out;
    // The prefix takes 20 characters; a line no longer than that is kept whole.
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

  std::string root, logPath;
  int logFd = -1;
  TreeWatcher watcher;
  std::thread poller;
};

TEST_F(EventLoopTest, LogsEachEventThenRoutesItInOrderUntilClosed) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> routed;
  std::vector<std::string> lastLogLine;  // what the log ended with when the route ran
  std::thread loop([&] {
    runEventLoop(
        watcher,
        [&](const FileEvent& e) {
          // The log is read inside the route callback, so it shows what had been written by the
          // time this event was routed.
          auto lines = logLines();
          std::lock_guard lock(mu);
          routed.push_back(e.Path);
          lastLogLine.push_back(lines.empty() ? "" : lines.back());
          cv.notify_all();
        },
        [](const Error& e) { ADD_FAILURE() << e.text; });
  });
  for (auto name : {"a", "b", "c"}) std::ofstream(root + "/in/" + name) << "x";
  {
    std::unique_lock lock(mu);
    // The predicate looks at the count itself, so a notification sent before the wait began is not
    // missed.
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return routed.size() >= 3; }));
  }
  // Removing b only after three events are routed makes its removal the fourth; the order of the
  // three creations is left unchecked.
  fs::remove(root + "/in/b");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return routed.size() >= 4; }));
  }
  watcher.Close();
  // After the join no other thread touches the vectors, so they are read without the mutex.
  loop.join();

  ASSERT_EQ(routed.size(), 4u);
  EXPECT_EQ(routed[3], root + "/in/b");
  auto lines = logLines();
  // Four events and the closing line make five.
  ASSERT_EQ(lines.size(), 5u);
  for (size_t i = 0; i < routed.size(); ++i) {
    EXPECT_EQ(lines[i], "File Event Detected: " + routed[i]);
    EXPECT_EQ(lastLogLine[i], lines[i]) << "logged before it is routed";
  }
  EXPECT_EQ(lines[4], "Watcher closed");
}

TEST_F(EventLoopTest, HandsTheFirstErrorOverAndStops) {
  std::vector<std::string> errors;
  int routed = 0;
  fs::remove_all(root + "/in");
  // The loop runs on the test's own thread and nobody calls Close, so it has to return by itself
  // after the error.
  runEventLoop(
      watcher, [&](const FileEvent&) { ++routed; },
      [&](const Error& e) { errors.push_back(e.text); });
  EXPECT_EQ(errors, std::vector<std::string>{"error: watched file or folder deleted"});
  EXPECT_EQ(routed, 0);
  // Ending on an error leaves no "Watcher closed" line.
  EXPECT_TRUE(logLines().empty());
}

class WatchRunDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests change the working directory, which is put back before the temporary folder is
    // removed.
    cwd = fs::current_path();
    char tmpl[] = "/tmp/vorn-run-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root = tmpl;
  }
  void TearDown() override {
    fs::current_path(cwd);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path cwd;
  std::string root;
};

TEST_F(WatchRunDeathTest, MissingFolderAtStartEndsTheProcess) {
  fs::current_path(root);
  // The "." entry exists, so only the second folder can fail; the message gives its path in full
  // though it was passed as relative.
  EXPECT_EXIT(StartFWatch({".", "no/such"}, root + "/dst", root, nullptr),
              ::testing::ExitedWithCode(1),
              "Starting to watch folders: \\[\\. no/such\\]\n.*lstat " + root +
                  "/no/such: no such file or directory\n$");
}

TEST_F(WatchRunDeathTest, DeletedWatchedFolderEndsTheProcess) {
  fs::create_directories(root + "/dst/in");
  fs::create_directory(root + "/in");
  fs::current_path(root);  // the mirror maps paths below the working directory
  EXPECT_EXIT(
      {
        // The folder goes once the watch is polling, which its first mirrored change shows;
        // gone before that, it would be missing at start instead.
        std::thread([root = root] {
          // At 20 ms a try this gives up after about 20 seconds.
          for (int i = 1; i < 1000 && !fs::exists(root + "/dst/in/probe"); ++i) {
            // Each try writes one more character, so the file's size differs every time.
            std::ofstream(root + "/in/probe") << std::string(i, 'p');
            std::this_thread::sleep_for(20ms);
          }
          fs::remove_all(root + "/in");
        }).detach();
        WatchOptions fast;
        fast.pause = 2ms;
        StartFWatch({root + "/in"}, root + "/dst", root, nullptr, fast);
      },
      ::testing::ExitedWithCode(1), " error: watched file or folder deleted\n$");
}

}  // namespace
}  // namespace vorn
