/*
 * Builds two-level folder trees of a chosen size, finds folders in which this user can create
 * files, and starts child processes that are killed when their parent dies. A shape worked out
 * from an entry count is what the builder turns into folders and small files. No state is kept
 * between calls. The two functions that walk or write a tree explain failure through an error
 * string, while the spawner hands back what fork returned.
 */
#include "bench_tree.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string_view>

extern char** environ;

namespace vorn::testing {

namespace fs = std::filesystem;

BenchTreeShape ShapeForEntries(size_t entries) {
  // Each folder of files brings 101 entries.
  const size_t folders = std::max<size_t>(1, (entries + 50) / 101);
  BenchTreeShape s;
  s.files = 100;
  // The grid is rounded up to full rows, so the tree can exceed the request: 1000 entries give 10
  // folders, then top 4 and sub 3, which makes 12 folders of files.
  s.top = static_cast<size_t>(std::ceil(std::sqrt(static_cast<double>(folders))));
  s.sub = (folders + s.top - 1) / s.top;
  return s;
}

// Stops at the first failure and leaves what was already made. Existing files of the same names
// are truncated and rewritten.
bool BuildBenchTree(const std::string& root, const BenchTreeShape& shape, std::string& error) {
  std::error_code ec;
  char name[64];
  for (size_t t = 0; t < shape.top; ++t) {
    for (size_t s = 0; s < shape.sub; ++s) {
      std::snprintf(name, sizeof name, "/t%02zu/s%02zu", t, s);
      const std::string folder = root + name;
      fs::create_directories(folder, ec);
      if (ec) {
        error = "cannot create " + folder + ": " + ec.message();
        return false;
      }
      for (size_t f = 0; f < shape.files; ++f) {
        std::snprintf(name, sizeof name, "/file-%03zu.dat", f);
        const std::string path = folder + name;
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
          error = "cannot create " + path + ": " + std::strerror(errno);
          return false;
        }
        (void)!::write(fd, "data", f % 5);
        ::close(fd);
      }
    }
  }
  return true;
}

// Searches breadth first from root, counting refused folders towards maxLooked too. The result may
// hold fewer than want; error is set only when it is empty.
std::vector<std::string> WritableFolders(const std::string& root, size_t want, size_t maxLooked,
                                         std::string& error) {
  std::vector<std::string> found;
  std::deque<std::string> queue{root};
  size_t looked = 0;
  std::string lastRefusal;
  const std::string probeName = "/.vorn-bench-probe-" + std::to_string(::getpid());
  while (!queue.empty() && found.size() < want && looked < maxLooked) {
    std::string folder = std::move(queue.front());
    queue.pop_front();
    ++looked;
    // Trying is the only sure test: permissions, a read-only mount, a full disk, an immutable
    // folder all say no only when asked.
    const std::string probe = folder + probeName;
    // O_EXCL refuses a name that already exists, so the unlink below can't remove a file this call
    // didn't create.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      found.push_back(folder);
    } else {
      lastRefusal = folder + ": " + std::strerror(errno);
    }
    std::error_code ec;
    // A listing error ends this folder's listing only. Symlinks are not followed, so a link to a
    // parent can't cause a loop.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) queue.push_back(it->path().string());
    }
  }
  if (found.empty()) {
    error = "no folder in " + root + " lets this user create a file (looked at " +
            std::to_string(looked) + " folder(s)" +
            (lastRefusal.empty() ? std::string() : "; last refusal: " + lastRefusal) + ")";
  }
  return found;
}

// argv[0] must be a path, since execve does not search PATH. Setup or exec failures in the child
// show as exit status 127.
pid_t SpawnTied(const std::vector<std::string>& argv, int outFd,
                const std::vector<std::string>& env, const std::string& cwd) {
  // Everything the child needs is made before fork: after it only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // The given variables replace the inherited ones of their names: with two of one name,
  // programs disagree on which one counts.
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) {
    const std::string_view inherited(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
      // The '=' is part of the comparison, so "PATH=/x" does not replace PATHEXT. Each given entry
      // needs one: without it npos + 1 wraps to 0 and every inherited variable matches.
      const size_t eq = given.find('=');
      return inherited.substr(0, eq + 1) == std::string_view(given).substr(0, eq + 1);
    });
    if (!replaced) envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The parent may have died between fork and prctl; the signal would then never come.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  if (outFd >= 0 && outFd != 1) ::dup2(outFd, 1);
  // Comes before execve, so a relative argv[0] is resolved against cwd.
  if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

}  // namespace vorn::testing
