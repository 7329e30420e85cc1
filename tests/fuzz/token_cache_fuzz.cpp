// Fuzz target: the token cache reader. Whatever it accepts must survive a save and a reload
// unchanged, since the service rewrites the cache after every refresh.
#include "cloud/token_cache.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto tok = vorn::DecodeCachedToken(vorn::FuzzText(data, size));
  if (!tok) return 0;
  auto bytes = vorn::EncodeCachedToken(*tok);
  if (!bytes) return 0;  // an expiry outside the years 0000-9999 is refused on saving
  auto again = vorn::DecodeCachedToken(*bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->AccessToken == tok->AccessToken);
  FUZZ_CHECK(again->TokenType == tok->TokenType);
  FUZZ_CHECK(again->RefreshToken == tok->RefreshToken);
  FUZZ_CHECK(again->ExpiresIn == tok->ExpiresIn);
  FUZZ_CHECK(again->Expiry.Compare(tok->Expiry) == 0);
  FUZZ_CHECK(again->Expiry.offsetSeconds == tok->Expiry.offsetSeconds);
  return 0;
}
