// An in-process stand-in for the VornCloud storage service, for tests and benches: an httplib
// server on 127.0.0.1 (plain or TLS) that answers from a script per method and path and records
// every request as it arrived, body bytes included. Like a real server it rejects a body
// shorter than its Content-Length (an aborted upload): such a request is counted apart and never
// recorded as delivered. Upload bodies are read as a stream, so a large upload costs no memory
// when recording of bodies is off. Like a slow service it can hold uploads part way until the
// test lets them go, and like a store it keeps, per bucket and target path, the content of the
// upload it accepted last. Script it before Start or between requests; the recording may be read
// from any thread.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "server_thread.h"

namespace vorn::testing {

struct FakeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // Set-Cookie may repeat
  std::string body;
  std::string contentType = "application/json";
  // When > 0, the body is this many copies of fill instead, made as it is sent: a huge answer
  // costs the test no memory.
  uint64_t fillBytes = 0;
  char fill = 'e';
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
  std::string contentType;  // the Content-Type as the client sent it
  std::string body;         // exact bytes (empty when recording of bodies is off)
  uint64_t bodyBytes = 0;
  int remotePort = 0;  // tells connections apart
  int answered = 0;    // the status the fake answered with

  std::string Header(const std::string& name) const;  // "" when absent
  bool HasHeader(const std::string& name) const { return headers.count(name) > 0; }
};

class FakeStorageService {
 public:
  // certFile/keyFile empty: plain http.
  explicit FakeStorageService(const std::string& certFile = "", const std::string& keyFile = "");
  ~FakeStorageService();

  bool Start();
  void Stop();
  std::string BaseUrl() const { return thread_->BaseUrl(); }

  // Answers for METHOD path, served in order; the last one repeats. Unscripted requests get 404.
  void Script(const std::string& method, const std::string& path,
              std::vector<FakeResponse> responses);
  // What a reachable service does for a signed-in client: its index page hands out the
  // anti-forgery cookie "RequestVerificationToken=csrf-1", and when uploadAnswers are given,
  // uploads to bucket get them.
  void ScriptSignedIn(const std::string& bucket = "b1",
                      std::vector<FakeResponse> uploadAnswers = {});
  // When false, request bodies are counted but not kept.
  void SetRecordBodies(bool keep) { recordBodies_ = keep; }

  // The next count uploads (POST requests) stop once afterBytes of their body have arrived (0: the
  // whole body, before they are answered) and go on at ReleaseUploads; Stop lets them go too.
  void HoldUploads(size_t count, uint64_t afterBytes = 0);
  void ReleaseUploads();
  // Uploads held at this moment.
  size_t HeldUploads() const;

  // What the service holds under target path name in bucket: the file content of the last upload
  // it accepted (201) with that form field name, in the order the answers went out; none when
  // no upload of that name was accepted. Needs the recording of bodies.
  std::optional<std::string> Stored(const std::string& bucket, const std::string& name) const;

  std::vector<RecordedRequest> Requests() const;
  // Requests whose path (query excluded) equals path.
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  size_t RequestCount() const;
  // Requests rejected because their body ended before its Content-Length.
  size_t CutShortCount() const;
  // Distinct client connections seen so far (by client port).
  size_t ConnectionCount() const;
  void ClearRecording();

 private:
  void handle(const httplib::Request& req, httplib::Response& res, std::string body,
              uint64_t bodyBytes);
  // Whether the upload starting now is one to hold, and after how many body bytes; waitRelease
  // holds it.
  bool takeHold(uint64_t& afterBytes);
  void waitRelease();

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<ServerThread> thread_;
  std::atomic<bool> recordBodies_{true};
  mutable std::mutex mu_;
  std::map<std::string, std::vector<FakeResponse>> scripts_;
  std::map<std::string, size_t> served_;
  std::vector<RecordedRequest> requests_;
  size_t cutShort_ = 0;
  std::set<int> ports_;

  mutable std::mutex holdMu_;
  std::condition_variable holdCv_;
  size_t holdsLeft_ = 0;
  uint64_t holdAfter_ = 0;
  size_t heldNow_ = 0;
  uint64_t releases_ = 0;  // counts ReleaseUploads calls; a held upload waits for the next
  bool stopped_ = false;
};

// The file content and form field name of a recorded upload's body; none when it is not one
// whole part of multipart/form-data.
struct UploadedPart {
  std::string name, fileName, content;
};
std::optional<UploadedPart> ParseUploadedPart(const RecordedRequest& r);

}  // namespace vorn::testing
