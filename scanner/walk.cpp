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
#include <memory>
#include <vector>

#include "scanner/arena.h"
#include "scanner/content.h"
#include "scanner/content_nodes.h"
#include "scanner/deletion.h"
#include "scanner/hash_lanes.h"
#include "scanner/helpers.h"
#include "scanner/listing.h"
#include "scanner/look_ahead.h"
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

// One directory on the walk's current branch. Its names are read whole when the walk enters it,
// or were read ahead by a helper.
struct Level {
  Fd fd;                       // invalid while closed on a deep branch
  struct stat status {};       // the directory's own, to know it again when it is reached again
  std::unique_ptr<Listing> own;        // the walk's own listing, unless the look-ahead holds it
  const Listing* listing = nullptr;    // its names: `own`, or the look-ahead's
  ScoutedDirectory* scout = nullptr;   // the look-ahead's record, while it runs
  std::uint32_t index = 0;     // its place among its parent's names
  std::size_t next = 0;        // the next name to handle
  std::size_t pathLength = 0;  // of the directory's path in PathBuffer
  std::size_t nameStart = 0;   // where its own name starts there
  std::uint32_t prefixCRC = 0; // running CRC over "path/", shared by every file here
  DirectoryHold* hold = nullptr;  // the walk's hold, shared by the files it queues from here
};

// A failure for want of memory (of the system's own, for a directory stream, say) is no reason to
// pass anything over in silence: the run is short of memory.
void NoteIfShortOfMemory(int error) {
  if (error == ENOMEM) {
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
  bool branchScouted = false;  // the look-ahead has had the branch it started on
};

// The walk's own calls that may wait for the disk are timed: a few slow ones start the helpers.
struct TimedCall {
  std::uint64_t start = NowNanoseconds();
  ~TimedCall() { NoteOwnCall(NowNanoseconds() - start); }
};

// Hands a level the walk stands in, and the rest of its names, to the look-ahead.
void Scout(const Walk& walk, Level& level) {
  if (level.scout != nullptr || level.own == nullptr || !level.fd.Valid()) {
    return;
  }
  std::vector<std::uint32_t> key;
  for (std::size_t k = 1; k < walk.levels.size() && &walk.levels[k - 1] != &level; ++k) {
    key.push_back(walk.levels[k].index);  // the levels down to `level`, the root not counted
  }
  level.scout = ScoutDirectory(level.fd.Get(), level.status, level.own, std::move(key), level.next);
  if (level.scout != nullptr) {
    level.listing = &ListingOf(level.scout);
  }
}

// The look-ahead has just started: it takes over the walk's branch, deepest level first.
void ScoutBranch(Walk& walk) {
  walk.branchScouted = true;
  for (std::size_t k = walk.levels.size(); k-- > 0;) {
    Scout(walk, walk.levels[k]);
  }
}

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

// Opens and lists a subdirectory itself, as the look-ahead did not. False (nothing to walk there)
// when it cannot be entered or read.
bool OpenLevel(Walk& walk, const char* name, Level& level, Fd& fd) {
  const Level& parent = walk.levels.back();
  const TimedCall timed;
  fd.Reset(openat(parent.fd.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() && (errno == EMFILE || errno == ENFILE)) {
    FinishHashLanes();  // every queued file gives its descriptors back
    fd.Reset(openat(parent.fd.Get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd.Valid() || fstat(fd.Get(), &level.status) != 0) {
    NoteIfShortOfMemory(errno);
    return false;
  }
  if (IsPseudoFileSystem(fd.Get(), level.status)) {
    return false;
  }
  level.own = std::make_unique<Listing>();
  if (!ReadListing(fd.Get(), *level.own)) {
    NoteIfShortOfMemory(errno);
    return false;
  }
  level.listing = level.own.get();
  return true;
}

// Takes a subdirectory the look-ahead listed. False when it lies on a kernel pseudo file system.
bool TakeScoutedLevel(ScoutedDirectory* scouted, const Fd& fd, Level& level) {
  level.status = StatusOf(scouted);
  level.listing = &ListingOf(scouted);
  level.scout = scouted;
  if (IsPseudoFileSystem(fd.Get(), level.status)) {
    LeaveScouted(scouted);
    return false;
  }
  return true;
}

// Enters a subdirectory through its parent's descriptor. A symbolic link is never entered
// (O_NOFOLLOW, on the name as it is at the open): no walking out of the tree, no cycles. Nor is a
// kernel pseudo file system: nobody's files are there. The working directory never changes: every
// name is reached through its directory's descriptor. `typed`: the listing said it is a
// directory, so the look-ahead may have listed it.
void Descend(Walk& walk, const char* name, std::size_t index, bool typed) {
  Level& parent = walk.levels.back();
  Fd fd;
  ScoutedDirectory* scouted = typed && parent.scout != nullptr ? ScoutedChild(parent.scout, index, fd) : nullptr;
  const std::size_t nameChars = std::strlen(name);
  const bool atRoot = parent.pathLength == 1 && PathBuffer[0] == '/';
  const std::size_t base = atRoot ? 0 : parent.pathLength;  // "/" + "/name" would be "//name"
  if (!AppendName(base, name, nameChars)) {
    if (scouted != nullptr) {
      LeaveScouted(scouted);
    }
    return;  // nothing below could be recorded
  }
  Level level;
  level.index = static_cast<std::uint32_t>(index);
  if (scouted != nullptr ? !TakeScoutedLevel(scouted, fd, level) : !OpenLevel(walk, name, level, fd)) {
    PathBuffer[parent.pathLength] = '\0';
    if (atRoot) {
      PathBuffer[0] = '/';
    }
    return;
  }
  level.pathLength = base + 1 + nameChars;
  level.nameStart = base + 1;
  level.prefixCRC = PrefixCRC(level.pathLength);
  walk.levels.push_back(std::move(level));
  HoldLevelOpen(walk, walk.levels.back(), std::move(fd));
  CloseLevelsBetween(walk);
  if (LookingAhead()) {
    Scout(walk, walk.levels.back());
  }
}

// Leaves the deepest level; the walk goes on in its parent, reached again if it was closed.
void Ascend(Walk& walk) {
  CloseLevel(walk, walk.levels.back());
  if (walk.levels.back().scout != nullptr) {
    LeaveScouted(walk.levels.back().scout);
  }
  walk.levels.pop_back();
  if (walk.levels.empty()) {
    return;
  }
  Level& parent = walk.levels.back();
  PathBuffer[parent.pathLength] = '\0';
  if (parent.pathLength == 1) {
    PathBuffer[0] = '/';
  }
  if (!parent.fd.Valid()) {
    if (!ReachAgain(walk)) {
      parent.next = parent.listing->Count();  // its way down changed: the rest is not walked
    } else if (LookingAhead()) {
      Scout(walk, parent);
    }
  }
}

void WalkTree(Walk& walk) {
  while (!walk.levels.empty() && !OutOfMemory.load()) {
    if (!walk.branchScouted && LookingAhead()) {
      ScoutBranch(walk);
    }
    Level& here = walk.levels.back();
    const Listing& listing = *here.listing;
    if (here.next == listing.Count()) {
      Ascend(walk);
      continue;
    }
    const std::size_t i = here.next++;
    const char* name = listing.Name(i);
#ifdef DT_DIR
    if (listing.types[i] == DT_DIR) {
      Descend(walk, name, i, true);
      continue;
    }
#endif
    struct stat status {};
    int error = 0;
    std::uint64_t deletionsSeen = 0;
    // A name passed over is passed over on the walk's own look: one that a helper found missing
    // may have been missing only for a moment (a deletion of the run that put a duplicate back),
    // and no commit would look at it again.
    if (here.scout == nullptr || !ScoutedStatus(here.scout, i, status, error, deletionsSeen) || error != 0) {
      deletionsSeen = DeletionCount.load();
      const TimedCall timed;
      error = fstatat(here.fd.Get(), name, &status, 0) == 0 ? 0 : errno;
    }
    if (error != 0) {
      NoteIfShortOfMemory(error);
      continue;  // vanished, dangling link, or no permission
    }
    if (S_ISREG(status.st_mode)) {
      HandleRegularFile(here, name, status, deletionsSeen);
    } else if (S_ISDIR(status.st_mode)) {
      Descend(walk, name, i, false);  // a link to a directory is refused there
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
  top.own = std::make_unique<Listing>();
  top.listing = top.own.get();
  Fd fd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.Valid() || fstat(fd.Get(), &top.status) != 0 || !ReadListing(fd.Get(), *top.own)) {
    NoteIfShortOfMemory(errno);
    return;
  }
  if (IsPseudoFileSystem(fd.Get(), top.status)) {
    return;  // nothing of anyone's below
  }
  top.pathLength = std::strlen(PathBuffer);
  top.prefixCRC = PrefixCRC(top.pathLength);
  walk.levels.push_back(std::move(top));
  HoldLevelOpen(walk, walk.levels.back(), std::move(fd));
  PrepareLookAhead();
  if (LookAheadForced()) {
    StartHelpersNow();
  }
  WalkTree(walk);
  FinishHashLanes();
  StopLookingAhead();
  if (!OutOfMemory.load()) {
    SweepUnmet(root);  // a walk that stopped short did not meet everything
  }
}
