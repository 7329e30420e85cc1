// Fuzz target: the JSON answers of the authorization server: token answers (successful and
// not), the device authorization answer and error answers.
#include <chrono>
#include <limits>

#include "fuzz_check.h"
#include "net/oauth2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::HttpResponse resp;
  resp.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  resp.body.assign(vorn::FuzzText(data, size));
  for (int status : {200, 400}) {
    resp.status = status;
    resp.statusText = status == 200 ? "200 OK" : "400 Bad Request";
    std::string code;
    auto tok = vorn::ReadTokenAnswer(resp, &code);
    if (tok) {
      FUZZ_CHECK(status == 200 && code.empty());
      FUZZ_CHECK(!tok->AccessToken.empty());
      FUZZ_CHECK(vorn::PeerString(tok->AccessToken, size));
      FUZZ_CHECK(tok->ExpiresIn <= std::numeric_limits<int32_t>::max());
    } else {
      FUZZ_CHECK(!tok.error().text.empty());
    }
    if (status != 200) FUZZ_CHECK(!vorn::ReadErrorAnswer(resp).text.empty());
  }
  auto started = std::chrono::system_clock::now();
  auto da = vorn::ReadDeviceAuthAnswer(resp.body, started);
  if (da && !da->Expiry.IsZero()) {
    // Lifetimes are capped, so the expiry is never more than about 68 years away.
    auto ahead = da->Expiry.ToSystem() - started;
    FUZZ_CHECK(ahead <= std::chrono::seconds(std::numeric_limits<int32_t>::max()));
    FUZZ_CHECK(ahead >= -std::chrono::seconds(std::numeric_limits<int32_t>::max()));
  }
  return 0;
}
