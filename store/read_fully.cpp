/*
 * Both functions loop until exactly length bytes have arrived, retrying reads interrupted by a
 * signal and returning false at end of file or on any other error.
 */
#include "store/read_fully.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

bool ReadFully(int fd, std::byte* into, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = read(fd, into + got, length - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      // Bytes read before the failure stay in into.
      return false;
    }
  }
  return true;
}

bool ReadFullyAt(int fd, std::byte* into, std::size_t length, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < length) {
    // The offset advances by got, so a short pread resumes where it stopped.
    const ssize_t n = pread(fd, into + got, length - got, static_cast<off_t>(offset + got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      return false;
    }
  }
  return true;
}
