/*
 * Serves a caller's httplib server from a background thread and shapes its requests and answers
 * for tests. Start binds, launches the thread and waits until the server runs; Stop ends the
 * listening and joins.
 */
#include "server_thread.h"

#include <algorithm>
#include <chrono>

namespace vorn::testing {

bool ServerThread::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // The port is bound before the thread starts, so port_ is already final when listening begins.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

void ServerThread::Stop() {
  // After a join the thread is no longer joinable, so a second Stop, such as the destructor's,
  // does nothing.
  if (thread_.joinable()) {
    server_.stop();
    thread_.join();
  }
}

std::string ServerThread::BaseUrl() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void KeepRawBodies(httplib::Server& server) {
  server.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
    // The request object is the server's own, not a constant; only its view is const here.
    auto& req = const_cast<httplib::Request&>(creq);
    auto it = req.headers.find("Content-Type");
    if (it != req.headers.end()) {
      // Copied first, because erase destroys the string that the iterator refers to.
      std::string original = it->second;
      req.headers.erase(it);
      req.headers.emplace(kOriginalContentType, original);
      req.headers.emplace("Content-Type", "application/octet-stream");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void SetFilledContent(httplib::Response& res, uint64_t bytes, char fill, const std::string& type) {
  // For 100000 bytes the provider sends 65536, then is asked for the remaining 34464. The offset
  // is ignored since all bytes are equal.
  res.set_content_provider(static_cast<size_t>(bytes), type,
                           [fill](size_t, size_t length, httplib::DataSink& sink) {
                             const std::string chunk(std::min<size_t>(length, 64 * 1024), fill);
                             return sink.write(chunk.data(), chunk.size());
                           });
}

}  // namespace vorn::testing
