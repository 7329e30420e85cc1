#include "net/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/duration_limits.h"
#include "base/format.h"
#include "base/mutex.h"
#include "net/cookie_jar.h"

namespace vorn {
namespace {

// Idle handles kept per client; more concurrent requests simply open more connections.
constexpr size_t kMaxIdleHandles = 64;

void ensureCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

struct UrlParts {
  std::string scheme, host;
};

std::optional<UrlParts> splitUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<UrlParts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = UrlParts{scheme, host};
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

// Resolves a Location value against the URL it came from.
std::optional<std::string> resolveUrl(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_ALLOW_SPACE) == CURLUE_OK) {
    char* full = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) out = std::string(full);
    curl_free(full);
  }
  curl_url_cleanup(u);
  return out;
}

// The state one hop's callbacks share.
struct Transfer {
  HttpResponse* resp = nullptr;
  size_t maxBytes = SIZE_MAX;       // of the answer the caller wants whole
  size_t maxErrorBytes = SIZE_MAX;  // of any other
  int successStatus = 0;            // HttpRequest::successStatus
  bool discard = false;
  bool capped = false;    // the body reached its cap and the rest was refused
  bool headDone = false;  // the final answer's head has arrived; its body is on its way
  int status = 0;         // of the answer whose head arrived last
  size_t received = 0;    // body bytes of this answer, kept or discarded
  const HttpBody* stream = nullptr;
  uint64_t sent = 0;
  std::optional<Error> readErr;
};

size_t onHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 1xx or a proxy's CONNECT answer) starts a new header block.
    t->resp->headers.clear();
    t->headDone = false;
    size_t sp = line.find(' ');
    t->resp->statusText =
        sp == std::string_view::npos ? "" : std::string(trimSpace(line.substr(sp + 1)));
    return len;
  }
  if (line.empty()) {
    // A blank line ends a head; only that of a final (not 1xx) answer is followed by the body.
    t->headDone = !t->resp->statusText.starts_with('1');
    const std::string& text = t->resp->statusText;
    t->status = 0;
    for (size_t i = 0;
         i < text.size() && i < 3 && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
      t->status = t->status * 10 + (text[i] - '0');
    t->received = 0;
    return len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->resp->headers.empty()) {
    auto& last = t->resp->headers.back().value;
    last += ' ';
    last += trimSpace(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->resp->headers.push_back({std::string(trimSpace(line.substr(0, colon))),
                              std::string(trimSpace(line.substr(colon + 1)))});
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  const bool wanted = t->successStatus != 0 ? t->status == t->successStatus : t->status / 100 == 2;
  // An error page is only quoted: past its cap the connection is dropped rather than drained.
  const size_t cap = wanted ? t->maxBytes : std::min(t->maxBytes, t->maxErrorBytes);
  size_t room = cap - std::min(cap, t->received);
  size_t take = std::min(room, len);
  t->received += take;
  if (!t->discard) t->resp->body.append(data, take);
  if (take < len) {
    t->capped = true;
    t->resp->bodyCut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  uint64_t left = t->stream->length - t->sent;
  if (left == 0) return 0;
  size_t max = static_cast<size_t>(std::min<uint64_t>(size * n, left));
  Result<size_t> got = t->stream->read(buf, max);
  if (!got) {
    t->readErr = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > max) {
    // Sending fewer bytes than Content-Length promised would leave the server waiting.
    t->readErr =
        Error(fmt::format("request body ended after {} of {} bytes", t->sent, t->stream->length));
    return CURL_READFUNC_ABORT;
  }
  t->sent += *got;
  return *got;
}

int onSeek(void* userp, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(userp);
  if (offset != 0 || origin != SEEK_SET || !t->stream->rewind) return CURL_SEEKFUNC_CANTSEEK;
  if (Status s = t->stream->rewind(); !s) {
    t->readErr = s.error();
    return CURL_SEEKFUNC_FAIL;
  }
  t->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// libcurl sends header lines as given: a CR, LF or NUL inside a value would end the line early
// and let the rest pass for another header.
bool breaksHeaderLine(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string methodLabel(std::string_view method) {
  // Error texts read `Post "http://host/path": reason`.
  std::string out(method);
  for (size_t i = 1; i < out.size(); ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

}  // namespace

Status CheckUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return Fail("parse {}: out of memory", Quote(url));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Fail("parse {}: {}", Quote(url), curl_url_strerror(rc));
  return Ok();
}

bool SendsInTheClear(const std::string& url) {
  std::optional<UrlParts> parts = splitUrl(url);
  if (!parts || !equalsIgnoreCase(parts->scheme, "http")) return false;
  const std::string& host = parts->host;
  if (equalsIgnoreCase(host, "localhost")) return false;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) != 127;
  in6_addr v6{};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']' &&
      inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1)
    return !IN6_IS_ADDR_LOOPBACK(&v6);
  return true;
}

std::string BodyExcerpt(std::string_view text, bool cut) {
  if (text.size() <= kMaxQuotedBodyBytes && !cut) return std::string(text);
  size_t shown = 0;
  while (shown < text.size()) {
    size_t n = Utf8SequenceLength(text, shown);
    if (n == 0) n = 1;  // a stray byte is one byte of the excerpt
    if (shown + n > kMaxQuotedBodyBytes) break;
    shown += n;
  }
  return fmt::format("{} [cut: first {} of {}{} bytes]", text.substr(0, shown), shown,
                     cut ? "more than " : "", text.size());
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.name, name)) return h.value;
  return {};
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (equalsIgnoreCase(h.name, name)) out.push_back(h.value);
  return out;
}

struct HttpClient::Pool {
  Mutex mu;
  std::vector<CURL*> idle GUARDED_BY(mu);

  ~Pool() NO_THREAD_SAFETY_ANALYSIS {  // the last owner: no other thread is left
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
  CURL* get() {
    {
      MutexLock lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void put(CURL* h) {
    {
      MutexLock lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(HttpClientOptions opts) : opts_(std::move(opts)) {
  ensureCurlInit();
  pool_ = std::make_shared<Pool>();
  if (opts_.jar != nullptr) {
    CookieJar* jar = opts_.jar;
    opts_.cookieHooks.cookieHeader = [jar](std::string_view url) { return jar->CookieHeader(url); };
    opts_.cookieHooks.store = [jar](std::string_view url, const std::vector<std::string>& v) {
      jar->SetCookies(url, v);
    };
  }
}

namespace {

// What the process environment says about TLS roots and proxies, read once per request.
struct TransportEnv {
  std::string certFile = envOrEmpty("SSL_CERT_FILE");
  std::string certDir = envOrEmpty("SSL_CERT_DIR");
  std::string upperHttpProxy = std::getenv("http_proxy") ? "" : envOrEmpty("HTTP_PROXY");
};

// Sets the options every hop shares: the URL, TLS checks, the time left, proxies and the
// callbacks that fill t.
void configureHandle(CURL* h, const std::string& url, const UrlParts& parts, long timeoutMs,
                     const TransportEnv& env, char* errbuf, Transfer& t) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  // libcurl leaves these variables to its command-line tool; a test CA arrives through them.
  if (!env.certFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, env.certFile.c_str());
  if (!env.certDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, env.certDir.c_str());
  // libcurl ignores upper-case HTTP_PROXY (a CGI hazard); users still expect it to work.
  if (parts.scheme == "http" && !env.upperHttpProxy.empty())
    curl_easy_setopt(h, CURLOPT_PROXY, env.upperHttpProxy.c_str());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The header lines of one hop: the caller's (Authorization only to the first host, the body's
// type and length only while a body is sent), the jar's cookies, and nothing libcurl would add
// on its own. Fails, with the reason, when the Cookie header would break its line.
std::expected<HeaderList, std::string> hopHeaders(const HttpRequest& req,
                                                  const HttpCookieHooks& hooks,
                                                  const std::string& url, bool sameHost,
                                                  bool sendBody, bool setsAccept) {
  HeaderList headers(nullptr, curl_slist_free_all);
  auto append = [&](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  for (const auto& hd : req.headers) {
    if (!sameHost && equalsIgnoreCase(hd.name, "Authorization")) continue;
    if (!sendBody &&
        (equalsIgnoreCase(hd.name, "Content-Type") || equalsIgnoreCase(hd.name, "Content-Length")))
      continue;
    // "Name;" is libcurl's way to send a header with an empty value.
    append(hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value);
  }
  if (hooks.cookieHeader) {
    std::string cookie = hooks.cookieHeader(url);
    if (breaksHeaderLine(cookie)) {
      return std::unexpected("the Cookie header would hold a line break or NUL");
    }
    if (!cookie.empty()) append("Cookie: " + cookie);
  }
  // Only the headers a caller names, plus what HTTP itself needs: no "Expect: 100-continue"
  // and no default "Accept: */*".
  append("Expect:");
  if (!setsAccept) append("Accept:");
  return headers;
}

// The method and the body of one hop: in memory or streamed through t, or none.
void setBody(CURL* h, const HttpRequest& req, const std::string& method, bool sendBody,
             bool hasStream, Transfer& t) {
  const bool hasMemoryBody = sendBody && !hasStream && !req.body.empty();
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (hasStream || hasMemoryBody || (sendBody && bodyMethod)) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (hasStream) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req.bodyStream->length));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &t);
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

// Where the request goes after an answer: the answer itself is final, or the request goes on
// to url (with method and sendBody as the redirect's status asks), or it fails with why.
struct NextHop {
  enum class Kind { kDone, kFollow, kFail } kind = Kind::kDone;
  std::string why;  // kFail
};

NextHop nextHop(const HttpRequest& req, const HttpResponse& resp, int hop, int maxRedirects,
                bool hasStream, std::string& url, std::string& method, bool& sendBody) {
  std::string location = resp.Header("Location");
  if (!isRedirect(resp.status) || location.empty()) return {};
  const bool keepsBody = resp.status == 307 || resp.status == 308;
  // A streamed body that cannot start over cannot be sent again: the redirect is the answer.
  if (keepsBody && hasStream && !req.bodyStream->rewind) return {};
  if (hop >= maxRedirects)
    return {NextHop::Kind::kFail, fmt::format("stopped after {} redirects", maxRedirects)};
  std::optional<std::string> next = resolveUrl(url, location);
  if (!next)
    return {NextHop::Kind::kFail, fmt::format("bad redirect location {}", Quote(location))};
  if (!keepsBody && method != "GET" && method != "HEAD") {
    method = "GET";
    sendBody = false;
  }
  url = *next;
  return {NextHop::Kind::kFollow, {}};
}

// What one request keeps across its hops: where it goes now, how, and how its errors read.
struct Exchange {
  const HttpRequest& req;
  const HttpCookieHooks& cookies;
  const std::string label;  // the method as error texts name it
  std::string url;
  std::string method;
  bool sendBody = true;
  UrlParts first{};  // of the URL asked for: Authorization goes only to its host
  bool setsAccept = false;
  const TransportEnv env{};

  std::unexpected<Error> fail(const std::string& at, std::string why,
                              ErrorKind kind = ErrorKind::kOther) const {
    return std::unexpected(Error(fmt::format("{} {}: {}", label, Quote(at), why), kind));
  }
};

// One hop of the exchange to its current url, on handle h: the answer (with the cookies it sets
// stored), or why there is none. timeoutMs 0: no limit.
Result<HttpResponse> sendHop(CURL* h, const Exchange& x, const UrlParts& parts, long timeoutMs,
                             bool hasStream) {
  const HttpRequest& req = x.req;
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = "";
  HttpResponse resp;
  resp.url = x.url;
  Transfer t;
  t.resp = &resp;
  t.maxBytes = req.maxResponseBytes;
  t.maxErrorBytes = req.maxErrorBodyBytes;
  t.successStatus = req.successStatus;
  t.discard = req.discardBody;
  t.stream = hasStream ? &*req.bodyStream : nullptr;
  configureHandle(h, x.url, parts, timeoutMs, x.env, errbuf, t);

  const bool sameHost = equalsIgnoreCase(parts.host, x.first.host);
  auto headers = hopHeaders(req, x.cookies, x.url, sameHost, x.sendBody, x.setsAccept);
  if (!headers) return x.fail(x.url, headers.error());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  setBody(h, req, x.method, x.sendBody, hasStream, t);

  CURLcode rc = curl_easy_perform(h);
  headers->reset();
  if (rc != CURLE_OK && !(t.capped && rc == CURLE_WRITE_ERROR)) {
    if (t.readErr) return x.fail(x.url, t.readErr->text);
    std::string why = errbuf[0] != '\0' ? std::string(trimSpace(errbuf)) : curl_easy_strerror(rc);
    const ErrorKind kind = rc == CURLE_OPERATION_TIMEDOUT ? ErrorKind::kTimeout : ErrorKind::kOther;
    if (!req.keepHeadOnBodyError || !t.headDone) return x.fail(x.url, why, kind);
    resp.bodyError = x.fail(x.url, why, kind).error();
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = static_cast<int>(status);

  if (x.cookies.store) {
    std::vector<std::string> setCookies = resp.HeaderValues("Set-Cookie");
    if (!setCookies.empty()) x.cookies.store(x.url, setCookies);
  }
  return resp;
}

}  // namespace

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) const {
  using Clock = std::chrono::steady_clock;
  // Saturated so that the deadline below cannot wrap around into the past.
  const std::chrono::milliseconds limit =
      Saturated(req.timeout.count() > 0 ? req.timeout : opts_.timeout);
  const bool limited = limit.count() > 0;
  const Clock::time_point deadline = Clock::now() + limit;
  Exchange x{.req = req,
             .cookies = opts_.cookieHooks,
             .label = methodLabel(req.method),
             .url = req.url,
             .method = req.method};

  std::optional<UrlParts> first = splitUrl(req.url);
  if (!first) return x.fail(req.url, "malformed URL");
  x.first = *first;
  for (const auto& hd : req.headers) {
    if (breaksHeaderLine(hd.name) || breaksHeaderLine(hd.value))
      return x.fail(req.url, fmt::format("header {} holds a line break or NUL", Quote(hd.name)));
    x.setsAccept = x.setsAccept || equalsIgnoreCase(hd.name, "Accept");
  }

  CURL* h = pool_->get();
  if (h == nullptr) return x.fail(x.url, "cannot create a transfer handle");
  struct Return {
    Pool* pool;
    CURL* h;
    ~Return() { pool->put(h); }
  } giveBack{pool_.get(), h};

  for (int hop = 0;; ++hop) {
    std::optional<UrlParts> parts = splitUrl(x.url);
    if (!parts) return x.fail(x.url, "malformed URL");
    long timeoutMs = 0;
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return x.fail(x.url, "time limit exceeded", ErrorKind::kTimeout);
      timeoutMs = static_cast<long>(left.count());
    }
    const bool hasStream = x.sendBody && req.bodyStream.has_value();
    if (hop > 0 && hasStream) {
      if (Status s = req.bodyStream->rewind(); !s) return x.fail(x.url, s.error().text);
    }
    auto resp = sendHop(h, x, *parts, timeoutMs, hasStream);
    if (!resp) return resp;
    const std::string from = x.url;
    NextHop next =
        nextHop(req, *resp, hop, opts_.maxRedirects, hasStream, x.url, x.method, x.sendBody);
    if (next.kind == NextHop::Kind::kDone) return resp;
    if (next.kind == NextHop::Kind::kFail) return x.fail(from, next.why);
  }
}

}  // namespace vorn
