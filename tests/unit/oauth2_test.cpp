#include "net/oauth2.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <limits>
#include <mutex>

#include "fake_identity_provider.h"
#include "server_thread.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;
using testing::FakeIdentityProvider;
using testing::ServerThread;

constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";

OAuth2Config ConfigFor(FakeIdentityProvider& idp, std::vector<std::string> scopes = {}) {
  OAuth2Config cfg;
  cfg.ClientID = "vorn-cli";
  cfg.Endpoint.TokenURL = idp.TokenUrl();
  cfg.Endpoint.DeviceAuthURL = idp.DeviceUrl();
  cfg.Scopes = std::move(scopes);
  cfg.requestTimeout = 20s;
  return cfg;
}

Token Expired(std::string refresh) {
  Token t;
  t.AccessToken = "old";
  t.RefreshToken = std::move(refresh);
  t.Expiry = ZonedTime::Utc(system_clock::now() - 1h);
  return t;
}

// Seconds from now to t, for loose checks of computed expiries.
int64_t SecondsFromNow(const ZonedTime& t) {
  return t.unixSeconds - ZonedTime::Utc(system_clock::now()).unixSeconds;
}

TEST(TokenValid, AppliesTheTenSecondMargin) {
  const auto now = system_clock::now();
  struct Case {
    const char* name;
    std::string access;
    std::optional<std::chrono::nanoseconds> expiresFromNow;
    bool want;
  } cases[] = {
      {"no expiry", "a", std::nullopt, true},
      {"empty access token", "", std::nullopt, false},
      {"expires in an hour", "a", 3600s, true},
      // Exactly the margin is still valid; a nanosecond less is not: the margin is 10 s.
      {"expires in exactly 10 s", "a", 10s, true},
      {"expires in 1 ns under 10 s", "a", 10s - 1ns, false},
      {"expires in 5 s", "a", 5s, false},
      {"expired", "a", -1s, false},
  };
  for (const auto& c : cases) {
    Token t;
    t.AccessToken = c.access;
    if (c.expiresFromNow) t.Expiry = ZonedTime::Local(now + *c.expiresFromNow);
    EXPECT_EQ(TokenValid(t, now), c.want) << c.name;
  }
}

TEST(DeviceAuth, SendsTheFormAndReadsTheAnswer) {
  FakeIdentityProvider idp;
  const auto before = system_clock::now();
  auto da = DeviceAuth(ConfigFor(idp, {"openid", "offline_access"}));
  ASSERT_TRUE(da) << da.error().text;
  EXPECT_EQ(da->DeviceCode, "dc-secret-1");
  EXPECT_EQ(da->UserCode, "WDJB-MJHT");
  EXPECT_EQ(da->VerificationURI, idp.IssuerUrl() + "/device");
  EXPECT_EQ(da->VerificationURIComplete, idp.IssuerUrl() + "/device?user_code=WDJB-MJHT");
  EXPECT_EQ(da->Interval, 5);
  EXPECT_EQ(da->Expiry.offsetSeconds, 0);
  EXPECT_GE(da->Expiry.unixSeconds, ZonedTime::Utc(before).unixSeconds + 600);
  EXPECT_LE(da->Expiry.unixSeconds, ZonedTime::Utc(system_clock::now()).unixSeconds + 600);

  auto reqs = idp.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/oauth/device");
  EXPECT_EQ(reqs[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].accept, "application/json");
  EXPECT_EQ(reqs[0].authorization, "");
  EXPECT_EQ(reqs[0].form, (std::map<std::string, std::string>{{"client_id", "vorn-cli"},
                                                              {"scope", "openid offline_access"}}));

  FakeIdentityProvider bare;
  ASSERT_TRUE(DeviceAuth(ConfigFor(bare)));
  EXPECT_EQ(bare.Requests().at(0).form,
            (std::map<std::string, std::string>{{"client_id", "vorn-cli"}}));
}

TEST(DeviceAuth, AnswerVariants) {
  struct Case {
    const char* name;
    int status;
    std::string type, body;
    std::string wantError;  // empty: success
    std::string wantUri = "";
    bool wantNoExpiry = false;
  } cases[] = {
      {"verification_url fallback", 200, "application/json",
       R"({"device_code":"d","user_code":"u","verification_url":"https://idp/v","expires_in":60})",
       "", "https://idp/v"},
      {"no lifetime", 200, "application/json",
       R"({"device_code":"d","user_code":"u","verification_uri":"https://idp/x"})", "",
       "https://idp/x", true},
      {"json error answer", 400, "application/json",
       R"({"error":"invalid_client","error_description":"Bad \"client\"","error_uri":"https://idp/e"})",
       R"(authorization server error "invalid_client" "Bad \"client\"" "https://idp/e")"},
      {"form error answer", 401, "application/x-www-form-urlencoded",
       "error=unauthorized_client&error_description=no+way",
       R"(authorization server error "unauthorized_client" "no way")"},
      {"no code", 503, "text/html", "<h1>down</h1>\n",
       "authorization server answered 503 Service Unavailable: <h1>down</h1>"},
      {"unreadable", 200, "application/json", R"({"device_code": 12})",
       R"(cannot parse device authorization answer: "device_code" must be a string, found number 12)"},
  };
  for (const auto& c : cases) {
    FakeIdentityProvider idp;
    idp.SetDeviceAnswer(c.status, c.body, c.type);
    auto da = DeviceAuth(ConfigFor(idp));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(da) << c.name;
      EXPECT_EQ(da.error().text, c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(da) << c.name << ": " << da.error().text;
    EXPECT_EQ(da->VerificationURI, c.wantUri) << c.name;
    EXPECT_EQ(da->Expiry.IsZero(), c.wantNoExpiry) << c.name;
  }
}

// A token endpoint that gives one canned answer.
class CannedTokenEndpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    server.set_keep_alive_max_count(1);
    server.Post("/token", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu);
      res.status = status;
      res.set_content(body, type);
    });
    ASSERT_TRUE(thread.Start());
  }
  void Answer(int s, std::string t, std::string b) {
    std::lock_guard lock(mu);
    status = s;
    type = std::move(t);
    body = std::move(b);
  }
  Result<Token> Refresh() {
    OAuth2Config cfg;
    cfg.ClientID = "c";
    cfg.Endpoint.TokenURL = thread.BaseUrl() + "/token";
    cfg.authStyles->Set(cfg.Endpoint.TokenURL, cfg.ClientID, AuthStyle::kInParams);
    TokenSource src(cfg, Expired("sent-rt"));
    return src.GetToken();
  }

  httplib::Server server;
  ServerThread thread{server};
  std::mutex mu;
  int status = 200;
  std::string type, body;
};

TEST_F(CannedTokenEndpoint, TokenAnswerForms) {
  struct Case {
    const char* name;
    int status;
    std::string type, body;
    std::string wantError;
    std::string wantAccess = "", wantType = "", wantRefresh = "";
    int64_t wantExpiresIn = 0;
    int64_t wantSecondsLeft = 0;  // 0: no expiry
  } cases[] = {
      {"json number", 200, "application/json",
       R"({"access_token":"a1","token_type":"Bearer","refresh_token":"r1","expires_in":300})", "",
       "a1", "Bearer", "r1", 300, 300},
      {"json string lifetime", 200, "application/json; charset=utf-8",
       R"({"Access_Token":"a2","expires_in":"120"})", "", "a2", "", "sent-rt", 120, 120},
      {"lifetime capped", 200, "application/json",
       R"({"access_token":"a3","expires_in":99999999999})", "", "a3", "", "sent-rt", 2147483647,
       2147483647},
      {"huge negative lifetime", 200, "application/json",
       R"({"access_token":"a6","expires_in":-99999999999999999999})", "", "a6", "", "sent-rt",
       std::numeric_limits<int64_t>::min(), -2147483647},
      {"form answer keeps no lifetime", 200, "application/x-www-form-urlencoded",
       "access_token=a4&token_type=bearer&refresh_token=r4&expires_in=60", "", "a4", "bearer", "r4",
       0, 60},
      {"text/plain is a form", 200, "text/plain", "access_token=a5", "", "a5", "", "sent-rt"},
      {"error field on 200", 200, "application/json", R"({"error":"invalid_grant"})",
       R"(authorization server error "invalid_grant")"},
      {"error answer", 400, "application/json",
       R"({"error":"invalid_grant","error_description":"Token is not active"})",
       R"(authorization server error "invalid_grant" "Token is not active")"},
      {"no code", 502, "text/html", "bad gateway",
       "authorization server answered 502 Bad Gateway: bad gateway"},
      {"no access token", 200, "application/json", R"({"token_type":"Bearer"})",
       "token answer has no access_token"},
      {"wrong type", 200, "application/json", R"({"access_token":["x"]})",
       R"(cannot parse token answer: "access_token" must be a string, found array)"},
      {"fractional lifetime", 200, "application/json", R"({"access_token":"a","expires_in":1.5})",
       R"(cannot parse token answer: "expires_in" must be a whole number, found number 1.5)"},
  };
  for (const auto& c : cases) {
    Answer(c.status, c.type, c.body);
    auto tok = Refresh();
    if (!c.wantError.empty()) {
      ASSERT_FALSE(tok) << c.name;
      EXPECT_EQ(tok.error().text, c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(tok) << c.name << ": " << tok.error().text;
    EXPECT_EQ(tok->AccessToken, c.wantAccess) << c.name;
    EXPECT_EQ(tok->TokenType, c.wantType) << c.name;
    EXPECT_EQ(tok->RefreshToken, c.wantRefresh) << c.name;
    EXPECT_EQ(tok->ExpiresIn, c.wantExpiresIn) << c.name;
    if (c.wantSecondsLeft == 0) {
      EXPECT_TRUE(tok->Expiry.IsZero()) << c.name;
    } else {
      EXPECT_NEAR(SecondsFromNow(tok->Expiry), c.wantSecondsLeft, 2) << c.name;
    }
  }
}

TEST_F(CannedTokenEndpoint, AnswersAreReadUpToOneMebibyte) {
  // Valid JSON only if read whole; the cap cuts it.
  std::string padded = R"({"access_token":"a","pad":")" + std::string(1 << 20, 'p') + R"("})";
  Answer(200, "application/json", padded);
  auto tok = Refresh();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().text.starts_with("cannot parse token answer: ")) << tok.error().text;

  std::string fits = R"({"access_token":"a","pad":")" + std::string(1000000, 'p') + R"("})";
  Answer(200, "application/json", fits);
  EXPECT_TRUE(Refresh());
}

TEST(ClientAuthentication, BasicFirstThenFormAndTheWinnerIsRemembered) {
  struct Case {
    const char* name;
    FakeIdentityProvider::ClientAuth accepts;
    std::vector<std::string> wantAuth;  // Authorization of each request over two refreshes
  } cases[] = {
      {"server takes Basic",
       FakeIdentityProvider::ClientAuth::kBasicOnly,
       {"Basic dm9ybi1jbGk6", "Basic dm9ybi1jbGk6"}},
      {"server takes the form",
       FakeIdentityProvider::ClientAuth::kFormOnly,
       {"Basic dm9ybi1jbGk6", "", ""}},
  };
  for (const auto& c : cases) {
    FakeIdentityProvider idp;
    idp.SetClientAuth(c.accepts);
    idp.AcceptRefreshToken("rt-0");
    OAuth2Config cfg = ConfigFor(idp);
    TokenSource first(cfg, Expired("rt-0"));
    auto a = first.GetToken();
    ASSERT_TRUE(a) << c.name << ": " << a.error().text;
    TokenSource second(cfg, Expired(a->RefreshToken));
    auto b = second.GetToken();
    ASSERT_TRUE(b) << c.name << ": " << b.error().text;

    std::vector<std::string> auth;
    for (const auto& r : idp.Requests()) {
      auth.push_back(r.authorization);
      EXPECT_EQ(r.form.count("client_id"), r.authorization.empty() ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(auth, c.wantAuth) << c.name;
  }
}

TEST(ClientAuthentication, MemoryIsPerTokenEndpointAndClientId) {
  FakeIdentityProvider idp("vorn", "my client/1");
  idp.SetClientAuth(FakeIdentityProvider::ClientAuth::kBasicOnly);
  idp.AcceptRefreshToken("rt-0");
  OAuth2Config cfg = ConfigFor(idp);
  // Another client id on the same endpoint learns that the form works for it...
  cfg.authStyles->Set(cfg.Endpoint.TokenURL, "someone-else", AuthStyle::kInParams);
  // ...which says nothing about this one, whose id goes into Basic query-escaped.
  cfg.ClientID = "my client/1";
  TokenSource src(cfg, Expired("rt-0"));
  auto tok = src.GetToken();
  ASSERT_TRUE(tok) << tok.error().text;
  ASSERT_EQ(idp.Requests().size(), 1u);
  EXPECT_EQ(idp.Requests()[0].authorization, "Basic bXkrY2xpZW50JTJGMTo=");
  EXPECT_EQ(cfg.authStyles->Get(cfg.Endpoint.TokenURL, "my client/1"), AuthStyle::kInHeader);
}

// Device-code polling against the fake, with the pauses recorded instead of slept.
class Polling : public ::testing::Test {
 protected:
  void SetUp() override {
    idp.SetClientAuth(FakeIdentityProvider::ClientAuth::kFormOnly);
    cfg = ConfigFor(idp, {"openid"});
    cfg.sleep = [this](std::chrono::nanoseconds d) {
      std::lock_guard lock(mu);
      sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
    };
  }
  Result<Token> Poll() {
    auto da = DeviceAuth(cfg);
    if (!da) return Fail(da.error());
    return DeviceAccessToken(cfg, *da);
  }

  FakeIdentityProvider idp;
  OAuth2Config cfg;
  std::mutex mu;
  std::vector<int64_t> sleeps;
};

TEST_F(Polling, PendingKeepsTheIntervalAndSlowDownGrowsItForGood) {
  idp.ScriptPolls({"authorization_pending", "slow_down", "slow_down", "authorization_pending"});
  auto tok = Poll();
  ASSERT_TRUE(tok) << tok.error().text;
  EXPECT_EQ(tok->AccessToken, FakeIdentityProvider::AccessToken(1));
  EXPECT_EQ(tok->RefreshToken, "rt-1");
  EXPECT_EQ(sleeps, (std::vector<int64_t>{5, 5, 10, 15, 15}));
  // Every poll tries Basic, then the form, until one succeeds.
  EXPECT_EQ(idp.CountGrants(kDeviceGrant), 10);
  auto reqs = idp.Requests();
  const auto& last = reqs.back();
  EXPECT_EQ(last.form, (std::map<std::string, std::string>{{"client_id", "vorn-cli"},
                                                           {"device_code", "dc-secret-1"},
                                                           {"grant_type", kDeviceGrant},
                                                           {"scope", "openid"}}));
}

TEST_F(Polling, TheAnswersIntervalIsUsed) {
  idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(600, 2));
  idp.ScriptPolls({"authorization_pending"});
  ASSERT_TRUE(Poll());
  EXPECT_EQ(sleeps, (std::vector<int64_t>{2, 2}));
}

TEST_F(Polling, AHugeIntervalStillWaitsLong) {
  // No lifetime, so only the interval paces polling; its seconds do not fit in nanoseconds.
  std::string body = idp.DefaultDeviceAnswer(0, 7);
  size_t at = body.find("\"interval\":7");
  ASSERT_NE(at, std::string::npos) << body;
  body.replace(at, 12, "\"interval\":9223372036854775807");
  idp.SetDeviceAnswer(200, body);
  idp.ScriptPolls({"slow_down"});
  ASSERT_TRUE(Poll());
  ASSERT_EQ(sleeps.size(), 2u);
  for (int64_t s : sleeps) EXPECT_GE(s, int64_t{365} * 24 * 3600);
}

TEST_F(Polling, OtherAnswersEndPolling) {
  struct Case {
    std::string code;
  } cases[] = {{"access_denied"}, {"expired_token"}, {"invalid_grant"}};
  for (const auto& c : cases) {
    idp.ScriptPolls({"authorization_pending", c.code});
    sleeps.clear();
    auto tok = Poll();
    ASSERT_FALSE(tok) << c.code;
    EXPECT_EQ(tok.error().text,
              "authorization server error \"" + c.code + "\" \"fake says " + c.code + "\"");
    EXPECT_EQ(sleeps.size(), 2u) << c.code;
  }
}

TEST_F(Polling, TheDeviceCodesExpiryEndsPollingEvenMidRequest) {
  // The token endpoint answers only after the code has expired.
  idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(2, 1));
  idp.SetTokenDelay(30s);
  auto tok = Poll();
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(tok.error().text, "device code expired before authorization completed");
  EXPECT_EQ(sleeps, (std::vector<int64_t>{1}));
}

TEST(PollingDeadline, ThePauseStopsAtTheExpiry) {
  FakeIdentityProvider idp;
  // One second to live, five between polls: no poll is ever sent.
  idp.SetDeviceAnswer(200, idp.DefaultDeviceAnswer(1, 5));
  OAuth2Config cfg = ConfigFor(idp);
  auto da = DeviceAuth(cfg);
  ASSERT_TRUE(da);
  auto tok = DeviceAccessToken(cfg, *da);
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Is(ErrorKind::kTimeout));
  EXPECT_GE(ZonedTime::Utc(system_clock::now()).Compare(da->Expiry), 0);
  EXPECT_EQ(idp.CountGrants(kDeviceGrant), 0);
}

TEST(TokenSourceTest, HandsOutAValidTokenWithoutARequest) {
  FakeIdentityProvider idp;
  Token t;
  t.AccessToken = "fresh";
  t.Expiry = ZonedTime::Local(system_clock::now() + 1h);
  TokenSource src(ConfigFor(idp), t);
  auto tok = src.GetToken();
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->AccessToken, "fresh");
  EXPECT_TRUE(idp.Requests().empty());
}

TEST(TokenSourceTest, RefreshUsesTheRotatedTokenOrKeepsTheSentOne) {
  for (auto mode : {FakeIdentityProvider::Refresh::kRotate, FakeIdentityProvider::Refresh::kOmit}) {
    FakeIdentityProvider idp;
    idp.SetRefresh(mode);
    idp.SetExpiresIn(1);  // inside the margin: every request refreshes
    idp.AcceptRefreshToken("rt-0");
    TokenSource src(ConfigFor(idp), Expired("rt-0"));
    std::vector<std::string> refreshTokens;
    for (int i = 0; i < 3; ++i) {
      auto tok = src.GetToken();
      ASSERT_TRUE(tok) << i << ": " << tok.error().text;
      EXPECT_EQ(tok->AccessToken, FakeIdentityProvider::AccessToken(i + 1));
      refreshTokens.push_back(tok->RefreshToken);
    }
    std::vector<std::string> sent;
    // The requests that got an answer: the provider refuses Basic, so those sent in the form.
    for (const auto& r : idp.Requests())
      if (r.authorization.empty()) sent.push_back(r.form.at("refresh_token"));
    if (mode == FakeIdentityProvider::Refresh::kRotate) {
      EXPECT_EQ(refreshTokens, (std::vector<std::string>{"rt-1", "rt-2", "rt-3"}));
      EXPECT_EQ(sent, (std::vector<std::string>{"rt-0", "rt-1", "rt-2"}));
    } else {
      EXPECT_EQ(refreshTokens, (std::vector<std::string>{"rt-0", "rt-0", "rt-0"}));
      EXPECT_EQ(sent, (std::vector<std::string>{"rt-0", "rt-0", "rt-0"}));
    }
    for (const auto& r : idp.Requests()) EXPECT_EQ(r.form.at("grant_type"), "refresh_token");
  }
}

TEST(TokenSourceTest, FailedRefreshKeepsTheTokenAndTriesAgain) {
  FakeIdentityProvider idp;
  idp.SetRefreshError("invalid_grant");
  idp.AcceptRefreshToken("rt-0");
  TokenSource src(ConfigFor(idp), Expired("rt-0"));
  auto first = src.GetToken();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text,
            R"(authorization server error "invalid_grant" "fake says invalid_grant")");
  idp.SetRefreshError("");
  auto second = src.GetToken();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(idp.CountIssued("refresh_token"), 1);

  TokenSource none(ConfigFor(idp), Expired(""));
  const size_t before = idp.Requests().size();
  EXPECT_FALSE(none.GetToken());
  EXPECT_EQ(idp.Requests().size(), before);
}

}  // namespace
}  // namespace vorn
