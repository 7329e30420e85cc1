/*
 * Starts the program at VORN_BINARY with fork and execve, sends its output to two files, and
 * collects its exit status and peak memory through wait4. RunBinary is a thin layer over
 * BackgroundProcess: construct, Wait, Kill after a timeout, then read the files. A positive pid_
 * marks a child that still has to be reaped; Wait and Kill both finish in reaped, which clears it,
 * so no child is reaped twice. Helpers for temporary folders, polling and log text stand beside
 * this.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vorn::testing {
namespace {

// The environment of the child: this process's, with extraEnv's "NAME=value" entries put over
// those of the same name.
std::vector<std::string> childEnv(const std::vector<std::string>& extraEnv) {
  // With HOME=/a inherited and HOME=/b in extraEnv, only HOME=/b is left. The inherited entry has
  // to go because a lookup among two entries of one name commonly finds the first.
  std::vector<std::string> env;
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extraEnv) replaced = replaced || nameOf(x) == nameOf(entry);
    if (!replaced) env.push_back(std::move(entry));
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  return env;
}

// The result points into the strings themselves, so the vector passed in must outlive it and stay
// unchanged. execve finds the end of the array by the closing null pointer.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::vector<std::string>& extraEnv, const std::string& outPath,
            const std::string& errPath, RunAs runAs) {
  // Everything the child needs is built before the fork: a test runs servers on threads, and a
  // child that allocates after the fork may wait for ever on a lock one of them held.
  std::vector<std::string> argStrings{VORN_BINARY};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<std::string> envStrings = childEnv(extraEnv);
  std::vector<char*> argv = pointers(argStrings);
  std::vector<char*> envp = pointers(envStrings);
  pid_t pid = fork();
  // The parent leaves here with the child's pid, or with -1 when fork failed; everything below
  // runs in the child.
  if (pid != 0) return pid;
  // The output files are opened with the parent's identity, so the parent can always read them.
  int devnull = open("/dev/null", O_RDONLY);
  int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(devnull, 0);
  dup2(out, 1);
  dup2(err, 2);
  if (runAs.gid >= 0 || runAs.uid >= 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups or gid.
    if (setgroups(0, nullptr) != 0) _exit(126);
    if (runAs.gid >= 0 && setgid(static_cast<gid_t>(runAs.gid)) != 0) _exit(126);
    if (runAs.uid >= 0 && setuid(static_cast<uid_t>(runAs.uid)) != 0) _exit(126);
  }
  if (chdir(cwd.c_str()) != 0) _exit(127);
  execve(argv[0], argv.data(), envp.data());
  // _exit skips the exit handlers and the stdio buffers copied from the parent, which exit would
  // run and flush a second time.
  _exit(127);
}

int decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorntest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave unreadable folders behind; give access back before removing.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator hands out a folder before it descends into it, so access is restored in time.
    // Links are left out because permissions follows them and would change a target that may lie
    // outside this tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

ProcessResult RunBinary(const std::vector<std::string>& args, const std::string& cwd,
                        const std::vector<std::string>& extraEnv, std::chrono::seconds limit) {
  BackgroundProcess p(args, cwd, extraEnv);
  ProcessResult r;
  r.status = p.Wait(limit);
  // r.status stays -1 after a timeout, whatever status Kill records inside p, so the caller can
  // tell it from an end the program reached itself.
  if (r.status == -1) p.Kill();
  r.out = p.Out();
  r.err = p.Err();
  r.maxRssKiB = p.MaxRssKiB();
  return r;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& args, const std::string& cwd,
                                     const std::vector<std::string>& extraEnv, RunAs runAs) {
  // The pid keeps the files of parallel test processes apart, the counter those of several
  // children of one process.
  static int counter = 0;
  std::string base = (std::filesystem::temp_directory_path() /
                      ("vornproc-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
                         .string();
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  pid_ = spawn(args, cwd, extraEnv, outPath_, errPath_, runAs);
}

BackgroundProcess::~BackgroundProcess() {
  Kill();
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

// Reads the file anew on each call, so a running child gives what it has written so far.
std::string BackgroundProcess::Out() const { return ReadFile(outPath_); }
std::string BackgroundProcess::Err() const { return ReadFile(errPath_); }

int BackgroundProcess::Wait(std::chrono::seconds limit) {
  // A reaped child gives its stored status again at once.
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    struct rusage usage {};
    pid_t r = wait4(pid_, &st, WNOHANG, &usage);
    if (r == pid_) {
      reaped(st, usage);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child is still running and unreaped here, so the caller may Wait again or Kill it.
  return -1;
}

void BackgroundProcess::Kill() {
  // Without this guard a pid_ of -1 would make kill signal every process this user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  struct rusage usage {};
  // If the child had already ended by itself, the signal changes nothing and its real status is
  // collected here.
  wait4(pid_, &st, 0, &usage);
  reaped(st, usage);
}

void BackgroundProcess::reaped(int status, const struct rusage& usage) {
  status_ = decode(status);
  maxRssKiB_ = usage.ru_maxrss;  // Linux counts it in KiB
  pid_ = -1;
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look catches a condition that came true during the final sleep, and gives a zero
  // limit one check.
  return cond();
}

std::vector<std::string> StripLogPrefix(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(std::regex_replace(line, prefix, "", std::regex_constants::format_first_only));
  }
  return lines;
}

}  // namespace vorn::testing
