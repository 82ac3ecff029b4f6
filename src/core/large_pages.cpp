#include "large_pages.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace pelmor {

void* allocate_large(std::size_t bytes) {
  // From half a huge page on, the rest of the page is worth wasting.
  constexpr std::size_t kHuge = std::size_t{1} << 21;
  const std::size_t alignment = bytes < kHuge / 2 ? 64 : kHuge;
  const std::size_t rounded = (std::max<std::size_t>(bytes, 1) + alignment - 1) / alignment * alignment;
  void* p = std::aligned_alloc(alignment, rounded);
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (alignment == kHuge) madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

void free_large(void* p) noexcept { std::free(p); }

}  // namespace pelmor
