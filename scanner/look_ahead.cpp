#include "scanner/look_ahead.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <new>

#include "scanner/deletion.h"
#include "scanner/helpers.h"
#include "scanner/memory.h"

namespace {

// Names one task looks at, one after the other: many tasks of one large directory are in flight
// side by side, and the lock is taken once for each.
constexpr std::size_t kChunkNames = 32;
// What may be held ahead of the walk: statuses (in chunks), directories listed and the names in
// them, and descriptors (at most a share of what the process may open).
constexpr std::size_t kMostChunks = 256;
constexpr std::size_t kMostDirectoriesAhead = 256;
constexpr std::size_t kMostNamesAhead = std::size_t{1} << 16;
constexpr std::size_t kMostDescriptors = 256;
constexpr std::size_t kFewestDescriptors = 4;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max() / 2;

enum NameState : std::uint8_t {
  kOpen,   // nobody has looked at it yet
  kTaken,  // a helper is at it
  kDone,   // a helper has looked: the answer is there
  kWalk,   // the walk looks itself
};

struct ScoutedName {
  std::atomic<std::uint8_t> state{kOpen};
  int error = 0;
  std::uint64_t deletionsSeen = 0;
  struct stat status {};
  ScoutedDirectory* child = nullptr;  // a subdirectory listed ahead
};

struct NameChunk {
  ScoutedName names[kChunkNames];
  std::uint32_t busy = 0;  // tasks at work on it
  bool passed = false;     // the walk has gone past it
};

bool IsDirectoryType(const Listing& listing, std::size_t i) {
#ifdef DT_DIR
  return listing.types[i] == DT_DIR;
#else
  (void)listing;
  (void)i;
  return false;
#endif
}

}  // namespace

struct ScoutedDirectory {
  std::vector<std::uint32_t> key;  // place in walk order: the index of each directory on the way
  int fd = -1;                     // the look-ahead's own descriptor; -1 once given back
  struct stat status {};
  std::unique_ptr<Listing> listing;
  std::unique_ptr<std::atomic<NameChunk*>[]> chunks;
  std::size_t chunkCount = 0;
  std::atomic<std::size_t> walkAt{0};          // the name the walk is at: those before are past
  std::vector<ScoutedDirectory*> children;     // listed ahead, not taken by the walk
  std::uint32_t queued = 0;  // its tasks waiting
  std::uint32_t users = 0;   // its tasks at work
  bool entered = false;      // the walk stands in it, or stood
  bool left = false;         // the walk is done with it, or will never enter it
  std::size_t liveAt = 0;    // its place among the live directories
};

namespace {

struct Task {
  ScoutedDirectory* directory;
  std::uint32_t index;
  bool list;  // open and list the subdirectory at `index`; else the statuses of a chunk from it
};

// Whether `a` comes after `b` in walk order: depth first, each directory's names in listing order.
bool Later(const Task& a, const Task& b) {
  const std::vector<std::uint32_t>& ka = a.directory->key;
  const std::vector<std::uint32_t>& kb = b.directory->key;
  const std::size_t common = std::min(ka.size(), kb.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (ka[i] != kb[i]) {
      return ka[i] > kb[i];
    }
  }
  if (ka.size() == kb.size()) {
    return a.index > b.index;
  }
  // One directory holds the other: a subdirectory's names come right after its own place.
  if (ka.size() < kb.size()) {
    return a.index > kb[common];
  }
  return ka[common] >= b.index;
}

struct LookAhead {
  std::vector<Task> tasks;  // a heap: the earliest in walk order on top
  std::vector<ScoutedDirectory*> live;
  std::size_t chunks = 0;
  std::size_t directoriesAhead = 0;
  std::size_t namesAhead = 0;
  std::size_t descriptors = 0;
  std::size_t mostDescriptors = 0;  // 0: not yet known
};
LookAhead& Scouts() {
  static LookAhead scouts;
  return scouts;
}

std::size_t DescriptorsAllowed() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMostDescriptors;
  }
  // The same spare share the queued files take, and half of it: they need theirs too.
  const rlim_t spare = limit.rlim_cur > 256 ? (limit.rlim_cur - 256) / 8 : 0;
  return std::min(static_cast<std::size_t>(spare), kMostDescriptors);
}

void FreeChunkIfDone(LookAhead& s, ScoutedDirectory* d, std::size_t c) {
  NameChunk* chunk = d->chunks[c].load();
  if (chunk != nullptr && chunk->busy == 0 && (chunk->passed || d->left)) {
    d->chunks[c].store(nullptr);
    delete chunk;
    --s.chunks;
  }
}

void CloseOwnDescriptor(LookAhead& s, ScoutedDirectory* d) {
  if (d->fd >= 0) {
    (void)close(d->fd);  // only read through
    d->fd = -1;
    --s.descriptors;
  }
}

void Leave(LookAhead& s, ScoutedDirectory* d);

// Gives back what a directory no longer needs (lock held): its descriptor once nothing of it is
// left to do and the walk has its own; everything once the walk is done with it.
void Tidy(LookAhead& s, ScoutedDirectory* d) {
  if (d->users != 0) {
    return;
  }
  if (!d->left) {
    if (d->entered && d->queued == 0) {
      CloseOwnDescriptor(s, d);
    }
    return;
  }
  CloseOwnDescriptor(s, d);
  for (std::size_t c = 0; c < d->chunkCount; ++c) {
    FreeChunkIfDone(s, d, c);
  }
  for (ScoutedDirectory* child : d->children) {
    Leave(s, child);
  }
  d->children.clear();
  if (!d->entered && d->listing != nullptr) {
    --s.directoriesAhead;
    s.namesAhead -= d->listing->Count();
  }
  d->listing.reset();
  if (d->queued == 0) {
    s.live[d->liveAt] = s.live.back();
    s.live[d->liveAt]->liveAt = d->liveAt;
    s.live.pop_back();
    delete d;
  }
}

void Leave(LookAhead& s, ScoutedDirectory* d) {
  if (d->left) {
    return;
  }
  d->left = true;
  d->walkAt.store(kUnbounded);
  Tidy(s, d);
}

void Push(LookAhead& s, ScoutedDirectory* d, std::size_t index, bool list) {
  s.tasks.push_back(Task{d, static_cast<std::uint32_t>(index), list});
  std::push_heap(s.tasks.begin(), s.tasks.end(), Later);
  ++d->queued;
}

// Queues the work of a directory from name `from` on (lock held): each subdirectory to list, and
// each chunk of names that are no directories to look at, from name `statusesFrom` on.
void QueueDirectory(LookAhead& s, ScoutedDirectory* d, std::size_t from, std::size_t statusesFrom) {
  const Listing& listing = *d->listing;
  const std::size_t before = d->queued;
  std::size_t chunkQueued = kUnbounded;
  for (std::size_t i = from; i < listing.Count(); ++i) {
    if (IsDirectoryType(listing, i)) {
      Push(s, d, i, true);
    } else if (i >= statusesFrom && i / kChunkNames != chunkQueued) {
      chunkQueued = i / kChunkNames;
      Push(s, d, i, false);
    }
  }
  WakeHelpers(d->queued - before);
}

// A new directory record (lock held), live until it is freed, which takes the listing over; null
// without memory (the listing is left as it was).
ScoutedDirectory* NewDirectory(LookAhead& s, std::vector<std::uint32_t> key, int fd, const struct stat& status,
                               std::unique_ptr<Listing>& listing) {
  auto* d = new (std::nothrow) ScoutedDirectory;
  if (d == nullptr) {
    return nullptr;
  }
  d->chunkCount = (listing->Count() + kChunkNames - 1) / kChunkNames;
  d->chunks.reset(new (std::nothrow) std::atomic<NameChunk*>[d->chunkCount == 0 ? 1 : d->chunkCount]);
  if (d->chunks == nullptr) {
    delete d;
    return nullptr;
  }
  for (std::size_t c = 0; c < d->chunkCount; ++c) {
    d->chunks[c].store(nullptr);
  }
  d->key = std::move(key);
  d->fd = fd;
  d->status = status;
  d->listing = std::move(listing);
  d->liveAt = s.live.size();
  s.live.push_back(d);
  return d;
}

// The chunk holding name `index`, made if need be (lock held); null without memory.
NameChunk* ChunkOf(LookAhead& s, ScoutedDirectory* d, std::size_t index) {
  std::atomic<NameChunk*>& at = d->chunks[index / kChunkNames];
  NameChunk* chunk = at.load();
  if (chunk == nullptr) {
    chunk = new (std::nothrow) NameChunk;
    if (chunk != nullptr) {
      ++s.chunks;
      at.store(chunk);  // after the walk's place is published: see ScoutedStatus
    }
  }
  return chunk;
}

// Done with a task of `d` on `chunk` (lock held).
void EndTask(LookAhead& s, ScoutedDirectory* d, std::size_t index, NameChunk* chunk) {
  --chunk->busy;
  --d->users;
  FreeChunkIfDone(s, d, index / kChunkNames);
  Tidy(s, d);
}

// Takes the status of every name of a chunk from `from` on that nobody has looked at yet, one after
// the other (the lock let go; the caller holds the chunk busy).
void TakeStatuses(ScoutedDirectory* d, NameChunk* chunk, std::size_t from) {
  const Listing& listing = *d->listing;
  const std::size_t first = from - from % kChunkNames;
  const std::size_t end = std::min(first + kChunkNames, listing.Count());
  for (std::size_t i = from; i < end; ++i) {
    ScoutedName& name = chunk->names[i - first];
    std::uint8_t open = kOpen;
    if (IsDirectoryType(listing, i) || i < d->walkAt.load() || !name.state.compare_exchange_strong(open, kTaken)) {
      continue;
    }
    name.deletionsSeen = DeletionCount.load();
    name.error = fstatat(d->fd, listing.Name(i), &name.status, 0) == 0 ? 0 : errno;
    name.state.store(kDone);  // read in place by the walk
    AnswerHandedBack(&name);
  }
}

void RunStatusTask(const HelperTask& task, std::unique_lock<std::mutex>& lock) {
  auto* d = static_cast<ScoutedDirectory*>(task.item);
  NameChunk* chunk = d->chunks[task.index / kChunkNames].load();
  lock.unlock();
  TakeStatuses(d, chunk, task.index);
  lock.lock();
  EndTask(Scouts(), d, task.index, chunk);
}

// Opens and lists a subdirectory. It is used only when it is on the same file system (crossing
// into another is the walk's own affair) and no deletion of the run ran while it was read.
std::unique_ptr<Listing> ListSubdirectory(const ScoutedDirectory* d, const char* name, Fd& fd, struct stat& status) {
  const std::uint64_t before = DeletionCount.load();
  fd.Reset(openat(d->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.Valid() || fstat(fd.Get(), &status) != 0 || status.st_dev != d->status.st_dev) {
    return nullptr;
  }
  std::unique_ptr<Listing> listing(new (std::nothrow) Listing);
  if (listing == nullptr || !ReadListing(fd.Get(), *listing)) {
    return nullptr;
  }
  const std::uint64_t after = DeletionCount.load();
  if (before != after || before % 2 != 0) {
    return nullptr;  // a deletion may have taken a name out of the way meanwhile
  }
  return listing;
}

// Opens and lists a subdirectory; its names are looked at by tasks of their own, side by side.
void RunListTask(const HelperTask& task, std::unique_lock<std::mutex>& lock) {
  LookAhead& s = Scouts();
  auto* d = static_cast<ScoutedDirectory*>(task.item);
  NameChunk* chunk = d->chunks[task.index / kChunkNames].load();
  ScoutedName& name = chunk->names[task.index % kChunkNames];
  std::uint8_t open = kOpen;
  if (task.index < d->walkAt.load() || !name.state.compare_exchange_strong(open, kTaken)) {
    EndTask(s, d, task.index, chunk);
    return;
  }
  ScoutedDirectory* child = nullptr;
  if (s.descriptors < s.mostDescriptors) {
    ++s.descriptors;  // taken now, so that helpers side by side stay within the share
    lock.unlock();
    Fd fd;
    struct stat status {};
    std::unique_ptr<Listing> listing = ListSubdirectory(d, d->listing->Name(task.index), fd, status);
    lock.lock();
    if (listing != nullptr && !d->left) {
      std::vector<std::uint32_t> key = d->key;
      key.push_back(static_cast<std::uint32_t>(task.index));
      const std::size_t names = listing->Count();
      child = NewDirectory(s, std::move(key), fd.Get(), status, listing);
      if (child != nullptr) {
        (void)fd.Release();
        d->children.push_back(child);
        ++s.directoriesAhead;
        s.namesAhead += names;
        QueueDirectory(s, child, 0, 0);
      }
    }
    if (child == nullptr) {
      --s.descriptors;  // `fd` closes on its way out
    }
  }  // else declined: no descriptor to spare, the walk lists it itself
  name.child = child;
  name.state.store(kDone);
  EndTask(s, d, task.index, chunk);
}

// Whether a task is of no use any more: the walk is past it or done with its directory.
bool Stale(const Task& t) {
  const std::size_t walkAt = t.directory->walkAt.load();
  if (t.directory->left) {
    return true;
  }
  return t.list ? t.index < walkAt : t.index - t.index % kChunkNames + kChunkNames <= walkAt;
}

// Whether the task at the top may start now, within what may be held ahead.
bool Admitted(const LookAhead& s, const Task& t) {
  if (LookAheadForced()) {
    return true;  // a listing beyond the descriptors is declined, never waited for
  }
  const bool newChunk = t.directory->chunks[t.index / kChunkNames].load() == nullptr;
  if (newChunk && s.chunks >= kMostChunks) {
    return false;
  }
  return !t.list || (s.directoriesAhead < kMostDirectoriesAhead && s.namesAhead < kMostNamesAhead &&
                     s.descriptors < s.mostDescriptors);
}

// The helpers' source of look-ahead work (lock held): the earliest task in walk order, unless
// what is held ahead is at its bounds.
bool TakeLookAheadTask(HelperTask& task) {
  LookAhead& s = Scouts();
  while (!s.tasks.empty()) {
    const Task top = s.tasks.front();
    ScoutedDirectory* d = top.directory;
    const bool stale = Stale(top);
    if (!stale && !Admitted(s, top)) {
      return false;
    }
    std::pop_heap(s.tasks.begin(), s.tasks.end(), Later);
    s.tasks.pop_back();
    --d->queued;
    NameChunk* chunk = stale ? nullptr : ChunkOf(s, d, top.index);
    if (chunk == nullptr) {
      Tidy(s, d);
      continue;
    }
    ++chunk->busy;
    ++d->users;
    task.run = top.list ? RunListTask : RunStatusTask;
    task.item = d;
    task.index = top.index;
    return true;
  }
  return false;
}

// The name at `index` as the look-ahead has it, for the walk that is at it: null when the walk is
// to look itself (it is then marked so, and no helper takes it any more). A name a helper is at is
// waited for; in the forced look-ahead, every name is.
ScoutedName* TakeName(ScoutedDirectory* d, std::size_t index) {
  d->walkAt.store(index);  // before the chunk is looked for: a helper making it sees this
  const auto nameAt = [d, index]() -> ScoutedName* {
    NameChunk* chunk = d->chunks[index / kChunkNames].load();
    return chunk != nullptr ? &chunk->names[index % kChunkNames] : nullptr;
  };
  ScoutedName* name = nameAt();
  if (!LookAheadForced()) {
    std::uint8_t open = kOpen;
    if (name == nullptr || name->state.compare_exchange_strong(open, kWalk)) {
      return nullptr;  // nobody is at it
    }
  }
  const auto answered = [&nameAt] {
    const ScoutedName* at = nameAt();
    return (at != nullptr && at->state.load() == kDone) || OutOfMemory.load();
  };
  if (!answered()) {
    std::unique_lock<std::mutex> lock(HelperLock());
    WaitForHelpers(lock, answered, name);
  }
  name = nameAt();
  return name != nullptr && name->state.load() == kDone ? name : nullptr;
}

// The walk has looked at name `index`: a chunk it is through with is given back.
void PassName(ScoutedDirectory* d, std::size_t index) {
  if ((index + 1) % kChunkNames != 0 || index + 1 == d->listing->Count()) {
    return;  // the last chunk goes with the directory
  }
  d->walkAt.store(index + 1);  // no helper makes the chunk again, or looks at its names
  LookAhead& s = Scouts();
  const std::lock_guard<std::mutex> hold(HelperLock());
  const std::size_t c = index / kChunkNames;
  if (NameChunk* chunk = d->chunks[c].load()) {
    chunk->passed = true;
    FreeChunkIfDone(s, d, c);
  }
  if (!s.tasks.empty()) {
    WakeHelpers(1);  // room ahead again
  }
}

}  // namespace

void PrepareLookAhead() {
  Scouts().mostDescriptors = DescriptorsAllowed();
  SetHelperWork(1, TakeLookAheadTask);
}

bool LookingAhead() { return HelpersRunning() && Scouts().mostDescriptors >= kFewestDescriptors; }

ScoutedDirectory* ScoutDirectory(int fd, const struct stat& status, std::unique_ptr<Listing>& listing,
                                 std::vector<std::uint32_t> key, std::size_t from) {
  LookAhead& s = Scouts();
  std::unique_lock<std::mutex> lock(HelperLock());
  if (s.descriptors >= s.mostDescriptors) {
    return nullptr;
  }
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) {
    return nullptr;
  }
  ++s.descriptors;
  ScoutedDirectory* d = NewDirectory(s, std::move(key), own, status, listing);
  if (d == nullptr) {
    (void)close(own);
    --s.descriptors;
    return nullptr;
  }
  d->entered = true;
  d->walkAt.store(from);
  QueueDirectory(s, d, from, from);
  return d;
}

const Listing& ListingOf(const ScoutedDirectory* directory) { return *directory->listing; }

const struct stat& StatusOf(const ScoutedDirectory* directory) { return directory->status; }

bool ScoutedStatus(ScoutedDirectory* directory, std::size_t index, struct stat& status, int& error,
                   std::uint64_t& deletionsSeen) {
  const ScoutedName* name = TakeName(directory, index);
  if (name != nullptr) {
    status = name->status;
    error = name->error;
    deletionsSeen = name->deletionsSeen;
  }
  PassName(directory, index);
  return name != nullptr;
}

ScoutedDirectory* ScoutedChild(ScoutedDirectory* directory, std::size_t index, Fd& fd) {
  ScoutedName* name = TakeName(directory, index);
  ScoutedDirectory* child = nullptr;
  if (name != nullptr && name->child != nullptr) {
    LookAhead& s = Scouts();
    const std::lock_guard<std::mutex> hold(HelperLock());
    child = name->child;
    name->child = nullptr;
    std::vector<ScoutedDirectory*>& siblings = directory->children;
    siblings.erase(std::find(siblings.begin(), siblings.end(), child));
    --s.directoriesAhead;
    s.namesAhead -= child->listing->Count();
    child->entered = true;
    if (child->queued == 0 && child->users == 0) {
      fd.Reset(child->fd);  // nothing of it left to do: the walk takes the descriptor over
      child->fd = -1;
      --s.descriptors;
    } else {
      fd.Reset(fcntl(child->fd, F_DUPFD_CLOEXEC, 0));
    }
    if (!fd.Valid()) {
      Leave(s, child);
      child = nullptr;
    }
    if (!s.tasks.empty()) {
      WakeHelpers(1);  // room ahead again
    }
  }
  PassName(directory, index);
  return child;
}

void LeaveScouted(ScoutedDirectory* directory) {
  LookAhead& s = Scouts();
  const std::lock_guard<std::mutex> hold(HelperLock());
  Leave(s, directory);
  if (!s.tasks.empty()) {
    WakeHelpers(1);
  }
}

void StopLookingAhead() {
  StopHelpers();  // every task taken is finished: nothing is in use
  LookAhead& s = Scouts();
  const std::lock_guard<std::mutex> hold(HelperLock());
  s.tasks.clear();
  while (!s.live.empty()) {
    ScoutedDirectory* d = s.live.back();
    d->queued = 0;
    d->children.clear();  // every one of them is live too
    d->left = false;
    Leave(s, d);  // frees it, and takes it off the live ones
  }
  s.chunks = 0;
  s.directoriesAhead = 0;
  s.namesAhead = 0;
  s.descriptors = 0;
  s.mostDescriptors = 0;
}
