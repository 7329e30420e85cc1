/*
 * Signs in to an OpenID Connect provider and then serves access tokens from a shared token source.
 * The factory at the end checks the configuration, fetches the discovery document and fills
 * oauthConfig. It then takes the first way that works: a valid cached token, a refresh, or a
 * prompt to the user. Each way ends by installing a token source, so GetAccessToken finds one on
 * every object the factory returns. mu guards the source pointer and saveMu the cache writes with
 * their outcome; no method here holds both.
 */
#include "cloud/device_flow_auth.h"

#include "cloud/token_cache.h"
#include "base/format.h"
#include "net/http.h"
#include "base/json.h"
#include "base/log.h"

namespace vorn {
namespace {

Result<oidcDiscoveryResponse> parseDiscovery(std::string_view body) {
  auto doc = ParseJson(body, {.allowTrailing = false, .replaceInvalidUtf8 = true});
  if (!doc) return Fail(doc.error());
  oidcDiscoveryResponse d;
  if (doc->IsNull()) return d;
  if (doc->type != JsonValue::Type::Object)
    return WrongJsonType("the discovery document", "an object", *doc);
  // MatchField's index into kNames also picks the target in fields, so the two arrays must keep
  // the same order.
  static constexpr std::string_view kNames[] = {"authorization_endpoint", "token_endpoint",
                                                "device_authorization_endpoint"};
  std::string* fields[] = {&d.AuthorizationEndpoint, &d.TokenEndpoint,
                           &d.DeviceAuthorizationEndpoint};
  for (const auto& [key, value] : doc->members) {
    int i = MatchField(key, kNames);
    // A null value counts as absent: the field stays empty, and discoverEndpoints reports a
    // required endpoint as missing rather than as a wrong type.
    if (i < 0 || value.IsNull()) continue;
    if (value.type != JsonValue::Type::String)
      return WrongJsonType(Quote(key), "a string", value);
    *fields[static_cast<size_t>(i)] = value.text;
  }
  return d;
}

// The addresses and the code are the identity provider's text: escaped like a log line's
// values, so that they cannot add lines or steer the terminal.
std::string promptText(const DeviceAuthResponse& da) {
  std::string out = "\n";
  out += "╔══════════════════════════════════════════════════╗\n";
  out += "║       VornCloud Authentication Required         ║\n";
  out += "╠══════════════════════════════════════════════════╣\n";
  // Escaping comes before padding, so the width counts the text as printed. The label takes 10
  // columns, the value 39 and the last space 1, which makes 50 between the bars.
  out += "║  Visit:  " + PadRight(EscapeControls(da.VerificationURI), 39) + " ║\n";
  out += "║  Code:   " + PadRight(EscapeControls(da.UserCode), 39) + " ║\n";
  out += "╚══════════════════════════════════════════════════╝\n";
  if (!da.VerificationURIComplete.empty())
    out += "  Or open directly: " + EscapeControls(da.VerificationURIComplete) + "\n";
  out += "  Code expires: " + FormatRfc1123Utc(da.Expiry) + "\n";
  out += "  Waiting for authorization to complete. After you are done, hit Enter to continue...\n";
  out += "\n";
  return out;
}

}  // namespace

DeviceFlowAuth::DeviceFlowAuth(OAuth2DeviceFlowConfig cfg, DeviceFlowOptions opts)
    : config(std::move(cfg)), options(std::move(opts)) {}

std::string DeviceFlowAuth::GetWellKnownURL() const {
  // The view points into config, so trimming copies nothing. Issuer "host/auth//" with realm
  // "main" gives "host/auth/realms/main/.well-known/openid-configuration".
  std::string_view issuer = config.IssuerURL;
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  return fmt::format("{}/realms/{}/.well-known/openid-configuration", issuer, config.Realm);
}

Result<oidcDiscoveryResponse> DeviceFlowAuth::discoverEndpoints() {
  const std::string url = GetWellKnownURL();
  Logf("Discovering OIDC endpoints from: {}", url);
  HttpClientOptions opts;
  opts.timeout = options.requestTimeout;
  HttpClient client(opts);
  HttpRequest req;
  req.url = url;
  req.keepHeadOnBodyError = true;
  req.successStatus = 200;
  auto resp = client.Do(req);
  if (!resp) return Wrap(resp.error(), "failed to fetch discovery document");
  // Checked before bodyError, so that an error reply whose body also broke off is reported by its
  // HTTP status.
  if (resp->status != 200) return Fail("discovery endpoint returned HTTP {}", resp->status);
  if (resp->bodyError) {
    return Wrap(*resp->bodyError, "failed to read discovery response");
  }
  auto doc = parseDiscovery(resp->body);
  if (!doc) return Wrap(doc.error(), "failed to parse discovery document");
  if (doc->DeviceAuthorizationEndpoint.empty())
    return Fail(
        "IdP does not support device authorization grant (device_authorization_endpoint missing "
        "from discovery document)");
  if (doc->TokenEndpoint.empty()) return Fail("token_endpoint missing from discovery document");
  Logf("Discovered token endpoint: {}", doc->TokenEndpoint);
  Logf("Discovered device authorization endpoint: {}", doc->DeviceAuthorizationEndpoint);
  return doc;
}

void DeviceFlowAuth::installTokenSource(const Token& t) {
  // Built before the lock is taken, which then covers only the pointer swap. oauthConfig must be
  // complete by now.
  auto src = std::make_shared<TokenSource>(oauthConfig, t);
  WriterLock lock(mu);
  tokenSource = std::move(src);
}

Status DeviceFlowAuth::runDeviceFlow() {
  auto da = DeviceAuth(oauthConfig);
  if (!da) return Wrap(da.error(), "device authorization request failed");
  // The prompt must be out before the next call, which waits for the user to approve the code
  // shown here.
  WriteAll(options.promptFd, promptText(*da));
  auto tok = DeviceAccessToken(oauthConfig, *da);
  if (!tok)
    return Wrap(tok.error(), "device token exchange failed (user may not have authorized in time)");
  LogLine("OAuth2 device flow authentication successful");
  // The outcome goes to lastSave only: a cache that cannot be written does not fail the sign-in.
  saveCachedToken(*tok);
  installTokenSource(*tok);
  return Ok();
}

Result<std::string> DeviceFlowAuth::GetAccessToken() {
  std::shared_ptr<TokenSource> src;
  {
    // Only the pointer is copied under the lock. A refresh in GetToken then blocks no one on mu,
    // and the copy keeps the source alive if another is installed meanwhile.
    ReaderLock lock(mu);
    src = tokenSource;
  }
  if (!src) return Fail("no token source available (device flow may not have completed)");
  auto tok = src->GetToken();
  if (!tok) return Wrap(tok.error(), "failed to get access token");
  saveCachedToken(*tok);
  return tok->AccessToken;
}

std::string DeviceFlowAuth::getTokenFilePath() const { return TokenCachePath(config.TokenFile); }

std::optional<Token> DeviceFlowAuth::loadCachedToken() const {
  return LoadTokenCache(getTokenFilePath());
}

void DeviceFlowAuth::saveCachedToken(const Token& t) {
  // Held across the whole write, so that lastSave always belongs to the latest write of the file.
  MutexLock lock(saveMu);
  lastSave = SaveTokenCache(getTokenFilePath(), t);
}

Status DeviceFlowAuth::LastSave() {
  MutexLock lock(saveMu);
  return lastSave;
}

Result<std::shared_ptr<DeviceFlowAuth>> NewDeviceFlowAuth(const OAuth2DeviceFlowConfig& config) {
  return NewDeviceFlowAuth(config, DeviceFlowOptions{});
}

Result<std::shared_ptr<DeviceFlowAuth>> NewDeviceFlowAuth(const OAuth2DeviceFlowConfig& config,
                                                          const DeviceFlowOptions& options) {
  if (config.IssuerURL.empty()) return Fail("OAuth2 issuerUrl is required");
  if (config.Realm.empty()) return Fail("OAuth2 realm is required");
  if (config.ClientID.empty()) return Fail("OAuth2 clientId is required");

  // The constructor is private, so make_shared could not call it; this function is a friend.
  std::shared_ptr<DeviceFlowAuth> auth(new DeviceFlowAuth(config, options));
  auto endpoints = auth->discoverEndpoints();
  if (!endpoints) return Wrap(endpoints.error(), "OIDC discovery failed");

  // Filled without a lock because no other thread has the object yet, and before any token source
  // or device request uses it.
  OAuth2Config& oc = auth->oauthConfig;
  oc.ClientID = config.ClientID;
  oc.Endpoint = {endpoints->AuthorizationEndpoint, endpoints->TokenEndpoint,
                 endpoints->DeviceAuthorizationEndpoint};
  oc.Scopes = config.Scopes;
  oc.requestTimeout = options.requestTimeout;
  oc.sleep = options.sleep;

  std::optional<Token> cached = auth->loadCachedToken();
  if (cached && TokenValid(*cached)) {
    LogLine("Using cached OAuth2 token (still valid)");
    // Nothing is saved on this path, so LastSave keeps its initial value until GetAccessToken
    // first succeeds.
    auth->installTokenSource(*cached);
    return auth;
  }
  if (cached && !cached->RefreshToken.empty()) {
    LogLine("Cached OAuth2 token expired, attempting refresh...");
    // Serves this one refresh; the lasting source is built from the fresh token below. An expired
    // token without a refresh token skips this and goes straight to the prompt.
    TokenSource once(oc, *cached);
    auto fresh = once.GetToken();
    if (fresh) {
      LogLine("OAuth2 token refreshed successfully");
      // A provider may issue a new refresh token along with the access token, so the file must be
      // updated for the next start.
      auth->saveCachedToken(*fresh);
      auth->installTokenSource(*fresh);
      return auth;
    }
    Logf("Token refresh failed, falling back to device flow: {}", fresh.error());
  }
  if (Status s = auth->runDeviceFlow(); !s) return Fail(s.error());
  return auth;
}

}  // namespace vorn
