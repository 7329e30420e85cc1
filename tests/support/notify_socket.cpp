/*
 * Binds a Unix datagram socket and lets a background thread append what arrives to messages. The
 * two threads share messages and fd under mu, and fd set to -1 tells the reader to stop. The
 * destructor therefore joins the reader before it closes the socket.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <stdexcept>

namespace vorn::testing {

NotifySocket::NotifySocket(const std::string& p) : path(p) {
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, since the ending null needs a byte.
  if (fd < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // bind fails when the path already exists, hence the unlink just before.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
  }
  // The destructor marks the socket closed; the reader sees it within one poll period.
  reader = std::thread([this, sock = fd] {
    char buf[4096];
    for (;;) {
      // sock is the thread's own copy, because fd turns to -1 while the descriptor is still open.
      pollfd pfd{sock, POLLIN, 0};
      int r = ::poll(&pfd, 1, 100);
      {
        std::lock_guard lock(mu);
        if (fd < 0) return;
      }
      if (r <= 0) continue;
      // Must not block here, or the thread would miss the stop signal.
      ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::lock_guard lock(mu);
      messages.emplace_back(buf, static_cast<size_t>(n));
    }
  });
}

NotifySocket::~NotifySocket() {
  int old;
  {
    std::lock_guard lock(mu);
    old = fd;
    fd = -1;
  }
  reader.join();
  ::close(old);
  ::unlink(path.c_str());
}

std::vector<std::string> NotifySocket::Messages() const {
  std::lock_guard lock(mu);
  return messages;
}

bool NotifySocket::Has(const std::string& line) const {
  for (const auto& m : Messages()) {
    std::istringstream in(m);
    // A datagram "A=1\nB=2" matches both "A=1" and "B=2", but not "A".
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
  }
  return false;
}

void NotifySocket::Clear() {
  std::lock_guard lock(mu);
  messages.clear();
}

}  // namespace vorn::testing
