#include "scanner/deletion.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "scanner/rename_no_replace.h"

std::atomic<std::uint64_t> DeletionCount{0};
void (*BeforeWithdrawal)() = nullptr;
void (*BeforeVerification)() = nullptr;
void (*BeforeRemoval)() = nullptr;

namespace {

// Inodes with more than one name whose status-change time a deletion of this run moved.
std::set<std::pair<dev_t, ino_t>>& MovedChangeTimes() {
  static std::set<std::pair<dev_t, ino_t>> moved;
  return moved;
}

constexpr char kWithdrawnMark[] = ".krelby-duplicate-";
constexpr std::size_t kRandomLetters = 6;
constexpr int kNameTries = 64;

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// "<name>.krelby-duplicate-XXXXXX", the name cut short where the whole would not fit one entry.
void WithdrawnName(const char* name, std::uint64_t salt, char (&into)[kNameBufferSize]) {
  constexpr std::size_t kSuffix = sizeof kWithdrawnMark - 1 + kRandomLetters;
  static_assert(kNameBufferSize > kSuffix + 1);
  const std::size_t keep = std::min(std::strlen(name), kNameBufferSize - 1 - kSuffix);
  std::memcpy(into, name, keep);
  std::memcpy(into + keep, kWithdrawnMark, sizeof kWithdrawnMark - 1);
  char* letters = into + keep + sizeof kWithdrawnMark - 1;
  constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (std::size_t i = 0; i < kRandomLetters; ++i) {
    salt = salt * 6364136223846793005u + 1442695040888963407u;
    letters[i] = kAlphabet[(salt >> 33) % (sizeof kAlphabet - 1)];
  }
  letters[kRandomLetters] = '\0';
}

// Takes the duplicate's name out of the way; false when the system refuses.
bool Withdraw(const HeldName& duplicate, char (&withdrawn)[kNameBufferSize]) {
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t salt = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(getpid()) << 32) ^
                       static_cast<std::uint64_t>(duplicate.own.status.st_ino);
  for (int tries = 0; tries < kNameTries; ++tries, salt += 0x9E3779B97F4A7C15u) {
    WithdrawnName(duplicate.own.name, salt, withdrawn);
    const int error = RenameNoReplace(duplicate.directory.Get(), duplicate.own.name, withdrawn);
    if (error != EEXIST) {
      return error == 0;
    }
  }
  return false;
}

// The recorded path still leads to the held directory, whose entry is still the held name.
bool StillWhereHeld(const HeldName& held, const char* path) {
  char directory[kPathMax];
  struct stat now {};
  return DirectoryOf(path, directory, sizeof directory) && stat(directory, &now) == 0 &&
         SameInode(now, held.own.directory) &&
         fstatat(held.directory.Get(), held.own.name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameInode(now, held.own.status);
}

// The kept copy is still what was compared: its path leads to the held file, which keeps a name
// once the duplicate's is gone, and has its size and times. When the two are one inode (two hard
// links), the withdrawal itself moved its status-change time, and the withdrawn name is one of
// its links.
bool KeptStands(const HeldName& kept, const char* keptPath, const HeldName& duplicate) {
  const struct stat& was = kept.target.status;
  const bool oneInode = SameInode(was, duplicate.target.status);
  struct stat now {};
  return stat(keptPath, &now) == 0 && SameInode(now, was) && now.st_nlink >= (oneInode ? 2u : 1u) &&
         SameSizeAndWriteTime(now, was) && (oneInode || SameTime(now.st_ctim, was.st_ctim));
}

// The withdrawn name is the held duplicate (the link itself, for a symbolic link), and the file it
// leads to has the size and modification time it had.
bool WithdrawnIsDuplicate(const HeldName& duplicate, const char* withdrawn) {
  struct stat own {};
  struct stat file {};
  const int directory = duplicate.directory.Get();
  return fstatat(directory, withdrawn, &own, AT_SYMLINK_NOFOLLOW) == 0 && SameInode(own, duplicate.own.status) &&
         fstatat(directory, withdrawn, &file, 0) == 0 && SameInode(file, duplicate.target.status) &&
         SameSizeAndWriteTime(file, duplicate.target.status);
}

// A file changed moments before it was held may have changed again since within one tick of the
// clock that stamps files (a whole second on some file systems), keeping its size and times: its
// status cannot tell then, only its bytes can. Files that stood still longer are told by status.
bool ChangedJustBefore(const HeldName& held) {
  constexpr time_t kTicksLeeway = 2;  // seconds
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);
  const struct stat& was = held.target.status;
  return was.st_mtim.tv_sec >= now.tv_sec - kTicksLeeway || was.st_ctim.tv_sec >= now.tv_sec - kTicksLeeway;
}

// Gives the duplicate its name back. Should the name have been taken meanwhile, the duplicate
// stays under the withdrawn name: a copy of the kept file, nothing lost.
void PutBack(const HeldName& duplicate, const char* withdrawn) {
  (void)RenameNoReplace(duplicate.directory.Get(), withdrawn, duplicate.own.name);
}

// An exclusive lock on both files of a deletion, for as long as it lasts: another run deleting
// either of them, as a duplicate or as the copy it keeps (even under the name this run withdrew
// it to), waits its turn by finding them locked and keeps its own. One inode is locked once.
class PairLock {
 public:
  PairLock(const HeldName& kept, const HeldName& duplicate) {
    const bool oneInode = SameInode(kept.target.status, duplicate.target.status);
    held_ = Take(kept.file.Get()) && (oneInode || Take(duplicate.file.Get()));
  }
  ~PairLock() {
    for (std::size_t i = 0; i < count_; ++i) {
      (void)flock(locked_[i], LOCK_UN);
    }
  }
  PairLock(const PairLock&) = delete;
  PairLock& operator=(const PairLock&) = delete;
  bool Held() const { return held_; }

 private:
  // False only when another holds the lock; a file system without such locks is no reason to keep.
  bool Take(int fd) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      locked_[count_++] = fd;
      return true;
    }
    return errno != EWOULDBLOCK;
  }
  int locked_[2] = {-1, -1};
  std::size_t count_ = 0;
  bool held_ = false;
};

Deletion WithdrawVerifyRemove(const HeldName& kept, const char* keptPath, const HeldName& duplicate,
                              const char* duplicatePath) {
  const PairLock lock(kept, duplicate);
  if (!lock.Held()) {
    return Deletion::kKept;  // another run is deleting one of them right now
  }
  if (BeforeWithdrawal != nullptr) {
    BeforeWithdrawal();
  }
  if (!StillWhereHeld(duplicate, duplicatePath)) {
    return Deletion::kKept;
  }
  char withdrawn[kNameBufferSize];
  if (!Withdraw(duplicate, withdrawn)) {
    return Deletion::kFailed;
  }
  const struct stat& file = duplicate.own.status;
  if (S_ISREG(file.st_mode) && file.st_nlink > 1) {
    MovedChangeTimes().emplace(file.st_dev, file.st_ino);
  }
  if (BeforeVerification != nullptr) {
    BeforeVerification();
  }
  if (!KeptStands(kept, keptPath, duplicate) || !WithdrawnIsDuplicate(duplicate, withdrawn) ||
      ((ChangedJustBefore(kept) || ChangedJustBefore(duplicate)) && !SameBytes(kept, duplicate))) {
    PutBack(duplicate, withdrawn);
    return Deletion::kKept;
  }
  if (BeforeRemoval != nullptr) {
    BeforeRemoval();
  }
  if (unlinkat(duplicate.directory.Get(), withdrawn, 0) != 0) {
    PutBack(duplicate, withdrawn);
    return Deletion::kFailed;
  }
  return Deletion::kDeleted;
}

}  // namespace

bool RunMovedChangeTime(const struct stat& status) {
  return MovedChangeTimes().count({status.st_dev, status.st_ino}) != 0;
}

Deletion DeleteDuplicate(const HeldName& kept, const char* keptPath, const HeldName& duplicate,
                         const char* duplicatePath) {
  DeletionCount.fetch_add(1);
  const Deletion outcome = WithdrawVerifyRemove(kept, keptPath, duplicate, duplicatePath);
  DeletionCount.fetch_add(1);
  return outcome;
}
