// Figures for the sign-in path, each next to a reference run, as JSON lines:
// - an HTTP GET on one client (connection reused) against a new client per request;
// - GetAccessToken on a valid token (which rewrites the cache file each call) against the
//   token source alone.
#include <fcntl.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "cloud/device_flow_auth.h"
#include "fake_identity_provider.h"
#include "net/http.h"
#include "base/log.h"
#include "server_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs op back to back and divides the whole time by ops, so loop and call overhead sit in both a
// figure and its reference. The first failing call ends the process, so no failed call is averaged
// in. ops is the divisor and must be above zero.
double nsPerOp(int ops, const std::function<bool()>& op) {
  auto start = Clock::now();
  for (int i = 0; i < ops; ++i) {
    if (!op()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / ops;
}

void report(const char* name, int ops, double ns, const char* refName, double refNs) {
  std::printf(
      "{\"bench\":\"%s\",\"ops\":%d,\"ns_per_op\":%.0f,\"reference\":\"%s\","
      "\"reference_ns_per_op\":%.0f}\n",
      name, ops, ns, refName, refNs);
}

}  // namespace

int main() {
  using namespace vorn;
  httplib::Server server;
  // Without this, Nagle's algorithm can hold back small writes and add waiting time that has
  // nothing to do with the client.
  server.set_tcp_nodelay(true);
  server.Get("/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1024, 'x'), "text/plain");
  });
  testing::ServerThread thread(server);
  if (!thread.Start()) return 1;
  HttpRequest req;
  req.url = thread.BaseUrl() + "/x";
  const int httpOps = 2000;
  {
    HttpClient client;
    double reused = nsPerOp(httpOps, [&] { return client.Do(req).has_value(); });
    // The temporary client is built and destroyed inside each call, so set-up is part of this
    // figure; the line above captures one client that lives through all its calls.
    double fresh = nsPerOp(httpOps, [&] { return HttpClient().Do(req).has_value(); });
    report("http_get_1k_reused_connection", httpOps, reused, "http_get_1k_new_client", fresh);
  }

  std::string dir = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so dir holds the real folder name from here on.
  if (mkdtemp(dir.data()) == nullptr) return 1;
  SetLogFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  testing::FakeIdentityProvider idp;
  OAuth2DeviceFlowConfig cfg;
  cfg.IssuerURL = idp.IssuerUrl();
  cfg.Realm = "vorn";
  cfg.ClientID = "vorn-cli";
  cfg.TokenFile = dir + "/token.json";
  DeviceFlowOptions opts;
  // A wait that does nothing keeps polling pauses out of the run.
  opts.sleep = [](std::chrono::nanoseconds) {};
  opts.promptFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto auth = NewDeviceFlowAuth(cfg, opts);
  if (!auth) return 1;
  Token valid;
  valid.AccessToken = "a";
  // One hour ahead, so the token cannot expire while the loops run.
  valid.Expiry = ZonedTime::Local(std::chrono::system_clock::now() + std::chrono::hours(1));
  TokenSource source(OAuth2Config{}, valid);
  const int tokenOps = 2000;
  double withSave = nsPerOp(tokenOps, [&] { return (*auth)->GetAccessToken().has_value(); });
  double sourceOnly = nsPerOp(tokenOps, [&] { return source.GetToken().has_value(); });
  report("get_access_token_valid_with_cache_save", tokenOps, withSave, "token_source_valid",
         sourceOnly);
  std::filesystem::remove_all(dir);
  return 0;
}
