#include "scanner/read_ahead.h"

#include "store/platform.h"

#if defined(KRELBY_PLATFORM_LINUX) || defined(KRELBY_PLATFORM_FREEBSD)
#include <fcntl.h>
#endif

#if defined(KRELBY_PLATFORM_LINUX) || defined(KRELBY_PLATFORM_FREEBSD)

// Linux and FreeBSD both start an asynchronous read for POSIX_FADV_WILLNEED.
void ReadAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                      POSIX_FADV_WILLNEED);  // a hint: reading works without it
}

#else

// posix_fadvise is an optional part of POSIX, absent from some systems: no hint, the reads
// alone bring the bytes in.
void ReadAhead(int fd, std::uint64_t offset, std::uint64_t length) {
  (void)fd;
  (void)offset;
  (void)length;
}

#endif
