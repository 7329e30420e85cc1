// Fuzz target: the configuration decoder on arbitrary file contents.
#include "config/config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = vorn::DecodeConfig(vorn::FuzzText(data, size));
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().text.empty());
    return 0;
  }
  if (cfg->VornCloud) {
    for (const auto& m : cfg->VornCloud->BucketMappings) FUZZ_CHECK(m.Folder.size() <= size);
  }
  return 0;
}
