// Entry metadata for tests, written in the order a reader of a test thinks of it: size and mode
// first, the rest when it matters.
#pragma once

#include <cstdint>

#include "base/entry_meta.h"

namespace vorn::testing {

inline EntryMeta Meta(int64_t size, uint32_t mode, int64_t mtimeNs = 0, uint64_t dev = 0,
                      uint64_t ino = 0, BirthTag birth = 0) {
  return EntryMeta{
      .size = size, .mtimeNs = mtimeNs, .dev = dev, .ino = ino, .mode = mode, .birth = birth};
}

}  // namespace vorn::testing
