// An in-process OpenID Connect identity provider for tests: discovery, device authorization and
// a token endpoint that serves the device-code and refresh-token grants, on 127.0.0.1 at a free
// port. It records every request and follows a script of polling outcomes. Knobs are set by the
// test thread; handlers run on the server's threads, so every member is guarded by one mutex.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "server_thread.h"
#include "test_tls.h"

namespace vorn::testing {

struct IdpRequest {
  std::string method, path, authorization, contentType, accept, body;
  std::map<std::string, std::string> form;
};

class FakeIdentityProvider {
 public:
  // Which client authentication the token endpoint accepts. By default it answers like a real
  // provider for a public client: Basic with an empty password is refused (401
  // "invalid_client"), the client id in the form is accepted.
  enum class ClientAuth { kFormOnly, kBasicOnly, kEither };
  // What a refresh answer carries as refresh token.
  enum class Refresh { kRotate, kOmit };

  // With tls, the provider serves HTTPS with its certificate.
  explicit FakeIdentityProvider(std::string realm = "vorn", std::string clientId = "vorn-cli",
                                const TestTls* tls = nullptr);
  ~FakeIdentityProvider();

  std::string IssuerUrl() const { return thread_->BaseUrl(); }
  std::string DiscoveryPath() const;
  std::string TokenUrl() const { return IssuerUrl() + "/oauth/token"; }
  std::string DeviceUrl() const { return IssuerUrl() + "/oauth/device"; }

  // Discovery answer; the default document names all three endpoints.
  void SetDiscovery(int status, std::string body);
  std::string DefaultDiscovery() const;
  // Device authorization answer (status, JSON body); the default is DefaultDeviceAnswer().
  void SetDeviceAnswer(int status, std::string body, std::string contentType = "application/json");
  std::string DefaultDeviceAnswer(int expiresIn = 600, int interval = 5) const;
  // Discovery or device authorization answers whose body is bytes copies of 'e', made as it is
  // sent (a huge answer that costs the test no memory).
  void FillDiscovery(int status, uint64_t bytes);
  void FillDeviceAnswer(int status, uint64_t bytes, std::string contentType);
  void SetClientAuth(ClientAuth a);
  // Outcomes of authenticated device-code token requests, in order: an error code such as
  // "authorization_pending", "slow_down", "access_denied", or "ok". Once used up, "ok".
  void ScriptPolls(std::vector<std::string> outcomes);
  void SetRefresh(Refresh r);
  // Makes a refresh token (say, one in a cache file) good for the refresh grant.
  void AcceptRefreshToken(std::string token);
  // A non-empty code makes every refresh fail with it.
  void SetRefreshError(std::string code);
  void SetExpiresIn(int seconds);
  // Answers token requests as form fields instead of JSON.
  void SetFormAnswers(bool on);
  // Holds every token request this long before answering (cut short when the server stops).
  void SetTokenDelay(std::chrono::milliseconds d);

  std::vector<IdpRequest> Requests();
  // Token requests of a grant type ("refresh_token", or the device-code grant's full name).
  int CountGrants(const std::string& grantType);
  // Token requests of that grant that ended with a token.
  int CountIssued(const std::string& grantType);
  // The access token that the n-th issued token (1-based) carries: "at-<n>".
  static std::string AccessToken(int n) { return "at-" + std::to_string(n); }

 private:
  void handleToken(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  bool authenticated(const httplib::Request& req);
  void issue(httplib::Response& res, const std::string& grant, const std::string& refreshSent);
  void answerError(httplib::Response& res, int status, const std::string& code);

  std::string realm_, clientId_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<ServerThread> thread_;
  std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  int discoveryStatus_ = 200;
  std::string discoveryBody_;
  bool customDiscovery_ = false;
  int deviceStatus_ = 200;
  std::string deviceBody_, deviceType_ = "application/json";
  bool customDevice_ = false;
  uint64_t discoveryFill_ = 0, deviceFill_ = 0;
  ClientAuth clientAuth_ = ClientAuth::kFormOnly;
  std::deque<std::string> polls_;
  Refresh refresh_ = Refresh::kRotate;
  std::string refreshError_;
  int expiresIn_ = 3600;
  bool formAnswers_ = false;
  std::chrono::milliseconds tokenDelay_{0};
  std::set<std::string> refreshTokens_;
  std::vector<IdpRequest> requests_;
  std::map<std::string, int> grants_, issuedByGrant_;
  int issued_ = 0;
};

}  // namespace vorn::testing
