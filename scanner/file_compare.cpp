#include "scanner/file_compare.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "store/read_fully.h"

namespace {

constexpr std::size_t kCompareBufferSize = 65536;
// As many symbolic links as the system itself follows for one path.
constexpr int kMostLinksFollowed = 40;

constexpr std::size_t kLinkBufferSize = kPathMax;

// Failures that prove a name absent; any other failure proves nothing.
Held FailureOf(int error) { return error == ENOENT || error == ENOTDIR ? Held::kGone : Held::kUnknown; }

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// A directory, for looking names up in it: readable where it may be read, else (on systems that
// can) only searchable, which is all the *at calls need.
int OpenDirectoryAt(int at, const char* path) {
  int fd = openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
  if (fd < 0 && errno == EACCES) {
    fd = openat(at, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
#endif
  return fd;
}

bool CopyName(const char* name, char (&into)[kNameBufferSize]) {
  const std::size_t length = std::strlen(name);
  if (length == 0 || length >= kNameBufferSize) {
    return false;
  }
  std::memcpy(into, name, length + 1);
  return true;
}

// Follows the symbolic link `link` (whose own entry is in `directory`) by its text, one link at a
// time, to the entry that is no link, and describes that entry in `target`. False when the text
// leads nowhere that can be named.
bool FollowLinks(int directory, const EntryIdentity& link, EntryIdentity& target) {
  Fd at;  // the directory of the link being followed, once it is not `directory`
  char name[kNameBufferSize];
  std::memcpy(name, link.name, kNameBufferSize);
  struct stat status = link.status;
  for (int hops = 0; S_ISLNK(status.st_mode); ++hops) {
    char text[kLinkBufferSize];
    const int from = at.Valid() ? at.Get() : directory;
    const ssize_t length = readlinkat(from, name, text, sizeof text);
    if (hops == kMostLinksFollowed || length <= 0 || static_cast<std::size_t>(length) >= sizeof text) {
      return false;
    }
    text[length] = '\0';
    char* slash = std::strrchr(text, '/');
    const char* base = slash == nullptr ? text : slash + 1;
    if (*base == '\0' || std::strcmp(base, ".") == 0 || std::strcmp(base, "..") == 0) {
      return false;  // it leads to a directory
    }
    Fd next;
    if (slash == nullptr) {
      next.Reset(fcntl(from, F_DUPFD_CLOEXEC, 0));
    } else {
      *slash = '\0';
      next.Reset(OpenDirectoryAt(from, slash == text ? "/" : text));
    }
    char nextName[kNameBufferSize];
    if (!next.Valid() || !CopyName(base, nextName) ||
        fstatat(next.Get(), nextName, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return false;
    }
    std::memcpy(name, nextName, kNameBufferSize);
    at = std::move(next);
  }
  if (!at.Valid() || fstat(at.Get(), &target.directory) != 0) {
    return false;
  }
  std::memcpy(target.name, name, kNameBufferSize);
  target.status = status;
  return true;
}

// The name's own entry, the entry it leads to, and, when held for reading, that file opened: a
// later comparison reads the very file whose status was taken.
Held LookAtName(HeldName& held, HoldFor purpose) {
  const int directory = held.directory.Get();
  EntryIdentity& own = held.own;
  if (fstat(directory, &own.directory) != 0) {
    return Held::kUnknown;
  }
  if (fstatat(directory, own.name, &own.status, AT_SYMLINK_NOFOLLOW) != 0) {
    return FailureOf(errno);
  }
  if (S_ISLNK(own.status.st_mode)) {
    // The system's own answer decides whether it leads anywhere; following the links by their
    // text names the entry it leads to, which must hold that very file. A link whose text names
    // no such entry (one of the kernel's own, to a file that may have no name) is no entry.
    struct stat file {};
    if (fstatat(directory, own.name, &file, 0) != 0) {
      return FailureOf(errno);
    }
    if (!FollowLinks(directory, own, held.target) || !SameInode(held.target.status, file)) {
      return Held::kUnknown;
    }
  } else {
    held.target = own;
  }
  if (!S_ISREG(held.target.status.st_mode)) {
    return Held::kUnknown;
  }
  if (purpose == HoldFor::kTelling) {
    return Held::kFile;
  }
  struct stat opened {};
  held.file = OpenRegular(directory, own.name, held.target.status, opened);
  return held.file.Valid() ? Held::kFile : Held::kUnknown;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool DirectoryOf(const char* path, char* into, std::size_t size) {
  const char* slash = std::strrchr(path, '/');
  const char* part = slash == nullptr ? "." : slash == path ? "/" : path;
  const std::size_t length = slash == nullptr || slash == path ? std::strlen(part) : static_cast<std::size_t>(slash - path);
  if (length >= size) {
    return false;
  }
  std::memcpy(into, part, length);
  into[length] = '\0';
  return true;
}

bool SameSizeAndWriteTime(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && SameTime(a.st_mtim, b.st_mtim);
}

Fd OpenRegular(int directory, const char* name, const struct stat& seen, struct stat& opened) {
  if (!S_ISREG(seen.st_mode)) {
    return Fd();
  }
  Fd fd(openat(directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.Valid() && (fstat(fd.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !SameInode(opened, seen))) {
    fd.Reset(-1);
  }
  return fd;
}

Held HoldPath(const char* path, HeldName& held, HoldFor purpose) {
  const char* slash = std::strrchr(path, '/');
  char directory[kLinkBufferSize];
  if (slash == nullptr || !CopyName(slash + 1, held.own.name) || !DirectoryOf(path, directory, sizeof directory)) {
    return Held::kUnknown;  // recorded paths are absolute and end in a name that fits
  }
  held.directory.Reset(OpenDirectoryAt(AT_FDCWD, directory));
  if (!held.directory.Valid()) {
    return FailureOf(errno);
  }
  return LookAtName(held, purpose);
}

Held HoldName(int directory, const char* name, HeldName& held, HoldFor purpose) {
  if (!CopyName(name, held.own.name)) {
    return Held::kUnknown;
  }
  held.directory.Reset(fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!held.directory.Valid()) {
    return Held::kUnknown;
  }
  return LookAtName(held, purpose);
}

bool SameFile(const EntryIdentity& a, const EntryIdentity& b) {
  const bool sameEntry = SameInode(a.directory, b.directory) && std::strcmp(a.name, b.name) == 0;
  const bool onlyName = SameInode(a.status, b.status) && (a.status.st_nlink == 1 || b.status.st_nlink == 1);
  const bool mirrored = a.status.st_dev != b.status.st_dev && a.status.st_ino == b.status.st_ino &&
                        (a.status.st_mode & S_IFMT) == (b.status.st_mode & S_IFMT) &&
                        SameSizeAndWriteTime(a.status, b.status) && SameTime(a.status.st_ctim, b.status.st_ctim);
  return sameEntry || onlyName || mirrored;
}

bool SameBytes(const HeldName& kept, const HeldName& other) {
  if (!kept.file.Valid() || !other.file.Valid()) {
    return false;
  }
  static std::byte keptBytes[kCompareBufferSize];
  static std::byte otherBytes[kCompareBufferSize];
  const auto size = static_cast<std::uint64_t>(kept.target.status.st_size);
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t piece = size - at < kCompareBufferSize ? static_cast<std::size_t>(size - at) : kCompareBufferSize;
    if (!ReadFullyAt(kept.file.Get(), keptBytes, piece, at) || !ReadFullyAt(other.file.Get(), otherBytes, piece, at) ||
        std::memcmp(keptBytes, otherBytes, piece) != 0) {
      return false;
    }
    at += piece;
  }
  // Both must end here: a file that holds more (it grew, or was longer all along) is no copy.
  std::byte probe[1];
  const auto end = static_cast<off_t>(size);
  return pread(kept.file.Get(), probe, 1, end) == 0 && pread(other.file.Get(), probe, 1, end) == 0;
}
