// Test helpers that run the built service binary as a child process: one-shot runs that
// capture standard output and error, and background runs that tests stop themselves.
// Temporary directories that remove themselves, too.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vorn::testing {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  // The process's peak resident memory in KiB (ru_maxrss from wait4). Linux carries it across
  // exec, so it is at least what this test process held when it forked: a test that measures it
  // keeps large data out of its own memory.
  long maxRssKiB = -1;
};

// Runs the binary with args in cwd and waits for it (killed after the time limit).
ProcessResult RunBinary(const std::vector<std::string>& args, const std::string& cwd,
                        const std::vector<std::string>& extraEnv = {},
                        std::chrono::seconds limit = std::chrono::seconds(60));

// An unprivileged identity for the child: it drops root's groups and takes this user and group
// before it changes into cwd. Unset (-1) keeps the parent's identity.
struct RunAs {
  int uid = -1;
  int gid = -1;
};

// A service process running in the background; its standard output and error go to files.
// With runAs set, a child that cannot take that identity exits at once with status 126.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& args, const std::string& cwd,
                    const std::vector<std::string>& extraEnv = {}, RunAs runAs = {});
  ~BackgroundProcess();  // kills the process if still running
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  std::string Out() const;
  std::string Err() const;
  // Waits for the process to end on its own; returns its status, or -1 after the limit.
  int Wait(std::chrono::seconds limit);
  void Kill();
  pid_t Pid() const { return pid_; }  // -1 once the process has ended and been reaped
  // The peak resident memory of the process in KiB (as ProcessResult::maxRssKiB), once it has
  // been reaped by Wait or Kill; -1 before.
  long MaxRssKiB() const { return maxRssKiB_; }

 private:
  void reaped(int status, const struct rusage& usage);

  pid_t pid_ = -1;
  int status_ = -1;
  long maxRssKiB_ = -1;
  std::string outPath_, errPath_;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& data);

// Polls cond every 20 ms until it holds or the limit passes; returns whether it held.
bool WaitFor(const std::function<bool()>& cond,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// Log text with the "YYYY/MM/DD HH:MM:SS " prefix removed from every line that has it.
std::vector<std::string> StripLogPrefix(const std::string& log);

}  // namespace vorn::testing
