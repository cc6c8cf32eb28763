#include "scanner/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scanner/arena.h"
#include "scanner/content.h"
#include "scanner/content_nodes.h"
#include "scanner/deletion.h"
#include "scanner/hash_lanes.h"
#include "scanner/listing.h"
#include "scanner/memory.h"
#include "scanner/progress.h"
#include "scanner/pseudo_file_system.h"
#include "scanner/run_state.h"
#include "scanner/sweep.h"
#include "store/crc32.h"
#include "store/handles.h"

namespace {

// Absolute paths are built here: the current directory's path, then "/" and a name. One buffer
// serves the whole walk; each level appends its component and cuts it off again on the way back.
constexpr std::size_t kPathBufferSize = 5000;
char PathBuffer[kPathBufferSize];

// The longest path recorded, NUL included. A recorded path must still work when it is used whole
// (to see whether a known file exists, to compare or delete it), so it stays within what the
// system accepts as one path.
#ifdef PATH_MAX
constexpr std::size_t kLongestPath = PATH_MAX < kPathBufferSize ? PATH_MAX : kPathBufferSize;
#else
constexpr std::size_t kLongestPath = kPathBufferSize;
#endif

// Directory descriptors the walk keeps open along its branch, however deep the tree: on a deeper
// branch the ones in between are closed, and reached again from a held one on the way back. Fewer
// under a low limit of open files, which the queued files and the deletions share.
constexpr std::size_t kMostHeldLevels = 16;
constexpr std::size_t kFewestHeldLevels = 2;

std::size_t HeldLevelsAllowed() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostHeldLevels;
  }
  const rlim_t spare = limit.rlim_cur > 24 ? (limit.rlim_cur - 24) / 4 : 0;
  return std::clamp<std::size_t>(static_cast<std::size_t>(spare), kFewestHeldLevels, kMostHeldLevels);
}

// One directory on the walk's current branch. Its names are read whole when the walk enters it.
struct Level {
  Fd fd;                       // invalid while closed on a deep branch
  struct stat status {};       // the directory's own, to know it again when it is reached again
  Listing listing;
  std::size_t next = 0;        // the next name to handle
  std::size_t pathLength = 0;  // of the directory's path in PathBuffer
  std::size_t nameStart = 0;   // where its own name starts there
  std::uint32_t prefixCRC = 0; // running CRC over "path/", shared by every file here
  DirectoryHold* hold = nullptr;  // the walk's hold, shared by the files it queues from here
};

// A failure for want of memory (of the system's own, for a directory stream, say) is no reason to
// pass anything over in silence: the run is short of memory.
void NoteIfShortOfMemory() {
  if (errno == ENOMEM) {
    NoteOutOfMemory();
  }
}

// Appends "/name" to the directory path at `length`; false (and nothing written) if the result
// and its NUL would be longer than a path may be.
bool AppendName(std::size_t length, const char* name, std::size_t nameLength) {
  if (length + 1 + nameLength + 1 > kLongestPath) {
    return false;
  }
  PathBuffer[length] = '/';
  std::memcpy(PathBuffer + length + 1, name, nameLength + 1);
  return true;
}

std::uint32_t PrefixCRC(std::size_t pathLength) {
  std::uint32_t running = kCrc32Start;
  Crc32Update(running, PathBuffer, static_cast<std::uint32_t>(pathLength));
  Crc32Update(running, "/", 1);
  return running;
}

struct Walk {
  std::vector<Level> levels;
  std::size_t heldLevels = 0;  // levels whose descriptor is open
  std::size_t mostHeld = HeldLevelsAllowed();
};

void CloseLevel(Walk& walk, Level& level) {
  if (level.hold != nullptr) {
    ReleaseDirectory(level.hold);  // queued files of this directory keep their own holds
    level.hold = nullptr;
  }
  if (level.fd.Valid()) {
    level.fd.Reset(-1);
    --walk.heldLevels;
    SetWalkDescriptors(walk.heldLevels);
  }
}

void HoldLevelOpen(Walk& walk, Level& level, Fd fd) {
  level.fd = std::move(fd);
  ++walk.heldLevels;
  SetWalkDescriptors(walk.heldLevels);
}

// Keeps the descriptors on the branch bounded: the root and the deepest levels stay open.
void CloseLevelsBetween(Walk& walk) {
  for (std::size_t i = 1; walk.heldLevels > walk.mostHeld && i + 1 < walk.levels.size(); ++i) {
    if (walk.levels[i].fd.Valid()) {
      CloseLevel(walk, walk.levels[i]);
    }
  }
}

// Opens the deepest level again from the nearest held one, name by name, each the directory it
// was (device and inode) and no symbolic link. False when the way down changed: the rest of that
// directory is not walked.
bool ReachAgain(Walk& walk) {
  std::size_t held = walk.levels.size() - 1;
  while (!walk.levels[held].fd.Valid()) {
    --held;  // the root is always held
  }
  Fd at(fcntl(walk.levels[held].fd.Get(), F_DUPFD_CLOEXEC, 0));
  for (std::size_t k = held + 1; k < walk.levels.size() && at.Valid(); ++k) {
    const Level& level = walk.levels[k];
    char name[kPathBufferSize];
    const std::size_t length = level.pathLength - level.nameStart;
    std::memcpy(name, PathBuffer + level.nameStart, length);
    name[length] = '\0';
    Fd next(openat(at.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (next.Valid() && (fstat(next.Get(), &status) != 0 || !SameInode(status, level.status))) {
      next.Reset(-1);
    }
    at = std::move(next);
  }
  if (!at.Valid()) {
    return false;
  }
  HoldLevelOpen(walk, walk.levels.back(), std::move(at));
  CloseLevelsBetween(walk);
  return true;
}

DirectoryHold* HoldFor(Level& here) {
  if (here.hold == nullptr) {
    const int fd = fcntl(here.fd.Get(), F_DUPFD_CLOEXEC, 0);
    here.hold = fd >= 0 ? HoldDirectory(fd) : nullptr;
  }
  return here.hold;
}

// Hands a file on to be committed in walk order. Without a descriptor to spare even after
// everything queued is committed, the file is passed over for this run.
void Queue(Level& here, const WalkedFile& walked) {
  DirectoryHold* hold = HoldFor(here);
  if (hold == nullptr) {
    FinishHashLanes();  // every queued file gives its own back
    hold = HoldFor(here);
  }
  if (hold == nullptr) {
    return;
  }
  QueueFile(walked, hold);
}

// The live known entry of exactly this path, if any. Equal PathCRC is no proof of an equal path:
// only the same bytes are the same path.
EntryNode* FindKnown(std::uint32_t pathCRC, const char* path) {
  if (PathList.count == 0) {
    return nullptr;
  }
  for (EntryNode* cur = FindStartNode(PathIndex, pathCRC); cur != nullptr && PathKey(cur->entry) <= pathCRC;
       cur = cur->next) {
    if (PathKey(cur->entry) == pathCRC && Get(cur->entry, Field::NameLength) != 0 &&
        std::strcmp(FileNameOf(cur->entry), path) == 0) {
      return cur;
    }
  }
  return nullptr;
}

// Decides, from the path and its status alone, whether a regular file is new, modified or
// unchanged, and hands it on; changes nothing itself.
void HandleRegularFile(Level& here, const char* name, const struct stat& status, std::uint64_t deletionsSeen) {
  CountFileSeen(PathBuffer);  // the directory's path: no name appended yet
  const std::size_t nameChars = std::strlen(name);
  if (!AppendName(here.pathLength, name, nameChars)) {
    return;  // a path that cannot be built is not recorded
  }
  const auto nameLength = static_cast<std::uint16_t>(here.pathLength + 1 + nameChars + 1);
  std::uint32_t running = here.prefixCRC;
  Crc32Update(running, name, static_cast<std::uint32_t>(nameChars + 1));
  const std::uint32_t pathCRC = running ^ kCrc32Final;
  const FileStatus fileStatus{static_cast<std::uint64_t>(status.st_size), static_cast<std::int64_t>(status.st_ctime),
                              static_cast<std::int64_t>(status.st_mtime)};
  WalkedFile walked;
  walked.seen = status;
  walked.nameLength = nameLength;
  walked.deletionsSeen = deletionsSeen;
  if (EntryNode* known = FindKnown(pathCRC, PathBuffer)) {
    walked.entry = known->entry;
    walked.pathNode = known;
    walked.outcome =
        SameStatusBlock(known->entry, fileStatus, nameLength) ? Reconciled::kUnchanged : Reconciled::kModified;
    if (walked.outcome == Reconciled::kUnchanged && !DeleteNewDupes) {
      MarkMet(known);  // no deletion of this run can change what the walk saw: nothing to commit
    } else {
      Queue(here, walked);
    }
  } else if (auto* block = static_cast<std::byte*>(RunAllocate(NewEntryBlockSize(nameLength)))) {
    // The entry and its nodes are built now and linked at the commit.
    walked.pathNode = PathNodeOfBlock(block);
    walked.entry = EntryOfBlock(block);
    FillNewEntry(walked.entry, PathBuffer, nameLength, pathCRC, fileStatus);
    Queue(here, walked);
  }
  PathBuffer[here.pathLength] = '\0';
}

// Enters a subdirectory through its parent's descriptor. A symbolic link is never entered
// (O_NOFOLLOW, on the name as it is at the open): no walking out of the tree, no cycles. Nor is a
// kernel pseudo file system: nobody's files are there. The working directory never changes: every
// name is reached through its directory's descriptor.
void Descend(Walk& walk, const char* name) {
  const Level& parent = walk.levels.back();
  const std::size_t nameChars = std::strlen(name);
  const bool atRoot = parent.pathLength == 1 && PathBuffer[0] == '/';
  const std::size_t base = atRoot ? 0 : parent.pathLength;  // "/" + "/name" would be "//name"
  if (!AppendName(base, name, nameChars)) {
    return;  // nothing below could be recorded
  }
  Fd fd(openat(parent.fd.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() && (errno == EMFILE || errno == ENFILE)) {
    FinishHashLanes();  // every queued file gives its descriptors back
    fd.Reset(openat(parent.fd.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  auto passOver = [&] {
    PathBuffer[parent.pathLength] = '\0';
    if (atRoot) {
      PathBuffer[0] = '/';
    }
  };
  Level level;
  if (!fd.Valid() || fstat(fd.Get(), &level.status) != 0) {
    NoteIfShortOfMemory();
    passOver();
    return;
  }
  if (IsPseudoFileSystem(fd.Get(), level.status)) {
    passOver();
    return;
  }
  if (!ReadListing(fd.Get(), level.listing)) {
    NoteIfShortOfMemory();
    passOver();
    return;
  }
  level.pathLength = base + 1 + nameChars;
  level.nameStart = base + 1;
  level.prefixCRC = PrefixCRC(level.pathLength);
  walk.levels.push_back(std::move(level));
  HoldLevelOpen(walk, walk.levels.back(), std::move(fd));
  CloseLevelsBetween(walk);
}

// Leaves the deepest level; the walk goes on in its parent, reached again if it was closed.
void Ascend(Walk& walk) {
  CloseLevel(walk, walk.levels.back());
  walk.levels.pop_back();
  if (walk.levels.empty()) {
    return;
  }
  Level& parent = walk.levels.back();
  PathBuffer[parent.pathLength] = '\0';
  if (parent.pathLength == 1) {
    PathBuffer[0] = '/';
  }
  if (!parent.fd.Valid() && !ReachAgain(walk)) {
    parent.next = parent.listing.Count();  // its way down changed: the rest is not walked
  }
}

void WalkTree(Walk& walk) {
  while (!walk.levels.empty() && !OutOfMemory.load()) {
    Level& here = walk.levels.back();
    if (here.next == here.listing.Count()) {
      Ascend(walk);
      continue;
    }
    const std::size_t i = here.next++;
    const char* name = here.listing.Name(i);
#ifdef DT_DIR
    if (here.listing.types[i] == DT_DIR) {
      Descend(walk, name);
      continue;
    }
#endif
    const std::uint64_t deletionsSeen = DeletionCount.load();
    struct stat status {};
    if (fstatat(here.fd.Get(), name, &status, 0) != 0) {
      NoteIfShortOfMemory();
      continue;  // vanished, dangling link, or no permission
    }
    if (S_ISREG(status.st_mode)) {
      HandleRegularFile(here, name, status, deletionsSeen);
    } else if (S_ISDIR(status.st_mode)) {
      Descend(walk, name);  // a link to a directory is refused there
    }  // FIFOs, sockets and devices are never opened
  }
}

}  // namespace

void ScanDirectory() {
  if (getcwd(PathBuffer, kPathBufferSize) == nullptr) {
    return;  // no path can be built for anything below
  }
  char root[kPathBufferSize];
  std::memcpy(root, PathBuffer, sizeof root);
  Walk walk;
  Level top;
  Fd fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid() || fstat(fd.Get(), &top.status) != 0 || !ReadListing(fd.Get(), top.listing)) {
    NoteIfShortOfMemory();
    return;
  }
  if (IsPseudoFileSystem(fd.Get(), top.status)) {
    return;  // nothing of anyone's below
  }
  top.pathLength = std::strlen(PathBuffer);
  top.prefixCRC = PrefixCRC(top.pathLength);
  walk.levels.push_back(std::move(top));
  HoldLevelOpen(walk, walk.levels.back(), std::move(fd));
  WalkTree(walk);
  FinishHashLanes();
  if (!OutOfMemory.load()) {
    SweepUnmet(root);  // a walk that stopped short did not meet everything
  }
}
