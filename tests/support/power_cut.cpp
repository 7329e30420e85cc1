/*
 * Runs a file-system program as a child process and steers it over a Unix stream socket. Mount
 * forks the child and pings it until it answers; later commands go through Request, each on a
 * connection of its own with one line out and one line back. Unmount ends the child and detaches
 * the mounts, and also serves a failed Mount and the destructor. Env supplies the variables that
 * point another process at the preloaded library and the control socket.
 */
#include "power_cut.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "process.h"

namespace vorn::testing {
namespace {

namespace fs = std::filesystem;

#ifdef VORN_POWER_CUT_FS
constexpr const char* kProgram = VORN_POWER_CUT_FS;
constexpr const char* kHook = VORN_POWER_CUT_HOOK;
#else
// An empty program path is what Unavailable takes as not built.
constexpr const char* kProgram = "";
constexpr const char* kHook = "";
#endif

// Failures come back as text starting with "error: " rather than as exceptions, so Mount can keep
// pinging while the socket does not exist yet, and expectOk can quote the reason.
std::string exchange(const fs::path& control, const std::string& line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = control.string();
  if (path.size() >= sizeof addr.sun_path) return "error: control path too long";
  std::strcpy(addr.sun_path, path.c_str());
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "error: socket";
  std::string reply;
  const std::string request = line + "\n";
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    reply = std::string("error: connect: ") + std::strerror(errno);
  } else if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
             static_cast<ssize_t>(request.size())) {
    reply = "error: send";
  } else {
    // Reads up to the newline; an early end or a read error also stops the loop, so the reply may
    // be partial or empty, which expectOk rejects.
    char c = 0;
    while (::read(s, &c, 1) == 1 && c != '\n') reply += c;
  }
  ::close(s);
  return reply;
}

void expectOk(const std::string& what, const std::string& reply) {
  if (reply != "ok") throw std::runtime_error("power-cut file system: " + what + ": " + reply);
}

}  // namespace

std::string PowerCutFs::Unavailable() {
  if (*kProgram == '\0') return "the power-cut file system is not built (libfuse3 was not found)";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  }
  return {};
}

std::string PowerCutFs::Mount(const std::vector<Volume>& vols, const fs::path& ctl) {
  if (std::string why = Unavailable(); !why.empty()) return why;
  // Stored before the child starts: Request needs control for the first ping, and Unmount needs
  // volumes if the start fails.
  control = ctl;
  volumes = vols;
  std::vector<std::string> args{kProgram, "--control", control.string()};
  for (const auto& v : volumes) {
    fs::create_directories(v.backing);
    fs::create_directories(v.mount);
    // A volume "d" with backing /t/b and mount /t/m becomes "d=/t/b:/t/m".
    args.push_back(v.name + "=" + v.backing.string() + ":" + v.mount.string());
  }
  errPath = control.string() + ".err";
  // Built before the fork: the child must not allocate (a lock another thread held stays held).
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the exec.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid = ::fork();
  if (pid == 0) {
    // Both descriptors close on exec, but their dup2 copies on 0, 1 and 2 do not, so the program
    // keeps just those.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // Ends the wait on either outcome: the child has exited, or it answers the ping.
  const bool up = WaitFor(
      [&] {
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) == pid) {
          // The child has been reaped, so its number may be reused; -1 keeps Unmount from
          // signalling it.
          pid = -1;
          return true;
        }
        return Request("ping") == "ok";
      },
      std::chrono::seconds(30));
  if (pid < 0 || !up) {
    // Runs before the error file is read, so a child that was still alive has ended and its last
    // messages are included.
    Unmount();
    std::string why = ReadFile(errPath);
    while (!why.empty() && why.back() == '\n') why.pop_back();
    return why.empty() ? "the power-cut file system did not start" : why;
  }
  return {};
}

void PowerCutFs::Unmount() {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    // SIGTERM gives the program up to 30 seconds to end by itself; after that it is killed and
    // reaped with a blocking wait.
    const bool ended = WaitFor(
        [&] {
          int st = 0;
          return ::waitpid(pid, &st, WNOHANG) == pid;
        },
        std::chrono::seconds(30));
    if (!ended) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    pid = -1;
  }
  // A file system whose program ended without unmounting leaves a dead mount behind.
  for (const auto& v : volumes) ::umount2(v.mount.c_str(), MNT_DETACH);
  // With pid at -1 and no volumes left, a second call, such as the destructor's, does nothing.
  volumes.clear();
}

PowerCutFs::~PowerCutFs() { Unmount(); }

std::string PowerCutFs::Request(const std::string& line) const { return exchange(control, line); }

void PowerCutFs::Arm(const std::string& kind, uint64_t n, const std::string& volume,
                     const std::string& path) const {
  // An empty volume is sent as "-" so that the field keeps its place: kind "k", n 3 and path "p"
  // give "arm k 3 - p".
  expectOk("arm", Request("arm " + kind + " " + std::to_string(n) + " " +
                          (volume.empty() ? "-" : volume) + " " + path));
}

void PowerCutFs::CutNow() const { expectOk("cut", Request("cut")); }

std::string PowerCutFs::WaitCut(std::chrono::milliseconds limit) const {
  // A limit of 1500 ms is sent as "wait 1500". A reply "cut x" returns "x", "running" returns an
  // empty string, and other replies throw.
  const std::string reply = Request("wait " + std::to_string(limit.count()));
  if (reply.starts_with("cut ")) return reply.substr(4);
  if (reply != "running") throw std::runtime_error("power-cut file system: wait: " + reply);
  return {};
}

void PowerCutFs::Release() const { expectOk("release", Request("release")); }
void PowerCutFs::Restore() const { expectOk("restore", Request("restore")); }

void PowerCutFs::Fail(const std::string& volume, int err, const std::string& path) const {
  // The error goes over as its number: ENOSPC, 28 on Linux, for volume "d" and path "p" gives
  // "fail d 28 p".
  expectOk("fail", Request("fail " + volume + " " + std::to_string(err) + " " + path));
}

std::map<std::string, uint64_t> PowerCutFs::Counts() const {
  std::istringstream in(Request("counts"));
  std::string word;
  in >> word;
  if (word != "ok") throw std::runtime_error("power-cut file system: counts: " + word);
  std::map<std::string, uint64_t> out;
  // A reply "ok a=3 b=5" yields a as 3 and b as 5.
  while (in >> word) {
    const size_t eq = word.find('=');
    out[word.substr(0, eq)] = std::stoull(word.substr(eq + 1));
  }
  return out;
}

std::vector<std::string> PowerCutFs::Env() const {
  // A sanitized build's runtime wants to be loaded first; the preloaded hook comes before it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options already set are kept in front: "x=1" becomes "x=1:verify_asan_link_order=0".
  return {std::string("LD_PRELOAD=") + kHook, "VORN_POWER_CUT_CONTROL=" + control.string(),
          std::string("ASAN_OPTIONS=") +
              (asan != nullptr && *asan != '\0' ? asan + std::string(":") : "") +
              "verify_asan_link_order=0"};
}

}  // namespace vorn::testing
