// A storage service that fails uploads on purpose, on raw sockets at 127.0.0.1, for fault
// tests. It answers every GET like the index page (200 with the anti-forgery cookie, then
// closes the connection) and fails every POST (and with kResetMidAnswer every other GET) in
// the one way chosen at construction. Each
// connection is served on a thread of its own; Stop (or the destructor) wakes and joins them.
// Start and Stop belong to the test thread; the counters may be read from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::testing {

class FaultyServer {
 public:
  enum class Fault {
    kDown,            // the port is bound but never listens: every connection is refused
    kRefuseUploads,   // stops listening once an index request has been answered
    kResetMidBody,    // reads the upload's headers and part of its body, then resets (RST)
    kSilent,          // reads the upload and never answers, until the client or Stop gives up
    kResetMidAnswer,  // answers uploads (201) and GETs but the index (200) with a head and
                      // part of the body, then resets
  };

  explicit FaultyServer(Fault fault);
  ~FaultyServer();
  FaultyServer(const FaultyServer&) = delete;
  FaultyServer& operator=(const FaultyServer&) = delete;

  // Binds a free port (and listens unless kDown); false when that fails.
  bool Start();
  void Stop();
  std::string BaseUrl() const;

  // Upload requests whose headers arrived.
  int Uploads() const { return uploads_; }
  // The most upload requests held open at one moment (kSilent).
  int MostUploadsAtOnce() const { return mostAtOnce_; }

 private:
  void acceptLoop();
  void serve(int fd);
  void stopListening();

  Fault fault_;
  int listenFd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> uploads_{0};
  std::atomic<int> atOnce_{0};
  std::atomic<int> mostAtOnce_{0};
  std::thread acceptor_;
  std::mutex mu_;  // guards conns_ and workers_
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

}  // namespace vorn::testing
