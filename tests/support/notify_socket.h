// A stand-in for the service manager's notification socket: a datagram socket in a temporary
// folder whose path a child gets as NOTIFY_SOCKET, collecting every message it sends.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // "NOTIFY_SOCKET=<path>", for the child's environment.
  std::string Env() const { return "NOTIFY_SOCKET=" + path; }
  // Every message so far (one datagram each; a datagram may hold several lines).
  std::vector<std::string> Messages() const;
  bool Has(const std::string& line) const;
  // Forgets what was received (for a second start of the service).
  void Clear();

 private:
  const std::string path;
  int fd = -1;
  mutable std::mutex mu;
  std::vector<std::string> messages;
  std::thread reader;
};

}  // namespace vorn::testing
