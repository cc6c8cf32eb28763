#include "scanner/database_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "scanner/file_compare.h"
#include "store/handles.h"

namespace {

struct HeldLock {
  Fd fd;               // open until exit: closing it would release the lock
  std::string target;  // the database file the lock stands for
  struct stat status;  // of the lock file, to tell a second name for the same database
  // Set when this run created the lock file: its directory and its name there, to remove it by.
  Fd createdIn;
  std::string createdName;
};
std::vector<HeldLock>& HeldLocks() {
  static std::vector<HeldLock> held;
  return held;
}

std::vector<struct stat>& DatabaseFiles() {
  static std::vector<struct stat> files;
  return files;
}

constexpr int kLockFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Opens the lock file, creating it when it is missing; `created` tells which. One that exists but
// may not be written is opened for reading: flock needs no more. A symbolic link in its place is
// not followed, so that a planted link cannot make the run create or lock some other file.
Fd OpenLockFile(const std::string& lockName, bool& created) {
  created = false;
  for (;;) {
    Fd fd(open(lockName.c_str(), O_RDWR | kLockFlags));
    if (fd.Valid()) {
      return fd;
    }
    if (errno == EACCES || errno == EROFS) {
      fd.Reset(open(lockName.c_str(), O_RDONLY | kLockFlags));
      return fd;
    }
    if (errno != ENOENT) {
      return fd;
    }
    fd.Reset(open(lockName.c_str(), O_RDWR | O_CREAT | O_EXCL | kLockFlags, 0666));
    if (fd.Valid() || errno != EEXIST) {
      created = fd.Valid();
      return fd;
    }
    // another run made it between the two opens: open that one
  }
}

// The directory a created lock file lies in, held so that the file can be removed by its name
// there wherever the run stands by then; -1 when it cannot be opened.
Fd OpenDirectoryOf(const std::string& path) {
  Fd fd(open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#ifdef O_PATH
  if (!fd.Valid()) {
    fd.Reset(open(DirectoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
#endif
  return fd;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsMkstempLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "<base>.tmp" followed by exactly six letters or digits.
bool IsTemporaryName(const char* name, const std::string& base) {
  constexpr std::size_t kSuffixLength = sizeof kTemporarySuffix - 1;
  constexpr std::size_t kFixedLength = kSuffixLength - 6;  // ".tmp"
  if (std::strlen(name) != base.size() + kSuffixLength || base.compare(0, base.size(), name, base.size()) != 0 ||
      std::memcmp(name + base.size(), kTemporarySuffix, kFixedLength) != 0) {
    return false;
  }
  for (const char* c = name + base.size() + kFixedLength; *c != '\0'; ++c) {
    if (!IsMkstempLetter(*c)) {
      return false;
    }
  }
  return true;
}

void RemoveTemporariesOf(const std::string& target) {
  const DirHandle directory(opendir(DirectoryOf(target).c_str()));
  if (directory == nullptr) {
    return;
  }
  const int dirFd = dirfd(directory.get());
  const std::string base = BaseName(target);
  while (const dirent* e = readdir(directory.get())) {
    if (!IsTemporaryName(e->d_name, base)) {
      continue;
    }
    struct stat status {};
    if (fstatat(dirFd, e->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode)) {
      continue;
    }
    // A database that happens to be named like a temporary has a lock file of its own.
    const std::string itsLock = std::string(e->d_name) + ".lock";
    if (fstatat(dirFd, itsLock.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    (void)unlinkat(dirFd, e->d_name, 0);  // best effort: a leftover that stays harms nothing
  }
}

}  // namespace

void (*BeforeLocking)() = nullptr;

std::string DatabaseTarget(const char* name) {
  std::string path = name;
  // A link that leads to a file resolves at once; one that leads nowhere (yet) is followed by hand,
  // so that the save creates the file it names. A chain longer than the system would follow is
  // left as it is: the load cannot open it either, and the run stops there.
  constexpr int kMostLinks = 40;
  for (int links = 0; links < kMostLinks; ++links) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      return path;
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
      return resolved;
    }
    char content[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), content, sizeof content - 1);
    if (length <= 0) {
      return path;
    }
    content[length] = '\0';
    path = content[0] == '/' ? std::string(content) : DirectoryOf(path) + "/" + content;
  }
  return path;
}

LockResult LockDatabase(const char* name) {
  std::string target = DatabaseTarget(name);
  const std::string lockName = target + ".lock";
  // Each try that finds the name moved to another file starts over; a bound keeps a run that
  // keeps losing such races from trying for ever.
  constexpr int kTries = 100;
  for (int tries = 0; tries < kTries; ++tries) {
    bool created = false;
    Fd fd = OpenLockFile(lockName, created);
    struct stat status {};
    if (!fd.Valid() || fstat(fd.Get(), &status) != 0 || !S_ISREG(status.st_mode)) {
      return LockResult::kCannotLock;
    }
    // flock conflicts between two open files even in one process, so a second name for a database
    // already locked must not be locked again.
    for (const HeldLock& held : HeldLocks()) {
      if (SameInode(held.status, status)) {
        return LockResult::kLocked;
      }
    }
    Fd directory = created ? OpenDirectoryOf(lockName) : Fd();
    if (BeforeLocking != nullptr) {
      BeforeLocking();
    }
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) {
        return LockResult::kInUse;
      }
      if (created) {
        (void)unlink(lockName.c_str());  // unlocked, just made: nobody relies on it yet
      }
      return LockResult::kCannotLock;
    }
    struct stat named {};
    if (lstat(lockName.c_str(), &named) != 0 || !SameInode(named, status)) {
      continue;  // removed or replaced since it was opened: this lock guards nothing
    }
    std::string createdName = created && directory.Valid() ? BaseName(lockName) : std::string();
    HeldLocks().push_back(
        HeldLock{std::move(fd), std::move(target), status, std::move(directory), std::move(createdName)});
    return LockResult::kLocked;
  }
  return LockResult::kCannotLock;
}

void RemoveCreatedLockFiles() {
  for (const HeldLock& held : HeldLocks()) {
    struct stat named {};
    if (held.createdName.empty() ||
        fstatat(held.createdIn.Get(), held.createdName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameInode(named, held.status)) {
      continue;
    }
    (void)unlinkat(held.createdIn.Get(), held.createdName.c_str(), 0);  // still locked: nobody else uses it
  }
}

void RemoveLeftoverTemporaries() {
  for (const HeldLock& held : HeldLocks()) {
    RemoveTemporariesOf(held.target);
  }
}

void RememberDatabaseFile(const struct stat& status) { DatabaseFiles().push_back(status); }

void ForgetDatabaseFiles() { DatabaseFiles().clear(); }

bool IsRunDatabaseFile(const struct stat& status) {
  for (const struct stat& file : DatabaseFiles()) {
    if (SameInode(file, status)) {
      return true;
    }
  }
  for (const HeldLock& held : HeldLocks()) {
    if (SameInode(held.status, status)) {
      return true;
    }
  }
  return false;
}
