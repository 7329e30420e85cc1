// Runs an httplib server (plain or TLS) on 127.0.0.1 at a free port in a thread of its own, for
// tests. Configure the server's routes before Start; Stop (or the destructor) ends it. Owned by
// one test thread.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace vorn::testing {

class ServerThread {
 public:
  ServerThread(httplib::Server& server, bool tls = false) : server_(server), tls_(tls) {}
  ~ServerThread() { Stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // Binds and starts serving; false when no port could be bound.
  bool Start();
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" (or https for a TLS server).
  std::string BaseUrl() const;

 private:
  httplib::Server& server_;
  std::thread thread_;
  bool tls_;
  int port_ = -1;
};

}  // namespace vorn::testing
