// A plain-http forward proxy on 127.0.0.1, for tests that need a peer under a name that is not
// this machine's loopback (a service reached over the network) while every connection stays on
// 127.0.0.1. The client is pointed at it through http_proxy and sends each request in absolute
// form ("GET http://vorn-storage.test/path"); a request for a mapped name goes on to the local
// server that stands for it and its answer comes back unchanged, Set-Cookie lines included.
// Any other name gets 502, as from a proxy that cannot resolve it. Map names before Start; the
// recording may be read from any thread.
#pragma once

#include <httplib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server_thread.h"

namespace vorn::testing {

class ForwardingProxy {
 public:
  ForwardingProxy();
  ~ForwardingProxy();

  // Requests for http://host[:any port]/... go to 127.0.0.1:port.
  void Map(const std::string& host, int port);
  bool Start();
  // The value for http_proxy: "http://127.0.0.1:<port>".
  std::string Url() const { return thread_->BaseUrl(); }
  // The request targets it was asked for, in order.
  std::vector<std::string> Targets() const;

 private:
  void forward(const httplib::Request& req, httplib::Response& res, const std::string& body);

  httplib::Server server_;
  std::unique_ptr<ServerThread> thread_;
  std::map<std::string, int> ports_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace vorn::testing
