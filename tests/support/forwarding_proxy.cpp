/*
 * Relays GET and POST requests to local ports chosen by host name. Both handlers end in forward,
 * which records the target, splits the absolute URL, looks up the host in ports_, repeats the
 * request through a new client and copies the answer back. mu_ guards the recorded targets, but
 * ports_ is read without a lock.
 */
#include "forwarding_proxy.h"

namespace vorn::testing {

ForwardingProxy::ForwardingProxy() : thread_(std::make_unique<ServerThread>(server_)) {
  // Bodies go on byte for byte, multipart or not.
  KeepRawBodies(server_);
  server_.Get(
      ".*", [this](const httplib::Request& req, httplib::Response& res) { forward(req, res, ""); });
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    std::string body;
    // The body comes in pieces, and returning true asks for the next one.
    reader([&](const char* data, size_t len) {
      body.append(data, len);
      return true;
    });
    forward(req, res, body);
  });
}

// The handlers use members that are destroyed before thread_, so the server is stopped while those
// still exist.
ForwardingProxy::~ForwardingProxy() { thread_->Stop(); }

void ForwardingProxy::Map(const std::string& host, int port) { ports_[host] = port; }

bool ForwardingProxy::Start() { return thread_->Start(); }

std::vector<std::string> ForwardingProxy::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

void ForwardingProxy::forward(const httplib::Request& req, httplib::Response& res,
                              const std::string& body) {
  {
    std::lock_guard lock(mu_);
    targets_.push_back(req.target);
  }
  constexpr std::string_view kScheme = "http://";
  std::string_view target = req.target;
  if (!target.starts_with(kScheme)) {
    res.status = 400;  // not a proxy request
    return;
  }
  target.remove_prefix(kScheme.size());
  const size_t slash = target.find('/');
  std::string authority(target.substr(0, slash));
  const std::string path =
      slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
  const std::string host = authority.substr(0, authority.find(':'));
  auto port = ports_.find(host);
  if (port == ports_.end()) {
    res.status = 502;
    return;
  }
  httplib::Headers headers;
  std::string type = "application/octet-stream";
  // The client sets the body's type and length itself, and the REMOTE_ and LOCAL_ entries are
  // added by httplib's server, not sent by the peer.
  for (const auto& [name, value] : req.headers) {
    if (name == kOriginalContentType) {
      type = value;
    } else if (name != "Content-Type" && name != "Content-Length" && name != "Proxy-Connection" &&
               name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
               name != "LOCAL_PORT") {
      headers.emplace(name, value);
    }
  }
  httplib::Client client("127.0.0.1", port->second);
  httplib::Result answer =
      req.method == "POST" ? client.Post(path, headers, body, type) : client.Get(path, headers);
  if (!answer) {
    res.status = 502;
    return;
  }
  res.status = answer->status;
  std::string answerType = "application/octet-stream";
  // Length and connection headers describe the upstream connection; set_content produces this
  // response's own.
  for (const auto& [name, value] : answer->headers) {
    if (name == "Content-Type") {
      answerType = value;
    } else if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection" &&
               name != "Keep-Alive") {
      // Headers is a multimap, so repeated names such as Set-Cookie all survive.
      res.headers.emplace(name, value);
    }
  }
  res.set_content(answer->body, answerType);
}

}  // namespace vorn::testing
