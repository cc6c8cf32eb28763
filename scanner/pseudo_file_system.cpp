#include "scanner/pseudo_file_system.h"

#if defined(KRELBY_PLATFORM_LINUX)
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "store/handles.h"
#elif defined(KRELBY_PLATFORM_FREEBSD)
#include <sys/param.h>  // first: sys/mount.h needs it

#include <sys/mount.h>

#include <cstring>
#endif

#include <optional>

namespace {

#if defined(KRELBY_PLATFORM_LINUX)

// The statfs f_type of each pseudo file system (the kernel's magic numbers).
constexpr std::uint32_t kPseudoMagics[] = {
    0x00009fa0,  // proc
    0x62656572,  // sysfs
    0x64626720,  // debugfs
    0x74726163,  // tracefs
    0x73636673,  // securityfs
    0x0027e0eb,  // cgroup
    0x63677270,  // cgroup2
    0xcafe4a11,  // bpf
    0x62656570,  // configfs
    0xde5e81e4,  // efivarfs
    0x42494e4d,  // binfmt_misc
    0x65735543,  // fusectl
    0x6165676c,  // pstore
    0xf97cff8c,  // selinuxfs
    0x43415d53,  // smackfs
    0x19800202,  // mqueue
};
// tmpfs, whose magic devtmpfs shares: only the mount table tells them apart.
constexpr std::uint32_t kTmpfsMagic = 0x01021994;

// The whole mount table of this process; empty where /proc is not mounted.
std::string ReadMountinfo() {
  std::string text;
  const Fd fd(open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) {
    return text;
  }
  char chunk[8192];
  ssize_t got = 0;
  while ((got = read(fd.Get(), chunk, sizeof chunk)) > 0) {
    text.append(chunk, static_cast<std::size_t>(got));
  }
  return text;
}

// Whether `device` is a devtmpfs mount. The mount table is read once, at the first tmpfs-like
// directory: mounts seldom change during a run, and one that does is taken for tmpfs. Without
// /proc every such directory is taken for tmpfs.
bool IsDevtmpfs(dev_t device) {
  static const std::vector<dev_t> devices = DevtmpfsDevicesIn(ReadMountinfo());
  return std::find(devices.begin(), devices.end(), device) != devices.end();
}

std::optional<bool> LooksPseudo(int directory, dev_t device) {
  struct statfs fileSystem {};
  if (fstatfs(directory, &fileSystem) != 0) {
    return std::nullopt;
  }
  const auto magic = static_cast<std::uint32_t>(fileSystem.f_type);
  if (magic == kTmpfsMagic) {
    return IsDevtmpfs(device);
  }
  return std::find(std::begin(kPseudoMagics), std::end(kPseudoMagics), magic) != std::end(kPseudoMagics);
}

// The next space-separated field of a mountinfo line, from `at` on.
std::string_view NextField(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') {
    ++at;
  }
  const std::size_t start = at;
  while (at < line.size() && line[at] != ' ') {
    ++at;
  }
  return line.substr(start, at - start);
}

// "major:minor" as a device number; nullopt for anything else.
std::optional<dev_t> DeviceOf(std::string_view field) {
  unsigned long numbers[2] = {0, 0};
  std::size_t which = 0;
  bool digits = false;
  for (const char c : field) {
    if (c == ':' && which == 0 && digits) {
      which = 1;
      digits = false;
    } else if (c >= '0' && c <= '9' && numbers[which] < 0xffffffffUL) {
      numbers[which] = numbers[which] * 10 + static_cast<unsigned long>(c - '0');
      digits = true;
    } else {
      return std::nullopt;
    }
  }
  if (which != 1 || !digits) {
    return std::nullopt;
  }
  return makedev(static_cast<unsigned>(numbers[0]), static_cast<unsigned>(numbers[1]));
}

#elif defined(KRELBY_PLATFORM_FREEBSD)

// The f_fstypename of each pseudo file system.
constexpr const char* kPseudoTypes[] = {"procfs", "devfs", "fdescfs", "linprocfs", "linsysfs"};

std::optional<bool> LooksPseudo(int directory, dev_t) {
  struct statfs fileSystem {};
  if (fstatfs(directory, &fileSystem) != 0) {
    return std::nullopt;
  }
  for (const char* type : kPseudoTypes) {
    if (std::strncmp(fileSystem.f_fstypename, type, sizeof fileSystem.f_fstypename) == 0) {
      return true;
    }
  }
  return false;
}

#else

// Plain POSIX has no way to ask what kind of file system a directory is on.
std::optional<bool> LooksPseudo(int, dev_t) { return false; }

#endif

// The last answer, for the device it was given for.
struct LastLook {
  bool valid = false;
  dev_t device{};
  bool pseudo = false;
};

}  // namespace

bool IsPseudoFileSystem(int directory, const struct stat& directoryStatus) {
  static LastLook last;
  if (!last.valid || last.device != directoryStatus.st_dev) {
    const std::optional<bool> pseudo = LooksPseudo(directory, directoryStatus.st_dev);
    if (!pseudo) {
      return false;  // cannot tell: not kept, the next directory asks again
    }
    last = LastLook{true, directoryStatus.st_dev, *pseudo};
  }
  return last.pseudo;
}

#if defined(KRELBY_PLATFORM_LINUX)
// Each line: mount id, parent id, major:minor, root, mount point, options, optional fields, then
// a field "-", the file system type, its source and its options. No field holds a space (the
// kernel escapes them), and the optional fields, however many, never read "-".
std::vector<dev_t> DevtmpfsDevicesIn(std::string_view mountinfo) {
  std::vector<dev_t> devices;
  while (!mountinfo.empty()) {
    const std::size_t end = std::min(mountinfo.find('\n'), mountinfo.size());
    const std::string_view line = mountinfo.substr(0, end);
    mountinfo.remove_prefix(std::min(end + 1, mountinfo.size()));
    std::size_t at = 0;
    (void)NextField(line, at);  // mount id
    (void)NextField(line, at);  // parent id
    const std::optional<dev_t> device = DeviceOf(NextField(line, at));
    std::string_view field = NextField(line, at);
    while (!field.empty() && field != "-") {
      field = NextField(line, at);
    }
    if (device && !field.empty() && NextField(line, at) == "devtmpfs") {
      devices.push_back(*device);
    }
  }
  return devices;
}
#endif
