#include "scanner/page_cache.h"

#include "store/platform.h"

#if defined(KRELBY_PLATFORM_LINUX)
#include <sys/uio.h>
#elif defined(KRELBY_PLATFORM_FREEBSD)
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#endif

#if defined(KRELBY_PLATFORM_LINUX)

// Linux reads what the page cache holds and stops at the first byte it would wait for: the test
// and the read are one system call.
std::uint32_t ReadCachedStart(int fd, std::byte* into, std::uint32_t length) {
  iovec piece{into, length};
  const ssize_t got = preadv2(fd, &piece, 1, -1, RWF_NOWAIT);  // at the file offset, which it advances
  return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

#elif defined(KRELBY_PLATFORM_FREEBSD)

namespace {

// Whether every page of the mapped range is resident, asked a window of pages at a time.
bool AllResident(const std::byte* mapped, std::size_t length) {
  static const auto page = static_cast<std::size_t>(getpagesize());
  char resident[64];
  const std::size_t window = sizeof resident * page;
  for (std::size_t at = 0; at < length; at += window) {
    const std::size_t span = std::min(length - at, window);
    if (mincore(mapped + at, span, resident) != 0) {
      return false;
    }
    for (std::size_t i = 0; i < (span + page - 1) / page; ++i) {
      if ((resident[i] & MINCORE_INCORE) == 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

// FreeBSD has no read that refuses to wait; mincore on a mapping of the file tells which pages
// are resident without touching them. All of them: one plain read takes the bytes; otherwise
// none are read here.
std::uint32_t ReadCachedStart(int fd, std::byte* into, std::uint32_t length) {
  if (length == 0) {
    return 0;
  }
  void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    return 0;
  }
  const bool cached = AllResident(static_cast<const std::byte*>(mapped), length);
  (void)munmap(mapped, length);  // cannot fail for a range just mapped
  if (!cached) {
    return 0;
  }
  const ssize_t got = read(fd, into, length);
  return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

#else

// Plain POSIX offers no way to ask: nothing is read, and the caller takes the bytes for not cached.
std::uint32_t ReadCachedStart(int fd, std::byte* into, std::uint32_t length) {
  (void)fd;
  (void)into;
  (void)length;
  return 0;
}

#endif
