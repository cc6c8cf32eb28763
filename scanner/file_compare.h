#pragma once

// Telling files apart, as they stand right now: what a name leads to, whether two names are one
// file, whether two files hold the same bytes. Deletions (scanner/deletion.h) are decided on this.

#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>

#include "store/handles.h"

// The longest name of one directory entry, NUL included.
#ifdef NAME_MAX
inline constexpr std::size_t kNameBufferSize = NAME_MAX + 1;
#else
inline constexpr std::size_t kNameBufferSize = 256;
#endif

// The longest path the system takes as one, NUL included.
#ifdef PATH_MAX
inline constexpr std::size_t kPathMax = PATH_MAX;
#else
inline constexpr std::size_t kPathMax = 4096;
#endif

// The directory part of a path: "." for a bare name, "/" for a name right under the root.
std::string DirectoryOf(const std::string& path);
// The same into `into` (of `size` bytes), without allocating; false when it does not fit.
bool DirectoryOf(const char* path, char* into, std::size_t size);

// Two statuses of one inode.
inline bool SameInode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Equal size and modification time to the nanosecond: the same content, for a file that was not
// touched in between.
bool SameSizeAndWriteTime(const struct stat& a, const struct stat& b);

// Opens a file for reading without blocking, because `seen` (its status, links followed, taken
// just before) shows a regular file: nothing else is ever opened, so neither a FIFO nor a device
// that took a file's place is opened or can hang the run. The opened file must be the one `seen`
// described. `name` is taken relative to `directory` (a descriptor, or AT_FDCWD); `opened` is the
// opened file's own status.
Fd OpenRegular(int directory, const char* name, const struct stat& seen, struct stat& opened);

// One directory entry and the inode it holds (a symbolic link is the link itself).
struct EntryIdentity {
  struct stat directory {};
  char name[kNameBufferSize] = {};
  struct stat status {};
};

// One name of a file as it stands right now, held through the directory that contains it. The
// directory stays open, so whatever later happens to the path above it, the name is reached in
// the very directory that was looked at.
struct HeldName {
  Fd directory;
  EntryIdentity own;     // the name itself
  EntryIdentity target;  // the entry reached once every symbolic link is followed: the file's name
  Fd file;               // the file, open for reading when held for reading
};

// What a name leads to now.
enum class Held {
  kFile,     // a regular file, held
  kGone,     // provably absent: no such file or directory along the way, or a dangling link
  kUnknown,  // anything else (no permission, a loop, no regular file, changed between two looks):
             // nothing can be said of it
};

// What a held name is for: only telling whether two names are one file (statuses alone), or also
// reading the file (SameBytes, and so a deletion).
enum class HoldFor { kTelling, kReading };

// Holds the last component of an absolute path in its parent directory.
Held HoldPath(const char* path, HeldName& held, HoldFor purpose);
// Holds `name` in an open directory (the descriptor is duplicated, not taken).
Held HoldName(int directory, const char* name, HeldName& held, HoldFor purpose);

// Two entries are one file, so that deleting one would take the other with it, when they hold the
// same inode and it has one link; or are the same directory entry (the same directory, by device
// and inode, and the same name); or, on two devices, hold the same inode number with equal type,
// size and times to the nanosecond (an overlay or union mount showing a file of another mount).
// Hard links in different entries are separate names: deleting one leaves the content under the
// others.
bool SameFile(const EntryIdentity& a, const EntryIdentity& b);

// True when the two held files hold the same bytes, read afresh from the files whose status was
// held: the last check before a deletion, so that neither a checksum collision nor a change since
// hashing can cost the only copy. A file holding more than its size said when held (it grew) is
// never equal.
bool SameBytes(const HeldName& kept, const HeldName& other);
