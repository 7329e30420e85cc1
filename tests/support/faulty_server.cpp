#include "faulty_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace vorn::testing {
namespace {

constexpr std::string_view kIndexAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Set-Cookie: RequestVerificationToken=csrf-1; Path=/\r\n"
    "Content-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// Promises more body than it sends.
std::string cutAnswer(int status) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"cgid\":";
}

// Linger with a zero time: close sends a reset instead of an orderly end.
void resetOnClose(int fd) {
  linger lg{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
}

// Reads until the end of the request head; what follows it stays in `extra`. False on EOF.
bool readHead(int fd, std::string& head, std::string& extra) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    if (size_t end = buf.find("\r\n\r\n"); end != std::string::npos) {
      head = buf.substr(0, end + 4);
      extra = buf.substr(end + 4);
      return true;
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

uint64_t contentLength(const std::string& head) {
  std::string lower = head;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads and drops bytes until `want` more have arrived (or EOF, an error, or a shutdown);
// whether all of them arrived.
bool drain(int fd, uint64_t want) {
  char chunk[65536];
  while (want > 0) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    want -= std::min<uint64_t>(want, static_cast<uint64_t>(n));
  }
  return true;
}

}  // namespace

FaultyServer::FaultyServer(Fault fault) : fault_(fault) {}

FaultyServer::~FaultyServer() { Stop(); }

bool FaultyServer::Start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // A bound socket that never listens answers every connection attempt with a reset.
  if (fault_ == Fault::kDown) return true;
  if (::listen(listenFd_, 128) != 0) return false;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return true;
}

void FaultyServer::stopListening() {
  // On Linux a shut-down listening socket stops accepting at once, and a blocked accept wakes.
  ::shutdown(listenFd_, SHUT_RDWR);
}

void FaultyServer::Stop() {
  if (listenFd_ < 0) return;
  stopping_ = true;
  stopListening();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
  listenFd_ = -1;
}

std::string FaultyServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FaultyServer::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    conns_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FaultyServer::serve(int fd) {
  std::string head, extra;
  if (readHead(fd, head, extra)) {
    if (head.starts_with("GET ") && !head.starts_with("GET /Api/v1/Storage/Index") &&
        fault_ == Fault::kResetMidAnswer) {
      writeAll(fd, cutAnswer(200));
      resetOnClose(fd);
    } else if (head.starts_with("GET ")) {
      if (fault_ == Fault::kRefuseUploads) stopListening();
      writeAll(fd, kIndexAnswer);
    } else if (head.starts_with("POST ")) {
      ++uploads_;
      const uint64_t length = contentLength(head);
      if (fault_ == Fault::kResetMidBody) {
        uint64_t part = std::min<uint64_t>(length / 4, 64 * 1024);
        drain(fd, part - std::min<uint64_t>(part, extra.size()));
        resetOnClose(fd);
      } else if (fault_ == Fault::kResetMidAnswer) {
        // Like a real server, a body shorter than its Content-Length gets no answer at all.
        if (drain(fd, length - std::min<uint64_t>(length, extra.size()))) {
          writeAll(fd, cutAnswer(201));
        }
        resetOnClose(fd);
      } else if (fault_ == Fault::kSilent) {
        int now = ++atOnce_;
        int most = mostAtOnce_;
        while (now > most && !mostAtOnce_.compare_exchange_weak(most, now)) {
        }
        drain(fd, UINT64_MAX);
        --atOnce_;
      }
    }
  }
  std::lock_guard lock(mu_);
  conns_.erase(std::find(conns_.begin(), conns_.end(), fd));
  ::close(fd);
}

}  // namespace vorn::testing
