// Runs an httplib server (plain or TLS) on 127.0.0.1 at a free port in a thread of its own, for
// tests. Configure the server's routes before Start; Stop (or the destructor) ends it. Owned by
// one test thread.
#pragma once

#include <httplib.h>

#include <cstdint>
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

// httplib parses a multipart request body itself and would hide its bytes: after this, every
// request reaches the server's handlers with its body raw (read it through a ContentReader) and
// the client's Content-Type set aside under kOriginalContentType.
inline constexpr const char* kOriginalContentType = "X-Original-Content-Type";
void KeepRawBodies(httplib::Server& server);

// Answers with a body of bytes copies of fill, made as it is sent: a huge answer costs the test
// process no memory. Sending stops when the client drops the connection.
void SetFilledContent(httplib::Response& res, uint64_t bytes, char fill, const std::string& type);

}  // namespace vorn::testing
