// Memory for large arrays that searches read at random: with small pages nearly every such read would also miss
// the address cache, so from 1 MiB on an array takes whole 2 MiB pages that the kernel is asked to back with huge
// pages (advice only: where it is not taken the pages stay small). Smaller arrays start on a cache line.
#pragma once

#include <cstddef>

namespace pelmor {

void* allocate_large(std::size_t bytes);
void free_large(void* p) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(allocate_large(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { free_large(p); }
  friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) = default;
};

struct LargeArrayDelete {
  void operator()(void* p) const noexcept { free_large(p); }
};

}  // namespace pelmor
