// Fuzz target: the reader of a 201 upload answer's body.
#include "cloud/vorn_cloud_connector.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = vorn::ParseUploadResponse(vorn::FuzzText(data, size));
  if (!r) {
    FUZZ_CHECK(!r.error().text.empty());
    return 0;
  }
  for (const std::string* f : {&r->Detail, &r->CGID, &r->BucketID, &r->TargetPath})
    FUZZ_CHECK(vorn::PeerString(*f, size));
  return 0;
}
