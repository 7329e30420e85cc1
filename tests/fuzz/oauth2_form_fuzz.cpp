// Fuzz target: the form-encoded answers of the authorization server (token answers and error
// answers). The first byte picks which of the two form media types the answer claims.
#include <chrono>

#include "fuzz_check.h"
#include "net/oauth2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vorn::HttpResponse resp;
  resp.headers = {{"Content-Type", (data[0] & 1) ? "application/x-www-form-urlencoded"
                                                 : " Text/Plain ; charset=utf-8"}};
  resp.body.assign(vorn::FuzzText(data + 1, size - 1));
  for (int status : {200, 401}) {
    resp.status = status;
    std::string code;
    auto tok = vorn::ReadTokenAnswer(resp, &code);
    if (tok) {
      FUZZ_CHECK(status == 200 && code.empty());
      FUZZ_CHECK(!tok->AccessToken.empty());
    } else {
      FUZZ_CHECK(!tok.error().text.empty());
    }
    if (status != 200) FUZZ_CHECK(!vorn::ReadErrorAnswer(resp).text.empty());
  }
  return 0;
}
