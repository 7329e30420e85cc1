/*
 * Serves scripted answers over a real socket and keeps a log of what clients sent. Every GET and
 * POST ends in handle, which picks the answer and records the request in one step under mu_; a
 * POST first has its body streamed in and may be parked on the way. Parking has its own mutex,
 * holdMu_, so a held upload does not block scripting or reading the log. Stored works from the log
 * alone, by parsing recorded uploads again.
 */
#include "fake_storage_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vorn::testing {

namespace {
// Without a '?' find gives npos and substr returns the whole target: "/a?x=1" and "/a" both give
// "/a".
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

// httplib listens with a backlog of 5: a burst of new connections overflows it and the dropped
// SYNs come back only a second later. Find the listening socket and let the queue grow.
void widenBacklog(int port) {
  // The server's descriptor is not at hand here, so low descriptor numbers are tried in turn;
  // those that are closed or not sockets fail getsockname and are passed over.
  for (int fd = 0; fd < 4096; ++fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    if (addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) continue;
    int listening = 0;
    socklen_t optLen = sizeof listening;
    // Accepted connections have the same local port as the listener, so the port alone does not
    // settle it; SO_ACCEPTCONN is set only on the listening socket. The kernel may cap the new
    // queue length at its own limit.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) == 0 && listening) {
      ::listen(fd, 1024);
      return;
    }
  }
}
}  // namespace

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

FakeStorageService::FakeStorageService(const std::string& certFile, const std::string& keyFile) {
  bool tls = !certFile.empty();
  if (tls) {
    server_ = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  thread_ = std::make_unique<ServerThread>(*server_, tls);
  // Many clients keep connections open at once; each holds a worker while it waits.
  server_->new_task_queue = [] { return new httplib::ThreadPool(160); };
  // High enough that the server does not close a connection for its number of requests, which
  // would distort ConnectionCount.
  server_->set_keep_alive_max_count(1'000'000);
  // Headers and body go out in separate writes; without this, delayed ACKs stall every answer.
  server_->set_tcp_nodelay(true);
  server_->set_keep_alive_timeout(30);
  // Upload bodies are recorded byte for byte, multipart or not.
  KeepRawBodies(*server_);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res, "", 0);
  });
  server_->Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) {
    std::string body;
    uint64_t n = 0;
    // Read once per upload, so switching recording in the middle cannot leave a body with a piece
    // missing.
    bool keep = recordBodies_;
    uint64_t holdAfter = 0;
    // A hold is claimed before the first body byte is read, so uploads are chosen in the order
    // they get here, not by how fast their bodies arrive.
    bool hold = takeHold(holdAfter);
    bool read = reader([&](const char* data, size_t len) {
      n += len;
      if (keep) body.append(data, len);
      // The check runs per chunk, so the stop comes at the first chunk that reaches the mark: with
      // holdAfter 1000 and chunks of 400, after 1200 bytes. Clearing hold keeps later chunks and
      // the check after the loop from stopping it again.
      if (hold && holdAfter > 0 && n >= holdAfter) {
        hold = false;
        waitRelease();
      }
      return true;
    });
    // Still set when the hold asked for the whole body, or when the body ended before the mark.
    if (hold) waitRelease();
    // The count is compared with the header as text, so a POST without a Content-Length is refused
    // as well.
    if (!read || std::to_string(n) != req.get_header_value("Content-Length")) {
      std::lock_guard lock(mu_);
      ++cutShort_;
      res.status = 400;
      return;
    }
    handle(req, res, std::move(body), n);
  });
}

FakeStorageService::~FakeStorageService() { Stop(); }

bool FakeStorageService::takeHold(uint64_t& afterBytes) {
  std::lock_guard lock(holdMu_);
  if (holdsLeft_ == 0) return false;
  --holdsLeft_;
  afterBytes = holdAfter_;
  return true;
}

void FakeStorageService::waitRelease() {
  std::unique_lock lock(holdMu_);
  // Waiting for the counter to move, not for a flag, means one release frees all uploads held now
  // and none that come later: an upload that saw 2 goes on at 3, and one arriving after that waits
  // for 4.
  const uint64_t seen = releases_;
  ++heldNow_;
  holdCv_.wait(lock, [&] { return releases_ != seen || stopped_; });
  --heldNow_;
}

void FakeStorageService::HoldUploads(size_t count, uint64_t afterBytes) {
  std::lock_guard lock(holdMu_);
  // Replaces holds not yet claimed; uploads already waiting are not affected.
  holdsLeft_ = count;
  holdAfter_ = afterBytes;
}

void FakeStorageService::ReleaseUploads() {
  std::lock_guard lock(holdMu_);
  ++releases_;
  holdCv_.notify_all();
}

size_t FakeStorageService::HeldUploads() const {
  std::lock_guard lock(holdMu_);
  return heldNow_;
}

std::optional<UploadedPart> ParseUploadedPart(const RecordedRequest& r) {
  const std::string marker = "boundary=";
  const size_t at = r.contentType.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // Takes the rest of the header as it stands, so boundary must be the last parameter and
  // unquoted.
  const std::string boundary = r.contentType.substr(at + marker.size());
  const std::string head = "--" + boundary + "\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  const size_t headersEnd = r.body.find("\r\n\r\n");
  // The last condition keeps the blank line and the closing boundary from overlapping, so the
  // length computed at the end cannot wrap below zero. Equality is allowed and means an empty
  // file.
  if (!r.body.starts_with(head) || !r.body.ends_with(tail) || headersEnd == std::string::npos ||
      headersEnd + 4 + tail.size() > r.body.size())
    return std::nullopt;
  const std::string headers = r.body.substr(0, headersEnd);
  // A quoted parameter as the client wrote it: a backslash takes the next byte as it is.
  auto quoted = [&](const std::string& key) -> std::optional<std::string> {
    size_t i = headers.find(key + "=\"");
    if (i == std::string::npos) return std::nullopt;
    std::string out;
    // Starts just past the opening quote (key, '=' and '"'). A value written as a\"b comes back as
    // a"b.
    for (i += key.size() + 2; i < headers.size() && headers[i] != '"'; ++i) {
      if (headers[i] == '\\' && i + 1 < headers.size()) ++i;
      out.push_back(headers[i]);
    }
    return out;
  };
  // The leading "; " keeps this search from matching the tail of "filename".
  auto name = quoted("; name");
  auto fileName = quoted("; filename");
  if (!name || !fileName) return std::nullopt;
  // With headersEnd at 100, a tail of 20 and a body of 134 bytes, the content is the 10 bytes from
  // 104.
  return UploadedPart{*name, *fileName,
                      r.body.substr(headersEnd + 4, r.body.size() - headersEnd - 4 - tail.size())};
}

std::optional<std::string> FakeStorageService::Stored(const std::string& bucket,
                                                      const std::string& name) const {
  std::optional<std::string> last;
  // Requests are logged in the order their answers were chosen, so the last match is the newest
  // upload. Uploads that do not parse are passed over.
  for (const auto& r : Requests("POST", "/Api/v1/Storage/" + bucket)) {
    if (r.answered != 201) continue;
    if (auto part = ParseUploadedPart(r); part && part->name == name) last = part->content;
  }
  return last;
}

bool FakeStorageService::Start() {
  if (!thread_->Start()) return false;
  // Has to follow a successful Start, since the search needs the port the server listens on.
  widenBacklog(thread_->Port());
  return true;
}
void FakeStorageService::Stop() {
  {
    // Held uploads are let go first; their handlers would otherwise sit in waitRelease while the
    // server waits for them to finish. stopped_ is not reset, so later holds no longer wait.
    std::lock_guard lock(holdMu_);
    stopped_ = true;
    holdCv_.notify_all();
  }
  thread_->Stop();
}

void FakeStorageService::ScriptSignedIn(const std::string& bucket,
                                        std::vector<FakeResponse> uploadAnswers) {
  Script("GET", "/Api/v1/Storage/Index",
         {{200, {{"Set-Cookie", "RequestVerificationToken=csrf-1; Path=/"}}, "<html>"}});
  // With no answers given, an earlier script for the bucket stays as it was.
  if (!uploadAnswers.empty()) Script("POST", "/Api/v1/Storage/" + bucket, std::move(uploadAnswers));
}

void FakeStorageService::Script(const std::string& method, const std::string& path,
                                std::vector<FakeResponse> responses) {
  std::lock_guard lock(mu_);
  std::string key = method + " " + path;
  scripts_[key] = std::move(responses);
  // A new script starts at its first answer even if the old one was partly used. An empty list
  // brings the 404 back.
  served_[key] = 0;
}

void FakeStorageService::handle(const httplib::Request& req, httplib::Response& res,
                                std::string body, uint64_t bodyBytes) {
  RecordedRequest rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.headers = req.headers;
  rec.remotePort = req.remote_port;
  // When the client's own Content-Type was kept under kOriginalContentType, it is put back here,
  // so the log shows the headers as sent. The value is copied first because erasing the entry
  // invalidates it.
  if (auto it = rec.headers.find(kOriginalContentType); it != rec.headers.end()) {
    rec.contentType = it->second;
    rec.headers.erase("Content-Type");
    rec.headers.erase(kOriginalContentType);
    rec.headers.emplace("Content-Type", rec.contentType);
  }
  rec.body = std::move(body);
  rec.bodyBytes = bodyBytes;

  FakeResponse answer;
  answer.status = 404;
  answer.body = "not found";
  {
    std::lock_guard lock(mu_);
    std::string key = req.method + " " + pathOf(req.target);
    if (auto it = scripts_.find(key); it != scripts_.end() && !it->second.empty()) {
      size_t& i = served_[key];
      // The index stops at the last entry: a script of 201 then 500 answers 201, 500, 500 and so
      // on.
      answer = it->second[std::min(i, it->second.size() - 1)];
      ++i;
    }
    ports_.insert(rec.remotePort);
    rec.answered = answer.status;
    // Logged before the response goes out, so a client that has its answer can count on finding
    // its request in the log.
    requests_.push_back(std::move(rec));
  }
  res.status = answer.status;
  // Headers is a multimap, so emplace keeps repeated names such as Set-Cookie.
  for (const auto& [name, value] : answer.headers) res.headers.emplace(name, value);
  if (answer.fillBytes > 0) {
    SetFilledContent(res, answer.fillBytes, answer.fill, answer.contentType);
  } else {
    res.set_content(answer.body, answer.contentType.c_str());
  }
}

std::vector<RecordedRequest> FakeStorageService::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeStorageService::Requests(const std::string& method,
                                                          const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.method == method && pathOf(r.target) == path) out.push_back(r);
  }
  return out;
}

size_t FakeStorageService::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

size_t FakeStorageService::CutShortCount() const {
  std::lock_guard lock(mu_);
  return cutShort_;
}

size_t FakeStorageService::ConnectionCount() const {
  std::lock_guard lock(mu_);
  // Counts distinct ports, so a port used again by a later connection is not counted twice.
  return ports_.size();
}

void FakeStorageService::ClearRecording() {
  std::lock_guard lock(mu_);
  // Scripts and their positions stay, so the next request gets the answer that was due anyway.
  requests_.clear();
  ports_.clear();
  cutShort_ = 0;
}

}  // namespace vorn::testing
