#include "scanner/disk_reads.h"

#include "store/platform.h"

#if defined(KRELBY_PLATFORM_LINUX) || defined(KRELBY_PLATFORM_FREEBSD)
#include <sys/resource.h>
#endif

#if defined(KRELBY_PLATFORM_LINUX) || defined(KRELBY_PLATFORM_FREEBSD)

// Both count the blocks a process read (Linux in 512-byte units, FreeBSD in operations) in
// ru_inblock, its threads together.
std::uint64_t DiskReadsSoFar() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0) {
    return 0;
  }
  return static_cast<std::uint64_t>(usage.ru_inblock);
}

#else

// POSIX leaves ru_inblock to the system: no count to trust, so one that grows at every look.
std::uint64_t DiskReadsSoFar() {
  static std::uint64_t looks = 0;
  return ++looks;
}

#endif
