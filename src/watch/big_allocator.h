// An allocator for the large arrays of a listing. Listings are rebuilt every round, and under a
// hypervisor each fresh 4 KiB page costs a fault that is dear next to the copy itself. Arrays of
// 4 MiB and more therefore come from 2 MiB-aligned mappings marked for huge pages: a few faults
// per listing instead of thousands. Arrays from 256 KiB come from mappings of their own too, so
// that freeing one gives its memory back at once: kept by malloc for the thread that freed it,
// a walk worker's chunk would stay resident beside the next round's listing. Smaller ones come
// from malloc. Stateless; any thread.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace vorn {

template <class T>
struct BigAllocator {
  using value_type = T;
  static constexpr size_t kBigBytes = 4u << 20;
  static constexpr size_t kHuge = 2u << 20;
  static constexpr size_t kMappedBytes = 256u << 10;
  static constexpr size_t kPage = 4096;

  BigAllocator() = default;
  template <class U>
  BigAllocator(const BigAllocator<U>&) {}

  static size_t roundUp(size_t n) { return (n + kHuge - 1) & ~(kHuge - 1); }
  static size_t pages(size_t n) { return (n + kPage - 1) & ~(kPage - 1); }

  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      if (void* p = std::malloc(bytes)) return static_cast<T*>(p);
      throw std::bad_alloc();
    }
    if (bytes < kBigBytes) {
      void* p =
          ::mmap(nullptr, pages(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(p);
    }
    const size_t len = roundUp(bytes);
    void* p =
        ::mmap(nullptr, len + kHuge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<uintptr_t>(p);
    uintptr_t aligned = (start + kHuge - 1) & ~(uintptr_t{kHuge} - 1);
    if (aligned > start) ::munmap(p, aligned - start);
    if (size_t tail = kHuge - (aligned - start)) {
      ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    }
    ::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);
    return reinterpret_cast<T*>(aligned);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMappedBytes) {
      std::free(p);
    } else if (bytes < kBigBytes) {
      ::munmap(p, pages(bytes));
    } else {
      ::munmap(p, roundUp(bytes));
    }
  }
  // Gives the memory under elements [from, to) of an array of `capacity` elements at p back to
  // the system, in whole pages (whole 2 MiB blocks for huge-page arrays); they read as zeros
  // afterwards. For an array whose front has been copied elsewhere and that is about to be
  // freed: its copy and it never both hold the whole. Arrays from malloc keep their memory.
  static void Release(T* p, size_t capacity, size_t from, size_t to) {
    const size_t bytes = capacity * sizeof(T);
    if (bytes < kMappedBytes || from >= to) return;
    const uintptr_t unit = bytes < kBigBytes ? kPage : kHuge;
    const auto begin = reinterpret_cast<uintptr_t>(p + from);
    const auto end = reinterpret_cast<uintptr_t>(p + to);
    const uintptr_t first = (begin + unit - 1) & ~(unit - 1);
    const uintptr_t last = end & ~(unit - 1);
    if (first < last) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
  template <class U>
  bool operator==(const BigAllocator<U>&) const {
    return true;
  }
};

}  // namespace vorn
