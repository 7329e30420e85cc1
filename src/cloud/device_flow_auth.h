// Device-flow sign-in: signs the service in to an OpenID Connect identity provider with the
// OAuth 2.0 device authorization grant and then hands out access tokens, refreshing them when
// they near expiry and saving each one it hands out to the token cache file.
// NewDeviceFlowAuth runs on the caller's thread and may block while the user is prompted.
// GetAccessToken may be called from any number of threads at once.
#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/mutex.h"
#include "config/config.h"
#include "base/error.h"
#include "net/oauth2.h"

namespace vorn {

// The discovery document's fields that sign-in uses.
struct oidcDiscoveryResponse {
  std::string AuthorizationEndpoint;        // "authorization_endpoint"
  std::string TokenEndpoint;                // "token_endpoint"
  std::string DeviceAuthorizationEndpoint;  // "device_authorization_endpoint"
};

// Knobs that only tests change.
struct DeviceFlowOptions {
  std::chrono::milliseconds requestTimeout{30'000};     // each request to the identity provider
  std::function<void(std::chrono::nanoseconds)> sleep;  // pauses between polls; null: sleep
  int promptFd = STDOUT_FILENO;                         // where the sign-in prompt goes
};

class DeviceFlowAuth {
 public:
  // The current access token, refreshed when it nears expiry. Every success rewrites the cache.
  Result<std::string> GetAccessToken() EXCLUDES(mu, saveMu);
  // The URL of the discovery document.
  std::string GetWellKnownURL() const;
  // Whether the latest write of the cache file (getTokenFilePath) stored the token, or why
  // not. Saves never fail towards GetAccessToken; the sign-in command asks here.
  Status LastSave() EXCLUDES(saveMu);

  // The token cache's path; "" when caching is off.
  std::string getTokenFilePath() const;

 private:
  friend Result<std::shared_ptr<DeviceFlowAuth>> NewDeviceFlowAuth(const OAuth2DeviceFlowConfig&,
                                                                   const DeviceFlowOptions&);
  DeviceFlowAuth(OAuth2DeviceFlowConfig cfg, DeviceFlowOptions opts);
  // The steps of signing in, in the order NewDeviceFlowAuth takes them.
  Result<oidcDiscoveryResponse> discoverEndpoints();
  std::optional<Token> loadCachedToken() const;
  void saveCachedToken(const Token& t) EXCLUDES(saveMu);
  Status runDeviceFlow();
  void installTokenSource(const Token& t) EXCLUDES(mu);

  OAuth2DeviceFlowConfig config;
  OAuth2Config oauthConfig;
  SharedMutex mu;
  std::shared_ptr<TokenSource> tokenSource GUARDED_BY(mu);
  Mutex saveMu;  // serialises writes of the cache file
  Status lastSave GUARDED_BY(saveMu);
  DeviceFlowOptions options;
};

// Signs in: reuses a valid cached token, else refreshes the cached one, else runs the device
// flow. Returns an object with a token source installed, or an error and no object.
Result<std::shared_ptr<DeviceFlowAuth>> NewDeviceFlowAuth(const OAuth2DeviceFlowConfig& config);
Result<std::shared_ptr<DeviceFlowAuth>> NewDeviceFlowAuth(const OAuth2DeviceFlowConfig& config,
                                                          const DeviceFlowOptions& options);

}  // namespace vorn
