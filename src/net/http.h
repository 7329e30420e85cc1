// An HTTP/1.1 and HTTPS client on libcurl, shared by the sign-in and the storage client.
// HttpClient is thread-safe: any number of threads may call Do at once on one client (or on
// copies of it, which share its pool of idle connections). Redirects are followed by our own
// loop so that a shared cookie jar sees every hop; certificates are always verified, against
// SSL_CERT_FILE / SSL_CERT_DIR when set, else the system's roots; proxies come from the
// environment.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorn {

class CookieJar;

struct HttpHeader {
  std::string name, value;
};

// A streamed request body of known length (uploads). Content-Length is `length`, never chunked.
struct HttpBody {
  uint64_t length = 0;
  std::function<Result<size_t>(char* buf, size_t max)> read;  // bytes put in buf; 0 only at the end
  std::function<Status()> rewind;  // back to byte 0 (redirects, dead reused connection)
};

// How much is read of an answer whose body is not wanted whole (see HttpRequest::successStatus):
// an error page, however large, is read only this far and then the connection is dropped.
inline constexpr size_t kMaxErrorBodyBytes = 64 * 1024;
// How much of an answer's body an error text quotes (BodyExcerpt).
inline constexpr size_t kMaxQuotedBodyBytes = 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;       // sent as given
  std::string body;                      // in-memory body (form posts); Content-Length exact
  std::optional<HttpBody> bodyStream;    // or a streamed body
  size_t maxResponseBytes = SIZE_MAX;    // read at most this many body bytes; the rest is dropped
  bool discardBody = false;              // read the body and drop it
  std::chrono::milliseconds timeout{0};  // when > 0, this request's limit instead of the client's
  // When the answer's status and headers arrived but its body could not be read to the end,
  // return the response with what did arrive and the failure in bodyError, instead of failing
  // as for a lost connection: the caller tells "no answer" from "answer cut short".
  bool keepHeadOnBodyError = false;
  // The status of the answer the caller reads whole (up to maxResponseBytes); 0: any 2xx. Any
  // other answer, a redirect's included, is read up to maxErrorBodyBytes: the caller only
  // quotes it in an error.
  int successStatus = 0;
  size_t maxErrorBodyBytes = kMaxErrorBodyBytes;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;           // the status line after the protocol: "404 Not Found"
  std::string url;                  // the URL of the final hop
  std::vector<HttpHeader> headers;  // of the final response, every value in order
  std::string body;
  std::optional<Error> bodyError;  // only with keepHeadOnBodyError: why the body is incomplete
  bool bodyCut = false;            // a cap ended the body: more was sent and not read

  // First value of the header, case-insensitive name, "" if none.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderValues(std::string_view name) const;
};

// Cookie hooks called around every hop; a jar in the options supplies them, tests may too.
struct HttpCookieHooks {
  std::function<std::string(std::string_view url)> cookieHeader;
  std::function<void(std::string_view url, const std::vector<std::string>& setCookies)> store;
};

struct HttpClientOptions {
  std::chrono::milliseconds timeout{
      0};                    // bounds the whole request: every hop and the body; 0 = none
  CookieJar* jar = nullptr;  // shared by many threads; may be null
  int maxRedirects = 10;
  HttpCookieHooks cookieHooks;  // used when jar is null
};

// Checks that url is one the client can send to (an absolute URL with a scheme and a host);
// the error reads `parse "url": reason`. Safe from any thread.
Status CheckUrl(const std::string& url);

// Whether a request to url crosses the network unencrypted: an http URL (any letter case) whose
// host is not this machine's loopback (localhost, 127.0.0.0/8, [::1]). False for https and for
// what does not parse. Safe from any thread.
bool SendsInTheClear(const std::string& url);

// An answer's text as an error message quotes it: whole when it is short, else its first
// kMaxQuotedBodyBytes (never half a UTF-8 sequence) and a note of how much there was; cut says
// that reading stopped early (HttpResponse::bodyCut), so the answer was longer still.
std::string BodyExcerpt(std::string_view text, bool cut);
inline std::string BodyExcerpt(const HttpResponse& resp) {
  return BodyExcerpt(resp.body, resp.bodyCut);
}

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});

  // Transport failures (no connection, time limit, too many redirects, a body read failure) are
  // errors reading `Post "url": reason`; a time limit gives kind kTimeout. Any status is a
  // response.
  Result<HttpResponse> Do(const HttpRequest& req) const;

  const HttpClientOptions& Options() const { return opts_; }

 private:
  struct Pool;
  HttpClientOptions opts_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace vorn
