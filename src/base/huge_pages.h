// Huge pages for a large array that is filled at once. Under a hypervisor each fresh 4 KiB page
// costs a fault that is dear next to the write itself (some 4 ms per MiB here): a start that
// fills a hundred MiB spends most of its time in them. Stateless; any thread.
#pragma once

#include <cstddef>

namespace vorn {

// Asks for huge pages under the 2 MiB blocks that lie wholly within [p, p + bytes), before
// they are first written. Below a few MiB, or where the system has none to give, nothing
// changes; the memory stays the caller's either way.
void AdviseHugePages(const void* p, size_t bytes);

}  // namespace vorn
