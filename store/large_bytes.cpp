#include "store/large_bytes.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "store/platform.h"

namespace {

#if defined(KRELBY_PLATFORM_LINUX) || defined(KRELBY_PLATFORM_FREEBSD)
// x86-64's large page: Linux's transparent huge page, FreeBSD's superpage.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block takes too few pages for their faults to matter, and calloc memory keeps the
// address sanitizer's view of its ends.
constexpr std::size_t kMappedFrom = std::size_t{4} << 20;
#endif

#if defined(KRELBY_PLATFORM_LINUX)
// Maps `length` bytes (whole huge pages) starting on a huge-page boundary, since the kernel only
// uses huge pages for aligned ranges, and asks for huge pages; the slack is given back at once.
std::byte* MapLarge(std::size_t length) {
  void* raw = mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) {
    return nullptr;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (aligned != start) {
    (void)munmap(raw, aligned - start);  // the unused head; cannot fail for a range just mapped
  }
  if (const std::size_t tail = start + kHugePage - aligned; tail != 0) {
    (void)munmap(reinterpret_cast<void*>(aligned + length), tail);
  }
  (void)madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // best effort: 4 KiB pages work too
  return reinterpret_cast<std::byte*>(aligned);
}
#elif defined(KRELBY_PLATFORM_FREEBSD)
// Maps `length` bytes (whole superpages) aligned for superpages; the kernel promotes each aligned
// superpage-sized range to one superpage by itself once it is all touched.
std::byte* MapLarge(std::size_t length) {
  void* raw = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_ALIGNED_SUPER, -1, 0);
  return raw == MAP_FAILED ? nullptr : static_cast<std::byte*>(raw);
}
#endif

}  // namespace

void ReleaseLargeBytes::operator()(std::byte* bytes) const {
  if (mappedLength == 0) {
    std::free(bytes);
  } else {
    (void)munmap(bytes, mappedLength);
  }
}

LargeBytes LargeZeroedBytes(std::size_t n) {
#if defined(KRELBY_PLATFORM_LINUX) || defined(KRELBY_PLATFORM_FREEBSD)
  if (n >= kMappedFrom && n <= SIZE_MAX - 2 * kHugePage) {
    const std::size_t length = (n + kHugePage - 1) & ~(kHugePage - 1);
    if (std::byte* mapped = MapLarge(length); mapped != nullptr) {
      return LargeBytes(mapped, ReleaseLargeBytes{length});
    }
  }
#endif
  // Plain POSIX, small blocks, and no mapping to be had: calloc memory, its pages faulted one by one.
  return LargeBytes(static_cast<std::byte*>(std::calloc(n == 0 ? 1 : n, 1)), ReleaseLargeBytes{});
}
