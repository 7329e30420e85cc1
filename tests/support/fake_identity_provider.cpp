/*
 * Plays the provider's side of the device login and refresh flows. The constructor registers the
 * routes and only then starts the server thread. From there each handler first logs the request
 * through record and then answers from the settings the test has made, all under mu_. Token
 * requests take the longest path: optional delay, count, client check, then either issue or
 * answerError. Tokens handed out by issue go into refreshTokens_, and a later refresh must present
 * one of them. The destructor wakes delayed handlers before it stops the server.
 */
#include "fake_identity_provider.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

namespace vorn::testing {
namespace {

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

// The client id of a Basic credential whose user name is form-encoded and password empty
// (RFC 6749 section 2.3.1); empty when the header is no such credential.
std::string basicClientId(const std::string& header) {
  if (!header.starts_with("Basic ")) return "";
  // EVP_DecodeBlock writes three bytes for every four characters, so a buffer as long as the
  // base64 text is large enough. It counts padding as zero bytes, which the loop below strips:
  // "YXBwOg==" decodes to 6 bytes, "app:" and two zeros, and is cut to 4.
  std::string b64 = header.substr(6);
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0) return "";
  raw.resize(static_cast<size_t>(n));
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();  // padding
  size_t colon = raw.find(':');
  // The first colon must also be the last byte, which means an empty password: "app:" passes
  // (colon at 3, size 4), "app:x" does not.
  if (colon == std::string::npos || colon + 1 != raw.size()) return "";
  // Decoding comes after the split, so an encoded colon (%3A) inside the id is not taken for the
  // separator. The true turns '+' into a space, as form encoding wants.
  return httplib::detail::decode_url(raw.substr(0, colon), true);
}

// Keys come out in the map's sorted order. Keys and values are both encoded, so an '&' or '='
// inside a value cannot split a field.
std::string formEncode(const std::map<std::string, std::string>& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '&';
    out += httplib::detail::encode_query_param(k) + "=" + httplib::detail::encode_query_param(v);
  }
  return out;
}

}  // namespace

FakeIdentityProvider::FakeIdentityProvider(std::string realm, std::string clientId,
                                           const TestTls* tls)
    : realm_(std::move(realm)), clientId_(std::move(clientId)) {
  // SSLServer is a Server, so everything below is the same for both kinds.
  if (tls != nullptr) {
    server_ = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_tcp_nodelay(true);
  // One request per connection: clients that keep idle connections would otherwise hold the
  // server's stop for its keep-alive wait.
  server_->set_keep_alive_max_count(1);
  // The pattern takes any single path segment as realm, not just realm_; a test that cares which
  // realm was asked for checks the recorded path.
  server_->Get(R"(/realms/([^/]+)/\.well-known/openid-configuration)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 // record locks mu_ itself and the mutex is not recursive, so it has to run before
                 // the lock here. The same order holds in the device route.
                 record(req);
                 std::lock_guard lock(mu_);
                 res.status = discoveryStatus_;
                 // A fill wins over both the custom and the default body and stays in force until
                 // it is set back to 0 bytes.
                 if (discoveryFill_ > 0) {
                   SetFilledContent(res, discoveryFill_, 'e', "application/json");
                   return;
                 }
                 // The default is built for each request, because its URLs come from thread_,
                 // which does not exist yet when this route is registered. DefaultDiscovery takes
                 // no lock and so may be called while mu_ is held.
                 res.set_content(customDiscovery_ ? discoveryBody_ : DefaultDiscovery(),
                                 "application/json");
               });
  server_->Post("/oauth/device", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    res.status = deviceStatus_;
    if (deviceFill_ > 0) {
      SetFilledContent(res, deviceFill_, 'e', deviceType_);
      return;
    }
    res.set_content(customDevice_ ? deviceBody_ : DefaultDeviceAnswer(), deviceType_);
  });
  server_->Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    // No lock here: handleToken takes mu_ itself, since it must be able to let go of it while it
    // waits.
    handleToken(req, res);
  });
  thread_ = std::make_unique<ServerThread>(*server_, tls != nullptr);
  thread_->Start();
}

FakeIdentityProvider::~FakeIdentityProvider() {
  {
    // Set under the mutex so that a handler which has just found stopping_ false cannot go to
    // sleep and miss the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopCv_.notify_all();
  thread_->Stop();
}

std::string FakeIdentityProvider::DiscoveryPath() const {
  return "/realms/" + realm_ + "/.well-known/openid-configuration";
}

std::string FakeIdentityProvider::DefaultDiscovery() const {
  // The list of pairs becomes a JSON object, while the inner list of two plain strings stays an
  // array.
  nlohmann::json doc = {{"issuer", IssuerUrl() + "/realms/" + realm_},
                        {"authorization_endpoint", IssuerUrl() + "/oauth/authorize"},
                        {"token_endpoint", TokenUrl()},
                        {"device_authorization_endpoint", DeviceUrl()},
                        {"grant_types_supported", {"refresh_token", kDeviceGrant}}};
  return doc.dump();
}

std::string FakeIdentityProvider::DefaultDeviceAnswer(int expiresIn, int interval) const {
  // handleToken compares against this same device code as a literal, so the two must change
  // together.
  nlohmann::json doc = {{"device_code", "dc-secret-1"},
                        {"user_code", "WDJB-MJHT"},
                        {"verification_uri", IssuerUrl() + "/device"},
                        {"verification_uri_complete", IssuerUrl() + "/device?user_code=WDJB-MJHT"},
                        {"expires_in", expiresIn},
                        {"interval", interval}};
  return doc.dump();
}

void FakeIdentityProvider::SetDiscovery(int status, std::string body) {
  std::lock_guard lock(mu_);
  discoveryStatus_ = status;
  discoveryBody_ = std::move(body);
  // A flag of its own, rather than a test for an empty body, lets a test serve an empty document
  // on purpose.
  customDiscovery_ = true;
}

void FakeIdentityProvider::SetDeviceAnswer(int status, std::string body, std::string type) {
  std::lock_guard lock(mu_);
  deviceStatus_ = status;
  deviceBody_ = std::move(body);
  deviceType_ = std::move(type);
  customDevice_ = true;
}

void FakeIdentityProvider::FillDiscovery(int status, uint64_t bytes) {
  std::lock_guard lock(mu_);
  discoveryStatus_ = status;
  discoveryFill_ = bytes;
}

void FakeIdentityProvider::FillDeviceAnswer(int status, uint64_t bytes, std::string type) {
  std::lock_guard lock(mu_);
  deviceStatus_ = status;
  deviceFill_ = bytes;
  deviceType_ = std::move(type);
}

void FakeIdentityProvider::SetClientAuth(ClientAuth a) {
  std::lock_guard lock(mu_);
  clientAuth_ = a;
}

void FakeIdentityProvider::ScriptPolls(std::vector<std::string> outcomes) {
  std::lock_guard lock(mu_);
  // Replaces whatever is left of an earlier script instead of adding to it.
  polls_.assign(outcomes.begin(), outcomes.end());
}

void FakeIdentityProvider::SetRefresh(Refresh r) {
  std::lock_guard lock(mu_);
  refresh_ = r;
}

void FakeIdentityProvider::AcceptRefreshToken(std::string token) {
  std::lock_guard lock(mu_);
  refreshTokens_.insert(std::move(token));
}

void FakeIdentityProvider::SetRefreshError(std::string code) {
  std::lock_guard lock(mu_);
  refreshError_ = std::move(code);
}

void FakeIdentityProvider::SetExpiresIn(int seconds) {
  std::lock_guard lock(mu_);
  expiresIn_ = seconds;
}

void FakeIdentityProvider::SetFormAnswers(bool on) {
  std::lock_guard lock(mu_);
  formAnswers_ = on;
}

void FakeIdentityProvider::SetTokenDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  tokenDelay_ = d;
}

std::vector<IdpRequest> FakeIdentityProvider::Requests() {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can walk it while handlers go on appending.
  return requests_;
}

int FakeIdentityProvider::CountGrants(const std::string& grantType) {
  std::lock_guard lock(mu_);
  // operator[] adds a zero entry for a grant not seen yet, so the answer is 0; this is also why
  // the method is not const.
  return grants_[grantType];
}

int FakeIdentityProvider::CountIssued(const std::string& grantType) {
  std::lock_guard lock(mu_);
  return issuedByGrant_[grantType];
}

void FakeIdentityProvider::record(const httplib::Request& req) {
  IdpRequest r{req.method,
               req.path,
               req.get_header_value("Authorization"),
               req.get_header_value("Content-Type"),
               req.get_header_value("Accept"),
               req.body,
               {}};
  // The form map holds one value per key: of a repeated parameter the first is kept and later ones
  // are dropped.
  for (const auto& [k, v] : req.params) r.form.emplace(k, v);
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(r));
}

// Call with mu_ held, as clientAuth_ is read here. The two ways exclude each other: once an
// Authorization header is present, a client_id in the form no longer counts, even if it is right.
bool FakeIdentityProvider::authenticated(const httplib::Request& req) {
  const std::string auth = req.get_header_value("Authorization");
  const bool basicOk = !auth.empty() && basicClientId(auth) == clientId_;
  const bool formOk = auth.empty() && req.get_param_value("client_id") == clientId_;
  switch (clientAuth_) {
    case ClientAuth::kEither:
      return basicOk || formOk;
    case ClientAuth::kBasicOnly:
      return basicOk;
    case ClientAuth::kFormOnly:
      return formOk;
  }
  return false;
}

// Reads formAnswers_, so the caller holds mu_; the same goes for issue.
void FakeIdentityProvider::answerError(httplib::Response& res, int status,
                                       const std::string& code) {
  res.status = status;
  std::map<std::string, std::string> m{{"error", code}, {"error_description", "fake says " + code}};
  if (formAnswers_) {
    res.set_content(formEncode(m), "application/x-www-form-urlencoded");
  } else {
    res.set_content(nlohmann::json(m).dump(), "application/json");
  }
}

void FakeIdentityProvider::issue(httplib::Response& res, const std::string& grant,
                                 const std::string& refreshSent) {
  // Counted up before use, so the first grant carries at-1 and rt-1. Both numbers come from the
  // one counter: if the second token issued has no refresh token, the next one to come is rt-3.
  ++issued_;
  ++issuedByGrant_[grant];
  std::map<std::string, std::string> m{{"access_token", AccessToken(issued_)},
                                       {"token_type", "Bearer"},
                                       {"expires_in", std::to_string(expiresIn_)}};
  // A device login gets a refresh token even under kOmit; that setting only affects refresh
  // answers. When rotating, a refresh with rt-1 as the second issue adds rt-2 and removes rt-1, so
  // sending rt-1 again fails. Under kOmit the token sent stays good. For a device login
  // refreshSent is empty.
  if (grant == kDeviceGrant || refresh_ == Refresh::kRotate) {
    m["refresh_token"] = "rt-" + std::to_string(issued_);
    refreshTokens_.insert(m["refresh_token"]);
    // A rotated refresh token replaces the one it was issued for.
    refreshTokens_.erase(refreshSent);
  }
  res.status = 200;
  if (formAnswers_) {
    res.set_content(formEncode(m), "application/x-www-form-urlencoded");
  } else {
    nlohmann::json doc(m);
    // The map holds strings only, which suits the form answer; in JSON the lifetime must be a
    // number, so the string is overwritten.
    doc["expires_in"] = expiresIn_;
    res.set_content(doc.dump(), "application/json");
  }
}

void FakeIdentityProvider::handleToken(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu_);
  if (tokenDelay_.count() > 0) {
    // The wait releases mu_, so other requests and the test's setters proceed meanwhile. All
    // settings below are read after it, so a change made during the delay applies to this request.
    stopCv_.wait_for(lock, tokenDelay_, [this] { return stopping_; });
  }
  const std::string grant = req.get_param_value("grant_type");
  // Counted before any check, so refused requests are included; only those that reach issue show
  // up in CountIssued.
  ++grants_[grant];
  if (!authenticated(req)) return answerError(res, 401, "invalid_client");
  if (grant == kDeviceGrant) {
    // A wrong device code is refused before the script is touched and uses up no outcome.
    if (req.get_param_value("device_code") != "dc-secret-1")
      return answerError(res, 400, "invalid_grant");
    std::string outcome = "ok";
    // With the script "authorization_pending", "slow_down", "ok", the first two polls get a 400
    // with that code and the third gets a token. The queue is then empty and further polls also
    // succeed.
    if (!polls_.empty()) {
      outcome = polls_.front();
      polls_.pop_front();
    }
    if (outcome != "ok") return answerError(res, 400, outcome);
    return issue(res, grant, "");
  }
  if (grant == "refresh_token") {
    // The forced error comes before the token lookup and leaves refreshTokens_ alone, so the same
    // token works again once the error is cleared.
    if (!refreshError_.empty()) return answerError(res, 400, refreshError_);
    if (!refreshTokens_.contains(req.get_param_value("refresh_token")))
      return answerError(res, 400, "invalid_grant");
    return issue(res, grant, req.get_param_value("refresh_token"));
  }
  // A request with no grant_type at all ends here too, counted under the empty name.
  answerError(res, 400, "unsupported_grant_type");
}

}  // namespace vorn::testing
