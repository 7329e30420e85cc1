/*
 * Drives the HTTP client against servers running on this machine and checks both what reached the
 * server and what the caller got back. The fixture registers routes, starts the server in a thread
 * and then reads its base URL, in that order. Many routes echo parts of the request, so an
 * assertion on the answer's body is one on what was sent. The redirect fixture adds routes that
 * point elsewhere and a locked log of the requests that arrive at the end of the chain. TLS, proxy
 * and broken-answer tests set up servers of their own, and a few tests check plain functions
 * without one.
 */
#include "net/http.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "faulty_server.h"
#include "server_thread.h"
#include "test_tls.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using testing::ServerThread;

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may not survive the
  // setenv below. A null value removes the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Scopes on the same variable may nest: they end in reverse order, so the inner one puts back
  // the outer one's value before the outer one restores the original.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and it is used again in the destructor, so the name must outlive the
  // object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

HttpRequest Request(std::string method, std::string url) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}
HttpRequest Get(std::string url) { return Request("GET", std::move(url)); }
HttpClientOptions WithTimeout(std::chrono::milliseconds t) {
  HttpClientOptions o;
  o.timeout = t;
  return o;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_tcp_nodelay(true);
    // Connections stay until the client drops them: a test can tell when one was dropped.
    server.set_keep_alive_max_count(1000);
    // Answers 404 on purpose, so that a status outside 2xx can be seen to arrive as a normal
    // response, and repeats one header to test multiple values.
    server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 404;
      res.set_header("X-Multi", "one");
      res.set_header("X-Multi", "two");
      res.set_content(
          "ua=" + req.get_header_value("User-Agent") + " accept=" + req.get_header_value("Accept"),
          "text/plain");
    });
    // The bars keep absent headers visible as empty fields: type|length|transfer
    // encoding|expect|body.
    server.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Content-Type") + "|" +
                          req.get_header_value("Content-Length") + "|" +
                          req.get_header_value("Transfer-Encoding") + "|" +
                          req.get_header_value("Expect") + "|" + req.body,
                      "text/plain");
    });
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    // The client's port identifies its connection: two equal answers mean that the same connection
    // was used, different ones that a new one was opened.
    server.Get("/port", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
    // The first number is the status, the second the body length: /status/500/200000 answers 500
    // with 200000 bytes.
    server.Get(R"(/status/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1].str());
      res.set_content(std::string(std::stoul(req.matches[2].str()), 'e'), "text/plain");
    });
    server.Get(R"(/path/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.matches[1].str(), "text/plain");
    });
    // Routes go in before the thread starts serving, and being virtual the call reaches a derived
    // fixture's routes. The base URL is read only after a successful start.
    AddRoutes();
    ASSERT_TRUE(thread.Start());
    base = thread.BaseUrl();
  }
  virtual void AddRoutes() {}

  httplib::Server server;
  // Holds a reference to the server, so it is declared after it and destroyed before it.
  ServerThread thread{server};
  std::string base;
};

TEST_F(HttpTest, GetSendsHeadersAndReturnsEveryResponseHeaderAndAnyStatus) {
  HttpClient client;
  HttpRequest req;
  req.url = base + "/echo";
  req.headers = {{"User-Agent", "VornFileService/1.0"}, {"Accept", "application/json"}};
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(resp->statusText, "404 Not Found");
  EXPECT_EQ(resp->body, "ua=VornFileService/1.0 accept=application/json");
  // The lookup ignores case and gives the first of several values; HeaderValues gives them all in
  // order, and an absent name gives an empty string.
  EXPECT_EQ(resp->Header("x-multi"), "one");
  EXPECT_EQ(resp->HeaderValues("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->Header("X-Absent"), "");
}

TEST_F(HttpTest, NoDefaultAcceptAndNoHeaderLineBreaks) {
  HttpClient client;
  auto plain = client.Do(Get(base + "/echo"));
  ASSERT_TRUE(plain) << plain.error().text;
  EXPECT_EQ(plain->body, "ua= accept=");

  // A value that would end its header line early is refused before anything is sent.
  for (const std::string& value :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    HttpRequest req = Get(base + "/port");
    req.headers = {{"X-CSRF-TOKEN", value}};
    auto resp = client.Do(req);
    ASSERT_FALSE(resp) << value;
    EXPECT_EQ(resp.error().text,
              "Get \"" + base + "/port\": header \"X-CSRF-TOKEN\" holds a line break or NUL");
  }
  HttpClientOptions opts;
  // A cookie value comes from the hook and not from the request's headers, so it needs its own
  // check, with its own message.
  opts.cookieHooks.cookieHeader = [](std::string_view) { return "a=b\r\nX-Injected: 1"; };
  auto viaJar = HttpClient(opts).Do(Get(base + "/port"));
  ASSERT_FALSE(viaJar);
  EXPECT_EQ(viaJar.error().text,
            "Get \"" + base + "/port\": the Cookie header would hold a line break or NUL");
}

TEST_F(HttpTest, PostSendsTheExactBodyWithoutChunkingOrExpect) {
  HttpClient client;
  // Large enough that libcurl would normally ask "Expect: 100-continue".
  std::string body(2 * 1024 * 1024, 'b');
  HttpRequest req = Request("POST", base + "/echo");
  req.headers = {{"Content-Type", "text/plain"}};
  req.body = body;
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->status, 200);
  // The two empty fields are Transfer-Encoding and Expect. The whole body follows a length of
  // 2097152, so it was sent in one piece with a known size.
  EXPECT_EQ(resp->body, "text/plain|" + std::to_string(body.size()) + "||" + "|" + body);
}

// A body source over a string, reading at most `chunk` bytes a call.
struct StringSource {
  explicit StringSource(std::string d) : data(std::move(d)) {}
  std::string data;
  size_t pos = 0;
  // Small on purpose, so that a body needs many reads and the client has to cope with reads
  // shorter than the buffer it offers.
  size_t chunk = 7;
  int rewinds = 0;
  std::optional<size_t> failAt;  // read fails once this many bytes went out
  // The callbacks capture this, so the source must stay alive and in place until the request is
  // done. Passing a length other than the data's size makes the body promise more than it
  // delivers.
  HttpBody Body(std::optional<uint64_t> length = std::nullopt) {
    HttpBody b;
    b.length = length.value_or(data.size());
    b.read = [this](char* buf, size_t max) -> Result<size_t> {
      // Checked before copying, so the failure comes at the first read that starts at or past the
      // mark. With full chunks of 7 and a mark of 1000, 143 reads succeed and the one at position
      // 1001 fails.
      if (failAt && pos >= *failAt) return Fail("read /data/file: input/output error");
      // At the end of the data the last term is 0, so the read returns 0, which marks the end of
      // the body.
      size_t n = std::min({max, chunk, data.size() - pos});
      std::copy_n(data.data() + pos, n, buf);
      pos += n;
      return n;
    };
    b.rewind = [this]() -> Status {
      pos = 0;
      // Counted so that a test can tell a body that was sent again from one that was dropped.
      ++rewinds;
      return Ok();
    };
    return b;
  }
};

TEST_F(HttpTest, StreamedBodyArrivesWholeWithItsLength) {
  HttpClient client;
  // 300003 bytes at 7 a read take at least 42858 reads; the distinct ending shows that the tail
  // was not lost.
  StringSource src(std::string(300000, 'z') + "end");
  HttpRequest req = Request("POST", base + "/echo");
  req.headers = {{"Content-Type", "application/octet-stream"}};
  req.bodyStream = src.Body();
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->body, "application/octet-stream|300003|||" + src.data);
}

TEST_F(HttpTest, StreamedBodyFailuresAbortTheRequest) {
  struct Case {
    const char* name;
    std::optional<size_t> failAt;
    uint64_t extraLength;  // promise more bytes than the source holds
    const char* want;
  } cases[] = {
      {"read error", 1000, 0, "read /data/file: input/output error"},
      {"short source", std::nullopt, 10, "request body ended after 5000 of 5010 bytes"},
  };
  // The limit bounds the test should the client or server wait for bytes that never come.
  HttpClient client(WithTimeout(20s));
  for (const auto& c : cases) {
    StringSource src(std::string(5000, 'q'));
    src.failAt = c.failAt;
    HttpRequest req = Request("POST", base + "/echo");
    // In the second case 5010 bytes are announced but the source ends after 5000. The client must
    // report this itself, since the server would keep waiting for the other ten.
    req.bodyStream = src.Body(src.data.size() + c.extraLength);
    auto resp = client.Do(req);
    ASSERT_FALSE(resp) << c.name;
    EXPECT_EQ(resp.error().text, "Post \"" + base + "/echo\": " + c.want) << c.name;
  }
}

TEST_F(HttpTest, ResponseBodyCapAndDiscard) {
  HttpClient client;
  // Reaching the cap is not an error: the first 1000 of 100000 bytes come back with the status
  // intact.
  auto capped = client.Do([&] {
    HttpRequest r = Get(base + "/big");
    r.maxResponseBytes = 1000;
    return r;
  }());
  ASSERT_TRUE(capped) << capped.error().text;
  EXPECT_EQ(capped->status, 200);
  EXPECT_EQ(capped->body, std::string(1000, 'x'));

  auto dropped = client.Do([&] {
    HttpRequest r = Get(base + "/big");
    r.discardBody = true;
    return r;
  }());
  ASSERT_TRUE(dropped) << dropped.error().text;
  EXPECT_EQ(dropped->status, 200);
  EXPECT_EQ(dropped->body, "");
  // Discarding drops the body only; the headers still tell the size it had.
  EXPECT_EQ(dropped->Header("Content-Length"), "100000");
}

// An answer the caller does not want whole (an error page) is read only to its cap: a huge
// one costs neither memory nor the time to drain it, and its connection is not kept.
TEST_F(HttpTest, UnwantedAnswersAreReadOnlyToTheirCap) {
  // With successStatus 0 a 200 is read whole; with 201 asked for, the same 200 counts as unwanted
  // and is capped. A body of exactly the cap is complete and so not marked as cut.
  struct Case {
    const char* name;
    int status;
    size_t bytes;
    int successStatus;
    bool discard;
    size_t wantBody;
    bool wantCut;
  } cases[] = {
      {"error page", 500, 200000, 0, false, kMaxErrorBodyBytes, true},
      {"small error page", 404, 100, 0, false, 100, false},
      {"error page at the cap", 500, kMaxErrorBodyBytes, 0, false, kMaxErrorBodyBytes, false},
      {"success", 200, 200000, 0, false, 200000, false},
      {"success of another status than asked for", 200, 200000, 201, false, kMaxErrorBodyBytes,
       true},
      {"the status asked for", 201, 200000, 201, false, 200000, false},
      {"discarded error page", 500, 200000, 0, true, 0, true},
  };
  HttpClient client;
  for (const auto& c : cases) {
    // Asks for the connection's port before and after the request under test. The client is shared
    // by all rows, so a port that stays the same means the connection was kept.
    auto before = client.Do(Get(base + "/port"));
    HttpRequest r =
        Get(base + "/status/" + std::to_string(c.status) + "/" + std::to_string(c.bytes));
    r.successStatus = c.successStatus;
    r.discardBody = c.discard;
    auto resp = client.Do(r);
    ASSERT_TRUE(resp) << c.name << ": " << resp.error().text;
    EXPECT_EQ(resp->status, c.status) << c.name;
    EXPECT_EQ(resp->body.size(), c.discard ? 0 : c.wantBody) << c.name;
    EXPECT_EQ(resp->bodyCut, c.wantCut) << c.name;
    EXPECT_FALSE(resp->bodyError) << c.name;
    // The rest of a cut answer is never read: its connection goes, the next request opens one.
    auto after = client.Do(Get(base + "/port"));
    ASSERT_TRUE(before && after) << c.name;
    // The ports must differ exactly when the answer was cut: a fully read answer has to leave its
    // connection usable.
    EXPECT_EQ(before->body != after->body, c.wantCut) << c.name;
  }
}

TEST(SendsInTheClear, PlainHttpBeyondThisMachine) {
  // Scheme and host are matched without regard to case. 127.example.com only looks like a loopback
  // address but is a name that may lead anywhere, so it counts as clear. Text without a scheme
  // gives false.
  struct Case {
    const char* url;
    bool clear;
  } cases[] = {
      {"http://vorn.example.com/", true},   {"HTTP://vorn.example.com", true},
      {"http://10.0.0.5:8080/api", true},   {"http://[2001:db8::1]/", true},
      {"http://127.example.com/", true},    {"http://127.0.0.1:5000/", false},
      {"http://127.1.2.3/", false},         {"http://localhost:8080/", false},
      {"http://LOCALHOST/", false},         {"http://[::1]:8080/", false},
      {"https://vorn.example.com/", false}, {"", false},
      {"vorn.example.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SendsInTheClear(c.url), c.clear) << c.url;
}

TEST(BodyExcerpt, QuotesTheStartAndSaysHowMuchWasLeftOut) {
  const std::string k(kMaxQuotedBodyBytes, 'k');
  // The cut flag says that reading stopped early, so the full size is unknown and the note says
  // "more than". In the last row 1023 bytes precede a two-byte character; a cut at 1024 would
  // split it, so the excerpt ends at 1023 of 1025.
  struct Case {
    const char* name;
    std::string text;
    bool cut;
    std::string want;
  } cases[] = {
      {"short", "denied", false, "denied"},
      {"at the limit", k, false, k},
      {"longer", k + "more", false, k + " [cut: first 1024 of 1028 bytes]"},
      {"reading stopped", "abc", true, "abc [cut: first 3 of more than 3 bytes]"},
      {"never half a character", k.substr(1) + "\xc3\xa9", false,
       k.substr(1) + " [cut: first 1023 of 1025 bytes]"},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyExcerpt(c.text, c.cut), c.want) << c.name;
}

TEST_F(HttpTest, TransportFailuresAreErrors) {
  HttpClient client;
  // Stopped before the first request, so nothing answers at the address any more. The error must
  // still begin with the method and URL.
  thread.Stop();
  auto resp = client.Do(Get(base + "/echo"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().text.starts_with("Get \"" + base + "/echo\": ")) << resp.error().text;

  auto bad = client.Do(Get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad);
}

TEST_F(HttpTest, SequentialRequestsReuseTheConnection) {
  HttpClient client;
  auto a = client.Do(Get(base + "/port"));
  auto b = client.Do(Get(base + "/port"));
  ASSERT_TRUE(a && b);
  // Equal client ports on both requests show that the second did not open a new connection.
  EXPECT_EQ(a->body, b->body);
}

TEST_F(HttpTest, ConcurrentRequestsOnOneClientEachGetTheirOwnAnswer) {
  HttpClient client;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Every id is unique, from 0 to 24 in the first thread up to 7000 to 7024 in the last, so
        // an answer handed to the wrong caller cannot match by chance.
        std::string id = std::to_string(t * 1000 + i);
        auto resp = client.Do(Get(base + "/path/" + id));
        // Failures are counted in an atomic and asserted once after the join; a failed request
        // counts as a wrong answer too.
        if (!resp || resp->body != id) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Two hosts on one server: 127.0.0.1 and localhost, to see what crosses a host change.
class RedirectTest : public HttpTest {
 protected:
  void SetUp() override {
    // Must come first, because the port used below is known only once the server has started. The
    // routes are registered inside this call, before otherBase is set; their handlers read it
    // later, when a request comes.
    HttpTest::SetUp();
    otherBase = "http://localhost:" + std::to_string(thread.Port());
  }
  void AddRoutes() override {
    // Runs on the server's threads while the test thread reads the log, hence the lock. Absent
    // headers are logged as empty, so a dropped one is visible.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      seen.push_back(req.method + " " + req.path +
                     " auth=" + req.get_header_value("Authorization") +
                     " cookie=" + req.get_header_value("Cookie") + " body=" + req.body);
      res.set_content("final", "text/plain");
    };
    server.Get("/final", record);
    server.Post("/final", record);
    server.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      int n = std::stoi(req.matches[1]);
      res.status = 302;
      res.set_header("Set-Cookie", "hop" + std::to_string(n) + "=1");
      // Counts down to /final, so /hop/n takes exactly n redirects: /hop/2 leads to /hop/1 and
      // then to /final.
      res.set_header("Location", n > 1 ? "/hop/" + std::to_string(n - 1) : "/final");
    });
    server.Post(R"(/status/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // Without a "to" parameter the target is on the same host; any value sends the client to the
      // other host name on the same port.
      res.set_header("Location",
                     req.get_param_value("to").empty() ? base + "/final" : otherBase + "/final");
    });
    server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(300ms);
      res.status = 302;
      // Points back to itself, so the chain ends only when a limit of the client stops it.
      res.set_header("Location", "/slow");
    });
  }

  // Returns a copy taken under the lock, so the caller can compare it without holding the lock.
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

  std::string otherBase;
  std::mutex mu;
  std::vector<std::string> seen;
};

TEST_F(RedirectTest, MethodAndBodyFollowTheStatus) {
  struct Case {
    int status;
    bool stream;
    // Only a streamed body that is sent again needs a rewind: 308 repeats the POST and rewinds
    // once, while 303 turns it into a GET and leaves the stream alone. A 307 with a body held as a
    // string needs none.
    int wantRewinds;
    std::string want;
  } cases[] = {
      {301, false, 0, "GET /final auth=Bearer t cookie= body="},
      {302, false, 0, "GET /final auth=Bearer t cookie= body="},
      {303, true, 0, "GET /final auth=Bearer t cookie= body="},
      {307, false, 0, "POST /final auth=Bearer t cookie= body=payload"},
      {308, true, 1, "POST /final auth=Bearer t cookie= body=payload"},
  };
  HttpClient client;
  for (const auto& c : cases) {
    seen.clear();
    StringSource src("payload");
    // Splits the 7 bytes of "payload" into reads of 3, 3 and 1, so the repeated body is streamed
    // in pieces as well.
    src.chunk = 3;
    HttpRequest req = Request("POST", base + "/status/" + std::to_string(c.status));
    req.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}};
    if (c.stream) {
      req.bodyStream = src.Body();
    } else {
      req.body = "payload";
    }
    auto resp = client.Do(req);
    ASSERT_TRUE(resp) << c.status << ": " << resp.error().text;
    EXPECT_EQ(resp->status, 200) << c.status;
    EXPECT_EQ(resp->url, base + "/final");
    // The whole log is compared, so a request that reached /final twice would fail too.
    EXPECT_EQ(Seen(), std::vector<std::string>{c.want}) << c.status;
    EXPECT_EQ(src.rewinds, c.wantRewinds) << c.status;
  }
}

TEST_F(RedirectTest, AuthorizationStaysWithItsHost) {
  HttpClient client;
  HttpRequest req = Request("POST", base + "/status/307?to=other");
  req.body = "x";
  req.headers = {{"Authorization", "Bearer secret"}};
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(Seen(), std::vector<std::string>{"POST /final auth= cookie= body=x"});
}

TEST_F(RedirectTest, AtMostTheConfiguredNumberOfRedirects) {
  HttpClient client;
  auto ten = client.Do(Get(base + "/hop/10"));
  ASSERT_TRUE(ten) << ten.error().text;
  EXPECT_EQ(ten->body, "final");

  auto eleven = client.Do(Get(base + "/hop/11"));
  ASSERT_FALSE(eleven);
  // /hop/11 needs eleven redirects. Ten lead to /hop/1, whose own redirect would be the eleventh,
  // so the error names that URL and not the first one.
  EXPECT_EQ(eleven.error().text, "Get \"" + base + "/hop/1\": stopped after 10 redirects");

  HttpClientOptions two;
  two.maxRedirects = 2;
  HttpClient strict(two);
  EXPECT_FALSE(strict.Do(Get(base + "/hop/3")));
  EXPECT_TRUE(strict.Do(Get(base + "/hop/2")));
}

TEST_F(RedirectTest, CookieHooksRunForEveryHop) {
  std::mutex hookMu;
  std::vector<std::string> asked, stored;
  HttpClientOptions opts;
  opts.cookieHooks.cookieHeader = [&](std::string_view url) {
    std::lock_guard lock(hookMu);
    asked.emplace_back(url);
    // Answers with the last part of the URL, so the cookie that reaches the server shows which hop
    // it was made for.
    return "for=" + std::string(url.substr(url.rfind('/') + 1));
  };
  opts.cookieHooks.store = [&](std::string_view url, const std::vector<std::string>& v) {
    std::lock_guard lock(hookMu);
    stored.push_back(std::string(url) + " " + v.at(0));
  };
  HttpClient client(opts);
  auto resp = client.Do(Get(base + "/hop/2"));
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(asked, (std::vector<std::string>{base + "/hop/2", base + "/hop/1", base + "/final"}));
  // Two entries for three requests: /final sets no cookie, so the store hook is not called for it.
  // Each entry carries the URL that set the cookie, not the one the chain began with.
  EXPECT_EQ(stored, (std::vector<std::string>{base + "/hop/2 hop2=1", base + "/hop/1 hop1=1"}));
  EXPECT_EQ(Seen(), std::vector<std::string>{"GET /final auth= cookie=for=final body="});
}

TEST_F(RedirectTest, TheTimeLimitCoversEveryHop) {
  // Each hop answers well within the limit; together they do not.
  HttpClient client(WithTimeout(1s));
  // Each hop takes 300 ms, so the fourth passes the limit of one second. Ten redirects would take
  // about three seconds, so the time limit strikes first, and the error kind confirms it.
  auto resp = client.Do(Get(base + "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout)) << resp.error().text;

  // A request's own limit replaces the client's.
  HttpClient unlimited;
  HttpRequest req = Get(base + "/slow");
  req.timeout = 1s;
  auto own = unlimited.Do(req);
  ASSERT_FALSE(own);
  EXPECT_TRUE(own.error().Is(ErrorKind::kTimeout)) << own.error().text;
}

TEST(HttpTls, VerifiesAgainstTheCaNamedBySslCertFile) {
  testing::TestTls tls;
  testing::MakeTestTls(tls);
  ASSERT_EQ(tls.error, "");
  httplib::SSLServer server(tls.certFile.c_str(), tls.keyFile.c_str());
  server.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure", "text/plain");
  });
  ServerThread thread(server, true);
  ASSERT_TRUE(thread.Start());
  HttpClient client(WithTimeout(20s));
  {
    // The client already exists when the variable is set, so it has to pick up the CA file when it
    // makes a request, not when it is built.
    ScopedEnv env("SSL_CERT_FILE", tls.caFile.c_str());
    // A directory named in the environment could add other CAs, so it is cleared for the scope.
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    auto resp = client.Do(Get(thread.BaseUrl() + "/hello"));
    ASSERT_TRUE(resp) << resp.error().text;
    EXPECT_EQ(resp->body, "secure");
  }
  {
    // A trust store without the test CA: the same server must be refused.
    testing::TestTls other;
    testing::MakeTestTls(other);
    ASSERT_EQ(other.error, "");
    ScopedEnv env("SSL_CERT_FILE", other.caFile.c_str());
    ScopedEnv dir("SSL_CERT_DIR", nullptr);
    // The same client has just talked to this server successfully. A connection verified against
    // the earlier CA must not be reused now that the trust store has changed.
    EXPECT_FALSE(client.Do(Get(thread.BaseUrl() + "/hello")));
  }
}

TEST(HttpProxy, UpperCaseHttpProxyServesHttpUrls) {
  httplib::Server proxy;
  proxy.set_keep_alive_max_count(1);
  std::string target;
  proxy.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    target = req.target;
    res.set_content("via proxy", "text/plain");
  });
  ServerThread thread(proxy);
  ASSERT_TRUE(thread.Start());
  // libcurl reads http_proxy by itself but ignores the upper-case name for plain HTTP, so with the
  // lower-case one cleared the proxy can only come from the client's own handling.
  ScopedEnv lower("http_proxy", nullptr);
  ScopedEnv upper("HTTP_PROXY", thread.BaseUrl().c_str());
  ScopedEnv noLower("no_proxy", nullptr);
  ScopedEnv noUpper("NO_PROXY", nullptr);
  HttpClient client(WithTimeout(20s));
  // Names under .invalid never resolve, so an answer can come only through the proxy.
  auto resp = client.Do(Get("http://files.vorn.invalid/x?y=1"));
  ASSERT_TRUE(resp) << resp.error().text;
  EXPECT_EQ(resp->body, "via proxy");
  // A proxy receives the full URL as the request target, not just the path, with the query kept.
  EXPECT_EQ(target, "http://files.vorn.invalid/x?y=1");

  // NO_PROXY still applies to the upper-case proxy.
  httplib::Server direct;
  direct.set_keep_alive_max_count(1);  // the client outlives this server
  direct.Get("/d", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  ServerThread directThread(direct);
  ASSERT_TRUE(directThread.Start());
  // HTTP_PROXY is still set here, so the body "direct" shows that the exception was honoured. This
  // scope nests inside the one that cleared NO_PROXY.
  ScopedEnv bypass("NO_PROXY", "127.0.0.1");
  auto bypassed = client.Do(Get(directThread.BaseUrl() + "/d"));
  ASSERT_TRUE(bypassed) << bypassed.error().text;
  EXPECT_EQ(bypassed->body, "direct");
}

TEST(HttpBodyCutShort, FailsUnlessTheCallerAsksForTheHead) {
  testing::FaultyServer server(testing::FaultyServer::Fault::kResetMidAnswer);
  ASSERT_TRUE(server.Start());
  HttpRequest req;
  req.url = server.BaseUrl() + "/Api/v1/Storage/Buckets";
  // By default a body that breaks off fails the whole request, although the status and headers had
  // already arrived.
  auto failed = HttpClient().Do(req);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text.starts_with("Get \"" + req.url + "\": ")) << failed.error().text;

  // The same fault now counts as success: status and the part of the body received are kept, and
  // the failure moves to bodyError with the text it had as an error. A caller that sets this must
  // check bodyError before using the body.
  req.keepHeadOnBodyError = true;
  auto cut = HttpClient().Do(req);
  ASSERT_TRUE(cut) << cut.error().text;
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "{\"cgid\":");
  ASSERT_TRUE(cut->bodyError);
  EXPECT_EQ(cut->bodyError->text, failed.error().text);
}

}  // namespace
}  // namespace vorn
