// The OAuth 2.0 client for a public client (an id and no secret): the device authorization
// grant (RFC 8628) with token polling, the refresh-token grant (RFC 6749), and a token source
// that hands out a valid token and refreshes it when it nears expiry. It knows nothing of what
// the tokens are for. The free functions may be called from any thread; a TokenSource is safe
// for concurrent callers (one mutex, at most one refresh at a time).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "net/http.h"
#include "base/zoned_time.h"

namespace vorn {

// An OAuth 2.0 token. Expiry's zero time means the token never expires.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  ZonedTime Expiry;
  int64_t ExpiresIn = 0;  // lifetime in seconds as a JSON token answer reported it
};

// How a client without secret proves its id on token requests.
enum class AuthStyle { kUnknown, kInHeader, kInParams };

// The style that first worked, per token endpoint and client id; shared by copies of a config.
class AuthStyleCache {
 public:
  AuthStyle Get(const std::string& tokenUrl, const std::string& clientId) EXCLUDES(mu_);
  void Set(const std::string& tokenUrl, const std::string& clientId, AuthStyle style)
      EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::pair<std::string, std::string>, AuthStyle> styles_ GUARDED_BY(mu_);
};

struct OAuth2Endpoints {
  std::string AuthURL;
  std::string TokenURL;
  std::string DeviceAuthURL;
};

struct OAuth2Config {
  std::string ClientID;
  std::string ClientSecret;  // empty for a public client; the Basic password
  OAuth2Endpoints Endpoint;
  std::vector<std::string> Scopes;
  std::string RedirectURL;
  std::shared_ptr<AuthStyleCache> authStyles = std::make_shared<AuthStyleCache>();
  // Limit of every single request to the authorization server.
  std::chrono::milliseconds requestTimeout{30'000};
  // Waits between polls; tests replace it so that polling runs without real pauses.
  std::function<void(std::chrono::nanoseconds)> sleep;
};

struct DeviceAuthResponse {
  std::string DeviceCode;
  std::string UserCode;
  std::string VerificationURI;
  std::string VerificationURIComplete;
  ZonedTime Expiry;      // in UTC; zero when the answer gave no lifetime
  int64_t Interval = 0;  // seconds; 0 when not given
};

// The margin by which a token counts as expired early.
inline constexpr std::chrono::seconds kExpiryDelta{10};

// Valid: a non-empty access token that has not expired (expiry minus the margin is not past).
bool TokenValid(const Token& t,
                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The device authorization request.
Result<DeviceAuthResponse> DeviceAuth(const OAuth2Config& cfg);

// Polls the token endpoint until the user has authorised the device, an answer ends polling, or
// the device code's expiry passes (kind kTimeout).
Result<Token> DeviceAccessToken(const OAuth2Config& cfg, const DeviceAuthResponse& da);

// Readers of the authorization server's answers, reachable without a round trip so that fuzzing
// can feed them any bytes.
// A token endpoint answer: a form for "application/x-www-form-urlencoded" and "text/plain", JSON
// otherwise. On an error answer, *code (when given) gets the server's error code.
Result<Token> ReadTokenAnswer(const HttpResponse& resp, std::string* code);
// The body of a successful device authorization answer; the lifetime counts from started.
Result<DeviceAuthResponse> ReadDeviceAuthAnswer(std::string_view body,
                                                std::chrono::system_clock::time_point started);
// The error of an unsuccessful answer: the server's error fields when it gave them, else the
// status and the body.
Error ReadErrorAnswer(const HttpResponse& resp);

// Hands out the current token while it is valid, else refreshes it once under its mutex.
class TokenSource {
 public:
  TokenSource(OAuth2Config cfg, Token current);
  Result<Token> GetToken() EXCLUDES(mu_);

 private:
  Mutex mu_;  // at most one refresh at a time
  OAuth2Config cfg_;
  Token current_ GUARDED_BY(mu_);
  std::string refreshToken_ GUARDED_BY(mu_);
};

}  // namespace vorn
