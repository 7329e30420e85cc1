// Preloaded (LD_PRELOAD) into a process under a power-cut test: the kernel does not pass syncfs(2)
// or sync(2) to a FUSE file system, so after each one succeeds this tells the power-cut file
// system at VORN_POWER_CUT_CONTROL that everything on the flushed file system (on every one, for
// sync) is durable now. When the power was cut meanwhile, syncfs fails with EIO as the flush of a
// machine that went down would never return.
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// "ok", "eio", or empty when there is no power-cut file system to tell.
std::string tell(const std::string& request) {
  const char* path = std::getenv("VORN_POWER_CUT_CONTROL");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path == nullptr || std::strlen(path) >= sizeof addr.sun_path) return {};
  std::strcpy(addr.sun_path, path);
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  std::string reply;
  const std::string line = request + "\n";
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::send(s, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char c = 0;
    while (::read(s, &c, 1) == 1 && c != '\n') reply += c;
  }
  ::close(s);
  return reply;
}

template <class Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int syncfs(int fd) {
  static const auto next = real<int (*)(int)>("syncfs");
  const int rc = next(fd);
  if (rc != 0) return rc;
  const int saved = errno;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && tell("sync " + std::to_string(st.st_dev)) == "eio") {
    errno = EIO;
    return -1;
  }
  errno = saved;
  return 0;
}

extern "C" void sync() {
  static const auto next = real<void (*)()>("sync");
  next();
  const int saved = errno;
  (void)tell("sync");
  errno = saved;
}
