/*
 * Obtains and renews OAuth 2.0 tokens through the device flow and the refresh grant. DeviceAuth
 * fetches the codes, DeviceAccessToken then polls with them until a token, a final error or the
 * deadline, and TokenSource keeps a token fresh afterwards. Polling and refreshing share
 * retrieveToken, which picks how the client authenticates and remembers what worked in the cache
 * behind cfg.authStyles, so that pointer must be set. Answers may be JSON or form-encoded and are
 * reduced to a Token or to an Error carrying the server's own text.
 */
#include "net/oauth2.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <optional>
#include <thread>

#include "base/duration_limits.h"
#include "base/format.h"
#include "net/http.h"
#include "base/json.h"

namespace vorn {
namespace {

using Clock = std::chrono::system_clock;
using Form = std::map<std::string, std::string>;

// Upper bound on the body read from a successful answer, passed as maxResponseBytes.
constexpr size_t kMaxAnswerBytes = 1 << 20;
// Ceiling for expires_in in a JSON token answer.
constexpr int64_t kMaxExpiresIn = std::numeric_limits<int32_t>::max();
// Seconds between polls when the server gives no interval, or one that is not positive.
constexpr int64_t kDefaultInterval = 5;
constexpr int64_t kSlowDownStep = 5;
// One JSON value per answer; a stray byte that is not UTF-8 in a string is replaced, not fatal.
constexpr JsonParseOptions kAnswerJson{.allowTrailing = false, .replaceInvalidUtf8 = true};

// One plain client for every request to the authorization server: no jar, no cookies.
// Never destroyed, since detached upload threads may refresh while the process ends.
const HttpClient& plainClient() {
  static const HttpClient* client = new HttpClient();
  return *client;
}

// Form encoding of one key or value: letters, digits and - _ . ~ stay, a space becomes '+', and
// other bytes become %XX. "a b&c" gives "a+b%26c", so a value cannot introduce a separator of its
// own.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Form is a std::map, so the fields go out sorted by name and not in the order they were added.
std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses queryEscape, also accepting lower-case hex digits, and fails on a malformed escape
// instead of passing it through.
Result<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside s; "%4" at the end leaves hi at -1, which also keeps lo at -1
      // without reading past the view. For "%41" the result is 4 * 16 + 1 = 65, 'A'.
      int hi = i + 2 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = hi >= 0 ? hexValue(s[i + 2]) : -1;
      if (lo < 0) return Fail("invalid URL escape {}", Quote(s.substr(i, 3)));
      out += static_cast<char>(hi * 16 + lo);
      // Skips the two digits; the loop's own increment steps over the '%'.
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Form fields of an answer body; the first value of each name wins.
Result<Form> parseForm(std::string_view body) {
  Form form;
  // One bad pair fails the whole parse, but only after the loop, and the error returned is the
  // first one met.
  std::optional<Error> firstErr;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      if (!firstErr) firstErr = Error("invalid semicolon separator in query");
      continue;
    }
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // A pair without '=' is a name with an empty value.
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) {
      if (!firstErr) firstErr = key ? value.error() : key.error();
      continue;
    }
    // emplace does not replace an existing entry, which is what makes the first value win.
    form.emplace(std::move(*key), std::move(*value));
  }
  if (firstErr) return Fail(*firstErr);
  return form;
}

// Standard base64 with padding, used for the Basic credentials. "Man" gives "TWFu", "Ma" gives
// "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(n >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    // One or two bytes remain, placed at the top of the 24-bit group. For "M" (0x4D) the first six
    // bits are 19, 'T', the next six are 16, 'Q', and two '=' complete the four characters.
    uint32_t n = uint8_t(in[i]) << 16;
    if (rest == 2) n |= uint8_t(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The type without its parameters, trimmed and in lower case: "Text/Plain; charset=utf-8" gives
// "text/plain".
std::string mediaType(std::string_view contentType) {
  std::string_view t = contentType.substr(0, contentType.find(';'));
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Chooses the parser for an answer. Plain text is treated as form fields; whatever is not one of
// these two types, a missing Content-Type included, is parsed as JSON.
bool isFormType(const HttpResponse& resp) {
  std::string t = mediaType(resp.Header("Content-Type"));
  return t == "application/x-www-form-urlencoded" || t == "text/plain";
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// An error answer of the authorization server (RFC 6749 section 5.2).
struct ErrorAnswer {
  std::string code, description, uri;
};

// Without an error code the text falls back to the HTTP status and an excerpt of the body, which
// is how a proxy's HTML page, for instance, is reported. With a code, the server's fields are
// quoted instead.
Error answerError(const ErrorAnswer& a, const HttpResponse& resp) {
  if (a.code.empty()) {
    std::string status = resp.statusText.empty() ? std::to_string(resp.status) : resp.statusText;
    return Error(fmt::format("authorization server answered {}: {}", status,
                             BodyExcerpt(trimmed(resp.body), resp.bodyCut)));
  }
  // Each field is the server's text: quoted no longer than a body would be.
  std::string text = "authorization server error " + Quote(BodyExcerpt(a.code, false));
  if (!a.description.empty()) text += " " + Quote(BodyExcerpt(a.description, false));
  if (!a.uri.empty()) text += " " + Quote(BodyExcerpt(a.uri, false));
  return Error(text);
}

// The members of a JSON object answer, by field index; later duplicates win.
using JsonFields = std::vector<const JsonValue*>;

Result<JsonFields> jsonFields(const JsonValue& v, std::span<const std::string_view> names) {
  // A null entry means the member was absent. The pointers refer into v, so the parsed document
  // must outlive the returned vector.
  JsonFields out(names.size(), nullptr);
  // A JSON null counts as an object with no members.
  if (v.IsNull()) return out;
  if (v.type != JsonValue::Type::Object) return WrongJsonType("the answer", "an object", v);
  for (const auto& [key, value] : v.members) {
    int i = MatchField(key, names);
    if (i >= 0) out[static_cast<size_t>(i)] = &value;
  }
  return out;
}

// An absent or null member reads as an empty string; a member of another type is an error.
Result<std::string> jsonString(const JsonValue* v, std::string_view name) {
  if (v == nullptr || v->IsNull()) return std::string();
  if (v->type != JsonValue::Type::String)
    return WrongJsonType(Quote(name), "a string", *v);
  return v->text;
}

Result<int64_t> parseInt64(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character it cannot use, so the end check refuses "12x". Leading
  // spaces and a leading '+' are refused as well, and so is a number outside int64.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty())
    return Fail("{} is not a whole number", Quote(text));
  return n;
}

// A JSON number that is a whole number; with allowString, also a string that holds one.
Result<int64_t> jsonInt(const JsonValue* v, std::string_view name, bool allowString) {
  // Callers cannot tell absent, null and 0 apart; they treat 0 as "not given".
  if (v == nullptr || v->IsNull()) return 0;
  if (v->type == JsonValue::Type::Number) {
    if (v->isInt64) return v->integer;
    // Integers beyond int64 still mean "a very long time".
    if (v->text.find_first_of(".eE") == std::string::npos)
      return v->text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                      : std::numeric_limits<int64_t>::max();
    return WrongJsonType(Quote(name), "a whole number", *v);
  }
  if (allowString && v->type == JsonValue::Type::String) {
    auto n = parseInt64(v->text);
    if (!n) return Fail("{}: {}", Quote(name), n.error());
    return n;
  }
  return WrongJsonType(Quote(name), "a number", *v);
}

// Lenient where ReadTokenAnswer is strict: an unparsable body or a member of the wrong type leaves
// its fields empty. The answer is already known to be a failure, and an empty code makes
// answerError quote the body.
ErrorAnswer parseErrorAnswer(const HttpResponse& resp) {
  ErrorAnswer a;
  if (isFormType(resp)) {
    if (auto form = parseForm(resp.body)) {
      a.code = (*form)["error"];
      a.description = (*form)["error_description"];
      a.uri = (*form)["error_uri"];
    }
    return a;
  }
  static constexpr std::string_view kNames[] = {"error", "error_description", "error_uri"};
  auto doc = ParseJson(resp.body, kAnswerJson);
  if (!doc) return a;
  auto fields = jsonFields(*doc, kNames);
  if (!fields) return a;
  a.code = jsonString((*fields)[0], kNames[0]).value_or("");
  a.description = jsonString((*fields)[1], kNames[1]).value_or("");
  a.uri = jsonString((*fields)[2], kNames[2]).value_or("");
  return a;
}

Clock::time_point expiryAfter(Clock::time_point from, int64_t seconds) {
  return from + SaturatedSeconds(seconds);
}

// What one token request needs besides the client's credentials, which tokenRoundTrip adds
// according to the style.
struct TokenRequest {
  Form form;
  std::chrono::milliseconds timeout;
  std::optional<Clock::time_point> deadline;  // polling's end, also in the middle of a request
};

Error deadlineError() {
  return Error("device code expired before authorization completed", ErrorKind::kTimeout);
}

// Sends one request with one authentication style. code may be null; when set, it receives the
// server's error code through ReadTokenAnswer and is left alone if no answer arrives.
Result<Token> tokenRoundTrip(const OAuth2Config& cfg, const TokenRequest& tr, AuthStyle style,
                             std::string* code) {
  HttpRequest req;
  req.method = "POST";
  req.url = cfg.Endpoint.TokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // A copy, because retrieveToken may send the same TokenRequest twice, and credentials added for
  // one style must not appear in the other.
  Form form = tr.form;
  if (style == AuthStyle::kInHeader) {
    // Id and secret are escaped before being joined, so a colon inside either becomes %3A and the
    // single raw colon still marks the split.
    req.headers.push_back({"Authorization", "Basic " + base64(queryEscape(cfg.ClientID) + ":" +
                                                              queryEscape(cfg.ClientSecret))});
  } else {
    form["client_id"] = cfg.ClientID;
    // A public client has no secret, and the field is then left out instead of being sent empty.
    if (!cfg.ClientSecret.empty()) form["client_secret"] = cfg.ClientSecret;
  }
  req.body = encodeForm(form);
  req.maxResponseBytes = kMaxAnswerBytes;
  req.timeout = tr.timeout;
  if (tr.deadline) {
    // Rounded up, so that a remaining 0.4 ms becomes 1 ms; rounding down would give 0, which
    // HttpRequest takes as no limit of its own.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*tr.deadline - Clock::now());
    if (left.count() <= 0) return Fail(deadlineError());
    req.timeout = std::min(req.timeout, left);
  }
  auto resp = plainClient().Do(req);
  if (!resp) return Fail(resp.error());
  return ReadTokenAnswer(*resp, code);
}

// One token request with client authentication: Basic first while no style is known, then the
// id in the form; the style that first succeeds is remembered.
Result<Token> retrieveToken(const OAuth2Config& cfg, const TokenRequest& tr, std::string* code) {
  AuthStyle known = cfg.authStyles->Get(cfg.Endpoint.TokenURL, cfg.ClientID);
  // A remembered style is used alone, with no fallback to the other one if the request fails.
  if (known != AuthStyle::kUnknown) return tokenRoundTrip(cfg, tr, known, code);
  if (code) code->clear();
  auto tok = tokenRoundTrip(cfg, tr, AuthStyle::kInHeader, code);
  AuthStyle used = AuthStyle::kInHeader;
  if (!tok) {
    // Whatever made the first attempt fail, the second one follows, and its outcome is what the
    // caller gets. Clearing code here keeps the first answer's code from being paired with the
    // second answer's error.
    if (code) code->clear();
    used = AuthStyle::kInParams;
    tok = tokenRoundTrip(cfg, tr, used, code);
  }
  // Only success is remembered. While a device login is pending no style is stored yet, so a poll
  // may send both variants.
  if (tok) cfg.authStyles->Set(cfg.Endpoint.TokenURL, cfg.ClientID, used);
  return tok;
}

std::string joinedScopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

Result<Token> ReadTokenAnswer(const HttpResponse& resp, std::string* code) {
  // The status alone does not decide the outcome: an error code in the body fails the call even
  // with status 200. The status matters when no code could be read.
  const bool failed = resp.status < 200 || resp.status > 299;
  Token tok;
  ErrorAnswer ea;
  if (isFormType(resp)) {
    auto form = parseForm(resp.body);
    if (!form) {
      // An unreadable body with a failing status is reported by its status and text, as the parse
      // error would hide the real cause.
      if (failed) return Fail(answerError({}, resp));
      return Wrap(form.error(), "cannot parse token answer");
    }
    // operator[] adds an empty string for a missing field, so absent and empty look the same from
    // here on.
    tok.AccessToken = (*form)["access_token"];
    tok.TokenType = (*form)["token_type"];
    tok.RefreshToken = (*form)["refresh_token"];
    ea = {(*form)["error"], (*form)["error_description"], (*form)["error_uri"]};
    // A missing or unreadable lifetime becomes 0, which leaves Expiry unset, and TokenValid treats
    // such a token as not expiring.
    int64_t expiresIn = parseInt64((*form)["expires_in"]).value_or(0);
    if (expiresIn != 0) tok.Expiry = ZonedTime::Local(expiryAfter(Clock::now(), expiresIn));
  } else {
    static constexpr std::string_view kNames[] = {"access_token", "token_type", "refresh_token",
                                                  "expires_in",   "error",      "error_description",
                                                  "error_uri"};
    // A lambda so that its many failure points meet in one place below, where the status decides
    // how they are reported. It also fills ea, which is read only if parsing succeeded.
    auto parsed = [&]() -> Result<Token> {
      auto doc = ParseJson(resp.body, kAnswerJson);
      if (!doc) return Fail(doc.error());
      auto f = jsonFields(*doc, kNames);
      if (!f) return Fail(f.error());
      Token t;
      std::string* strings[] = {&t.AccessToken, &t.TokenType, &t.RefreshToken};
      for (size_t i = 0; i < 3; ++i) {
        auto s = jsonString((*f)[i], kNames[i]);
        if (!s) return Fail(s.error());
        *strings[i] = std::move(*s);
      }
      std::string* errs[] = {&ea.code, &ea.description, &ea.uri};
      for (size_t i = 0; i < 3; ++i) {
        // The offset 4 skips the three token strings and expires_in; the order of kNames and these
        // indexes must change together.
        auto s = jsonString((*f)[4 + i], kNames[4 + i]);
        if (!s) return Fail(s.error());
        *errs[i] = std::move(*s);
      }
      // The lifetime is also accepted as a string, so "3600" and 3600 mean the same here.
      auto expiresIn = jsonInt((*f)[3], kNames[3], true);
      if (!expiresIn) return Fail(expiresIn.error());
      // Caps only the upper end: 4000000000 becomes 2147483647, while a negative value stays and
      // puts the expiry in the past.
      t.ExpiresIn = std::min(*expiresIn, kMaxExpiresIn);
      if (t.ExpiresIn != 0) t.Expiry = ZonedTime::Local(expiryAfter(Clock::now(), t.ExpiresIn));
      return t;
    }();
    if (!parsed) {
      if (failed) return Fail(answerError({}, resp));
      return Wrap(parsed.error(), "cannot parse token answer");
    }
    tok = std::move(*parsed);
  }
  // Checked before the status and before the token, so that the server's own code reaches the
  // polling loop, which depends on it.
  if (!ea.code.empty()) {
    if (code) *code = ea.code;
    return Fail(answerError(ea, resp));
  }
  if (failed) return Fail(answerError({}, resp));
  if (tok.AccessToken.empty()) return Fail("token answer has no access_token");
  return tok;
}

// started is the moment the request was sent. It is a parameter, so the result depends only on the
// arguments.
Result<DeviceAuthResponse> ReadDeviceAuthAnswer(std::string_view body, Clock::time_point started) {
  static constexpr std::string_view kNames[] = {"device_code",
                                                "user_code",
                                                "verification_uri",
                                                "verification_url",
                                                "verification_uri_complete",
                                                "expires_in",
                                                "interval"};
  DeviceAuthResponse da;
  auto parsed = [&]() -> Status {
    auto doc = ParseJson(body, kAnswerJson);
    if (!doc) return Fail(doc.error());
    auto f = jsonFields(*doc, kNames);
    if (!f) return Fail(f.error());
    std::string verificationUrl;
    std::string* strings[] = {&da.DeviceCode, &da.UserCode, &da.VerificationURI, &verificationUrl,
                              &da.VerificationURIComplete};
    for (size_t i = 0; i < 5; ++i) {
      auto s = jsonString((*f)[i], kNames[i]);
      if (!s) return Fail(s.error());
      *strings[i] = std::move(*s);
    }
    // verification_url is an alternative name for the same address, used only when
    // verification_uri is missing or empty.
    if (da.VerificationURI.empty()) da.VerificationURI = verificationUrl;
    auto expiresIn = jsonInt((*f)[5], kNames[5], false);
    if (!expiresIn) return Fail(expiresIn.error());
    auto interval = jsonInt((*f)[6], kNames[6], false);
    if (!interval) return Fail(interval.error());
    // Stored as received; DeviceAccessToken replaces a value that is not positive with the
    // default.
    da.Interval = *interval;
    // The lifetime counts from when the request left, not from when the answer arrived.
    if (*expiresIn != 0) da.Expiry = ZonedTime::Utc(expiryAfter(started, *expiresIn));
    return Ok();
  }();
  if (!parsed)
    return Wrap(parsed.error(), "cannot parse device authorization answer");
  return da;
}

Error ReadErrorAnswer(const HttpResponse& resp) {
  return answerError(parseErrorAnswer(resp), resp);
}

// Returns kUnknown for a pair not seen yet, which makes retrieveToken try both styles. The key
// holds the token URL and the client id, since two clients of one server may need different
// styles.
AuthStyle AuthStyleCache::Get(const std::string& tokenUrl, const std::string& clientId) {
  MutexLock lock(mu_);
  auto it = styles_.find({tokenUrl, clientId});
  return it == styles_.end() ? AuthStyle::kUnknown : it->second;
}

void AuthStyleCache::Set(const std::string& tokenUrl, const std::string& clientId,
                         AuthStyle style) {
  MutexLock lock(mu_);
  styles_[{tokenUrl, clientId}] = style;
}

// A token without an expiry stays valid. Otherwise it counts as expired kExpiryDelta ahead of its
// real end, leaving time for a request that is about to use it; the exact limit is still valid.
bool TokenValid(const Token& t, Clock::time_point now) {
  if (t.AccessToken.empty()) return false;
  if (t.Expiry.IsZero()) return true;
  ZonedTime limit = t.Expiry;
  limit.unixSeconds -= kExpiryDelta.count();
  return ZonedTime::Utc(now).Compare(limit) <= 0;
}

Result<DeviceAuthResponse> DeviceAuth(const OAuth2Config& cfg) {
  Form form{{"client_id", cfg.ClientID}};
  if (!cfg.Scopes.empty()) form["scope"] = joinedScopes(cfg.Scopes);
  HttpRequest req;
  req.method = "POST";
  req.url = cfg.Endpoint.DeviceAuthURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = encodeForm(form);
  req.maxResponseBytes = kMaxAnswerBytes;
  req.timeout = cfg.requestTimeout;
  // Taken before sending, so a slow answer shortens the time left for polling instead of
  // stretching it past the server's own limit.
  const Clock::time_point started = Clock::now();
  auto resp = plainClient().Do(req);
  if (!resp) return Fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return Fail(ReadErrorAnswer(*resp));
  return ReadDeviceAuthAnswer(resp->body, started);
}

// Blocks until the user approves, the server refuses or the code expires. It waits before the
// first request too. Without an expiry in da there is no time limit here, and the loop ends only
// on a token or a final error.
Result<Token> DeviceAccessToken(const OAuth2Config& cfg, const DeviceAuthResponse& da) {
  Form form{{"client_id", cfg.ClientID},
            {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
            {"device_code", da.DeviceCode}};
  if (!cfg.Scopes.empty()) form["scope"] = joinedScopes(cfg.Scopes);
  const bool hasDeadline = !da.Expiry.IsZero();
  const Clock::time_point deadline = da.Expiry.ToSystem();
  // cfg.sleep, when set, takes the place of real waiting, so the loop can run without delay.
  auto sleep = [&](std::chrono::nanoseconds d) {
    if (cfg.sleep) {
      cfg.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  };
  // A server's absurd interval must not overflow the wait in nanoseconds; saturated, it still
  // means "not within this process's lifetime".
  int64_t interval = SaturatedSeconds(da.Interval > 0 ? da.Interval : kDefaultInterval).count();
  for (;;) {
    std::chrono::nanoseconds wait = SaturatedSeconds(interval);
    if (hasDeadline) {
      auto left = deadline - Clock::now();
      // The next poll would come at or after the deadline, so the remaining time is slept through
      // and no request is sent. With 3 s left and a 5 s interval, the call returns the expiry
      // error after 3 s.
      if (left <= wait) {
        if (left.count() > 0) sleep(left);
        return Fail(deadlineError());
      }
    }
    sleep(wait);
    TokenRequest tr{form, cfg.requestTimeout, hasDeadline ? std::optional(deadline) : std::nullopt};
    // Fresh for each round, so a transport failure leaves it empty and is not mistaken for a
    // pending answer from an earlier poll.
    std::string code;
    auto tok = retrieveToken(cfg, tr, &code);
    if (tok) return tok;
    // Comes before the codes are looked at: a request cut off by the deadline is reported as an
    // expired code and not as a network time-out.
    if (hasDeadline && Clock::now() >= deadline) return Fail(deadlineError());
    if (code == "authorization_pending") continue;
    if (code == "slow_down") {
      // The longer interval stays for the rest of the polling: from 5 s, two such answers lead to
      // 15 s.
      interval = SaturatedSeconds(interval + kSlowDownStep).count();
      continue;
    }
    // Any other failure is final, a lost connection included.
    return Fail(tok.error());
  }
}

TokenSource::TokenSource(OAuth2Config cfg, Token current)
    : cfg_(std::move(cfg)), current_(std::move(current)) {
  refreshToken_ = current_.RefreshToken;
}

Result<Token> TokenSource::GetToken() {
  // Held during the network request as well: threads that arrive meanwhile wait and then find the
  // new token, instead of spending the same refresh token a second time.
  MutexLock lock(mu_);
  if (TokenValid(current_)) return current_;
  if (refreshToken_.empty()) return Fail("token expired and there is no refresh token");
  TokenRequest tr{{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken_}},
                  cfg_.requestTimeout,
                  std::nullopt};
  auto tok = retrieveToken(cfg_, tr, nullptr);
  // A failed refresh changes no state, so the next call tries again with the same refresh token.
  if (!tok) return tok;
  // The server may leave out refresh_token when the old one remains in use. Copying it over keeps
  // the returned token complete and stops the next line from storing an empty value, which would
  // make later refreshes impossible.
  if (tok->RefreshToken.empty()) tok->RefreshToken = refreshToken_;
  refreshToken_ = tok->RefreshToken;
  current_ = *tok;
  return current_;
}

}  // namespace vorn
