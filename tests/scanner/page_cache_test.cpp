// The page-cache test: bytes in memory are read at once and the file offset follows them; bytes
// only on the disk are left to the ordinary read; where the system cannot tell, nothing is read.

#include "scanner/page_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "store/handles.h"
#include "store/platform.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::size_t kPage = 4096;
constexpr std::uint32_t kAsked = 2 * kPage + 10;  // pieces need not end on a page

std::string Pattern(std::size_t n) {
  std::string bytes(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return bytes;
}

// Drops the file's pages from the page cache; false when some stayed, as on a file system kept
// in memory, where a cold read cannot be made.
bool Evict(int fd, std::size_t length) {
  if (fdatasync(fd) != 0 || posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) != 0) {
    return false;
  }
  void* mapped = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) {
    return false;
  }
  std::vector<unsigned char> resident((length + kPage - 1) / kPage);
  bool none = mincore(mapped, length, resident.data()) == 0;
  for (const unsigned char page : resident) {
    none = none && (page & 1) == 0;
  }
  (void)munmap(mapped, length);
  return none;
}

// The byte a plain read finds next: where the offset was left.
char NextByte(int fd) {
  char next = 0;
  EXPECT_EQ(read(fd, &next, 1), 1);
  return next;
}

TEST(PageCache, CachedBytesAreReadAtOnceAndTheOffsetFollowsThem) {
  ScopedTempDir dir;
  const std::string bytes = Pattern(3 * kPage + 100);
  WriteFile(dir / "f", bytes);  // just written: in memory
  const Fd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  std::vector<std::byte> into(kAsked);
  const std::uint32_t got = ReadCachedStart(fd.Get(), into.data(), kAsked);
  if (kPlatform == Platform::kPosix) {
    EXPECT_EQ(got, 0u);  // cannot tell: nothing read
  } else {
    ASSERT_EQ(got, kAsked);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(into.data()), got), bytes.substr(0, got));
  }
  EXPECT_EQ(NextByte(fd.Get()), bytes[got]);
}

TEST(PageCache, BytesOnlyOnTheDiskAreLeftToTheOrdinaryRead) {
  ScopedTempDir dir;
  const std::string bytes = Pattern(3 * kPage + 100);
  WriteFile(dir / "f", bytes);
  const Fd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.Valid());
  if (!Evict(fd.Get(), bytes.size())) {
    GTEST_SKIP() << "the file's pages stay in memory here";
  }
  std::vector<std::byte> into(kAsked);
  const std::uint32_t got = ReadCachedStart(fd.Get(), into.data(), kAsked);
  EXPECT_LT(got, kAsked);
  EXPECT_EQ(NextByte(fd.Get()), bytes[got]);
}

}  // namespace
