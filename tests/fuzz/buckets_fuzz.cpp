// Fuzz target: the bucket list reader. An accepted list printed the way the fetch-buckets
// command prints it must read back as the same list.
#include "cloud/vorn_cloud_connector.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto buckets = vorn::ParseBuckets(vorn::FuzzText(data, size));
  if (!buckets) return 0;
  std::string printed = vorn::MarshalBucketsIndent(*buckets);
  auto again = vorn::ParseBuckets(printed);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->has_value() == buckets->has_value());
  if (!buckets->has_value()) return 0;
  FUZZ_CHECK((*again)->size() == (*buckets)->size());
  for (size_t i = 0; i < (*buckets)->size(); ++i) {
    const auto& a = (**buckets)[i];
    const auto& b = (**again)[i];
    FUZZ_CHECK(a.ID == b.ID && a.Name == b.Name && a.Encrypted == b.Encrypted);
    FUZZ_CHECK(vorn::PeerString(a.ID, size) && vorn::PeerString(a.Name, size));
  }
  return 0;
}
