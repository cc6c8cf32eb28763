// Kernel pseudo file systems told from file systems of files, on this machine's own mounts and on
// mounts the test makes, whatever order the directories come in.

#include "scanner/pseudo_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>
#include <vector>

#include "store/handles.h"
#include "store/platform.h"
#include "tests/support/temp_dir.h"

namespace {

// What the seam says of a directory; nullopt when it cannot be opened here.
std::optional<bool> PseudoAt(const std::string& path) {
  const Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!fd.Valid() || fstat(fd.Get(), &status) != 0) {
    return std::nullopt;
  }
  return IsPseudoFileSystem(fd.Get(), status);
}

// A file system mounted for one test, taken away (lazily, so nothing can keep it) before the
// directory it stands in is removed.
class ScopedMount {
 public:
  ScopedMount(const std::string& type, const std::string& at) : at_(at) {
    MakeDirs(at);
    mounted_ = mount(type.c_str(), at.c_str(), type.c_str(), MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
  }
  ~ScopedMount() {
    if (mounted_) {
      (void)umount2(at_.c_str(), MNT_DETACH);
    }
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string at_;
  bool mounted_ = false;
};

struct Case {
  std::string path;
  bool pseudo;  // on a system with a branch of its own; the plain POSIX branch never says so
};

// Each case is asked twice, after a directory of another device and after one of the same: the
// answer kept for the last device must never answer for another.
void ExpectEach(const std::vector<Case>& cases) {
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      const std::optional<bool> pseudo = PseudoAt(c.path);
      ASSERT_TRUE(pseudo.has_value());
      EXPECT_EQ(*pseudo, c.pseudo && kPlatform != Platform::kPosix);
    }
  }
}

TEST(PseudoFileSystem, TheMachinesKernelFileSystemsAreToldFromItsFileSystemsOfFiles) {
  ScopedTempDir dir;
  ExpectEach({{"/proc", true},
              {"/proc/self", true},  // same device: the kept answer
              {dir.Path(), false},
              {"/sys", true},
              {"/", false},
              {"/sys/kernel", true},
              {"/dev", true},  // devtmpfs, which calls itself tmpfs
              {"/tmp", false},
              {"/dev", true}});
}

TEST(PseudoFileSystem, MountsMadeHereTmpfsIsNoneProcIsOne) {
  ScopedTempDir dir;
  const ScopedMount tmpfs("tmpfs", dir / "tmpfs");
  const ScopedMount proc("proc", dir / "proc");
  if (!tmpfs.Mounted() || !proc.Mounted()) {
    GTEST_SKIP() << "no mounts here";
  }
  ExpectEach(
      {{dir / "tmpfs", false}, {"/dev", true}, {dir / "tmpfs", false}, {dir / "proc", true}, {dir.Path(), false}});
}

#if defined(KRELBY_PLATFORM_LINUX)
TEST(PseudoFileSystem, DevtmpfsMountsAreReadFromEveryFormOfMountinfoLine) {
  struct Line {
    const char* why;
    const char* text;
    std::vector<dev_t> devices;
  };
  const Line lines[] = {
      {"plain", "24 28 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,size=123k\n", {makedev(0, 6)}},
      {"optional fields", "24 28 0:6 / /dev rw shared:2 master:7 - devtmpfs udev rw\n", {makedev(0, 6)}},
      {"escaped spaces, no newline", "5 1 259:3 / /mnt/my\\040dev rw - devtmpfs x rw", {makedev(259, 3)}},
      {"tmpfs", "26 24 0:24 / /dev/shm rw - tmpfs tmpfs rw\n", {}},
      {"devtmpfs as a mount point's name", "26 24 0:24 / /devtmpfs rw - tmpfs devtmpfs rw\n", {}},
      {"no separator", "26 24 0:24 / /dev rw devtmpfs devtmpfs rw\n", {}},
      {"damaged device", "26 24 0:x / /dev rw - devtmpfs devtmpfs rw\n", {}},
      {"two mounts and an empty line",
       "22 28 0:21 / /proc rw - proc proc rw\n\n24 28 0:6 / /dev rw - devtmpfs devtmpfs rw\n"
       "40 24 0:6 / /chroot/dev rw - devtmpfs devtmpfs rw\n",
       {makedev(0, 6), makedev(0, 6)}},
      {"empty", "", {}},
  };
  for (const Line& l : lines) {
    SCOPED_TRACE(l.why);
    EXPECT_EQ(DevtmpfsDevicesIn(l.text), l.devices);
  }
}
#endif

}  // namespace
