#include "scanner/hash_lanes.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "scanner/arena.h"
#include "scanner/file_compare.h"
#include "scanner/helpers.h"
#include "scanner/page_cache.h"
#include "scanner/read_ahead.h"
#include "scanner/run_state.h"
#include "store/crc32.h"
#include "store/handles.h"
#include "store/md5.h"
#include "store/md5_lanes.h"
#include "store/owned.h"
#include "store/read_fully.h"

struct DirectoryHold {
  Fd directory;
  std::uint32_t holders = 0;
};

namespace {

// The window: how far the walk may run ahead of the commits. Files already hashed wait for their
// commit holding no descriptor of their own, so many of them may wait: a large file at the head
// of the queue then has plenty of small files to share the lanes with. Files holding a descriptor
// (waiting for a lane, or in one) are fewer, and every descriptor the window holds, directories
// included, stays well under the process's limit.
constexpr std::size_t kMaxQueuedFiles = 4096;
constexpr std::size_t kMaxOpenFiles = 64;
constexpr std::uint64_t kMaxWaitingBytes = std::uint64_t{512} << 20;  // queued, not yet in a lane
// Read-ahead: each file is asked for this much ahead of where its lane reads.
constexpr std::uint64_t kReadAhead = std::uint64_t{4} << 20;
// A file of one piece is asked for ahead only while reads find the page cache cold: warm, the
// hint is one more system call per file for nothing. Each first read that finds its bytes not all
// cached raises a score, each that finds them cached lowers it by one; a few stray misses in a
// warm cache (pages the system dropped) do not reach the mark, a cold cache stays far above it.
constexpr std::uint32_t kColdMiss = 32;
constexpr std::uint32_t kColdMark = 64;
constexpr std::uint32_t kColdMost = 1024;
// While the helpers run, they open queued files and read each one's first piece ahead of the
// lanes, into blocks of their own: at most this many files at a time.
constexpr std::size_t kFetchBlocks = 128;
// A helper takes up to this many queued files of one directory at a time, one after the other:
// fewer wake-ups, as a reader of whole directories has.
constexpr std::size_t kFetchBatch = 8;
// The pieces after a fetched file's first are read on by a helper too, into blocks of its lane,
// up to this many pieces ahead of the one the lane hashes.
constexpr std::size_t kPiecesAhead = 4;

struct QueuedFile {
  WalkedFile walked;
  HashedContent hashed;
  DirectoryHold* directory = nullptr;
  Fd file;                    // open while it waits for a lane or is in one
  std::uint64_t size = 0;     // bytes to hash: the walk's st_size
  std::uint64_t read = 0;     // bytes read into its lane so far
  std::uint64_t advised = 0;  // bytes asked for ahead of the reads
  bool failed = false;        // a piece could not be read in full: its content stays unknown
  bool done = false;          // hashed, or nothing to hash: ready for its commit
  // Fetched: opened, and its first piece read, by a helper.
  bool fetching = false;      // with the helpers: nothing of it may be touched here
  std::byte* first = nullptr; // the fetch block holding its first piece, until its lane is past it
  std::uint32_t firstLength = 0;
  QueuedFile* nextFetched = nullptr;  // the next file of the helper's batch
  bool readOn = false;        // fetched: the pieces after the first are read by a helper too
};

// A read-ahead hint for a helper to give, with a descriptor of its own.
struct Hint {
  int fd;
  std::uint64_t offset;
  std::uint64_t length;
};

struct Lane {
  QueuedFile* file = nullptr;  // null: free
  std::byte* data = nullptr;   // holds read bytes not yet hashed at [at, at + left)
  std::uint32_t at = 0;
  std::uint32_t left = 0;
  // A file read on by a helper, under the helpers' lock: its pieces after the first go round the
  // lane's ring of blocks, piece n into block n % kPiecesAhead.
  std::uint64_t piecesRead = 0;   // by the helper
  std::uint64_t piecesTaken = 0;  // by the lane, which hashes the last one taken
  std::uint32_t pieceLength[kPiecesAhead] = {};
  bool readingOn = false;         // a helper reads on, or is asked to
  bool readOnFailed = false;      // a piece could not be read in full
};

struct HashLanes {
  std::deque<QueuedFile> queue;     // walk order; the head commits first. Elements never move.
  std::vector<QueuedFile*> waiting;  // opened, not yet in a lane: a heap, the largest on top
  std::uint64_t waitingBytes = 0;
  std::size_t openFiles = 0;         // queued files holding a descriptor
  std::size_t liveHolds = 0;         // directory holds holding a descriptor
  std::size_t maxDescriptors = kMaxOpenFiles;
  std::size_t laneLimit = 0;         // 0: LaneCount()
  std::size_t walkAhead = 0;         // 1: each file is committed before the walk goes on
  std::size_t walkDescriptors = 0;   // held by the walk itself
  std::uint32_t coldScore = kColdMost;  // a fresh run assumes a cold cache
  Lane lanes[kMaxLanes];
  LaneState state;
  std::byte* buffers = nullptr;  // kMaxLanes pieces of kReadBufferSize bytes
  std::vector<DirectoryHold*> freeHolds;
  // Fetching, under the helpers' lock: files handed to them, and files they are done with.
  std::deque<QueuedFile*> toFetch;
  std::vector<QueuedFile*> fetched;
  std::vector<QueuedFile*> taking;  // this thread's: the fetched files being taken back
  std::atomic<bool> starving{false};  // no fetched file waits for a lane
  std::vector<Hint*> hints;           // hints to give
  std::vector<std::size_t> readOn;    // lanes whose file a helper is asked to read on
  std::byte* rings = nullptr;         // kMaxLanes times kPiecesAhead blocks of kReadBufferSize bytes
  std::atomic<std::size_t> hintsOut{0};  // hints handed over and not yet given
  // This thread's own: fetch blocks free, and files handed out and not yet taken back.
  std::byte* fetchArea = nullptr;     // kFetchBlocks blocks of kReadBufferSize bytes
  Owned<std::byte[]> fetchMemory;     // the rings and the fetch blocks, once had
  bool fetchMemoryAsked = false;
  std::vector<std::byte*> freeBlocks;
  std::size_t fetchesOut = 0;
  std::size_t unannounced = 0;  // handed to the helpers without waking one for them yet
};
HashLanes& Lanes() {
  static HashLanes lanes;
  return lanes;
}

std::size_t LanesInUse(const HashLanes& h) {
  const std::size_t limit = h.laneLimit != 0 ? h.laneLimit : LaneCount();
  return std::min(limit, kMaxLanes);
}

bool SmallerFile(const QueuedFile* a, const QueuedFile* b) { return a->size < b->size; }

// A stretch of a file to ask for ahead of its reads.
struct Stretch {
  std::uint64_t offset;
  std::uint64_t length;  // 0: none to ask for yet
};

// The stretch to ask for next, for a reader at `at`, taken (`f.advised` moves past it): once the
// reader is within half a stretch of what was asked for, and until the end of the file.
Stretch NextStretch(QueuedFile& f, std::uint64_t at) {
  if (f.advised >= f.size || f.advised > at + kReadAhead / 2) {
    return Stretch{f.advised, 0};
  }
  const Stretch next{f.advised, std::min(kReadAhead, f.size - f.advised)};
  f.advised += next.length;
  return next;
}

// Asks for the next stretch of a file ahead of its lane. While the helpers run, one of them asks,
// through a descriptor of its own: on a cold cache the hint itself takes the time to ask for every
// page of the stretch.
void Advise(HashLanes& h, QueuedFile& f) {
  const Stretch next = NextStretch(f, f.read);
  if (next.length == 0) {
    return;
  }
  Hint* hint = HelpersRunning() && h.hintsOut < kMaxLanes ? new (std::nothrow) Hint{-1, next.offset, next.length}
                                                           : nullptr;
  if (hint != nullptr) {
    hint->fd = fcntl(f.file.Get(), F_DUPFD_CLOEXEC, 0);
  }
  if (hint == nullptr || hint->fd < 0) {
    delete hint;
    ReadAhead(f.file.Get(), next.offset, next.length);  // a hint: reading works without it
  } else {
    const std::lock_guard<std::mutex> hold(HelperLock());
    h.hints.push_back(hint);
    ++h.hintsOut;
    WakeHelpers(1);
  }
}

// Reads a file's first piece, and tells whether its bytes were all in the page cache, where the
// system can say so without waiting for them.
bool ReadFirstPiece(int fd, std::byte* into, std::uint32_t length, bool& cached) {
  const std::uint32_t have = ReadCachedStart(fd, into, length);
  cached = have == length;
  return cached || ReadFully(fd, into + have, length - have);
}

void CloseQueued(HashLanes& h, QueuedFile& f) {
  if (f.file.Valid()) {
    f.file.Reset(-1);
    --h.openFiles;
  }
}

void GiveBlockBack(HashLanes& h, QueuedFile& f) {
  if (f.first != nullptr) {
    h.freeBlocks.push_back(f.first);
    f.first = nullptr;
  }
}

void Finish(HashLanes& h, std::size_t lane) {
  QueuedFile& f = *h.lanes[lane].file;
  GiveBlockBack(h, f);
  FinishLane(h.state, lane, f.hashed.sums.crc, f.hashed.sums.digest);
  f.hashed.complete = !f.failed;
  f.done = true;
  CloseQueued(h, f);
  h.lanes[lane] = Lane{};
}

enum class Piece {
  kReady,   // the lane has bytes to hash
  kFailed,  // a piece could not be read in full: the file's content stays unknown
  kNotYet,  // a helper has not read it yet
};

std::byte* RingBlock(const HashLanes& h, std::size_t lane, std::uint64_t piece) {
  return h.rings + (lane * kPiecesAhead + piece % kPiecesAhead) * kReadBufferSize;
}

std::uint64_t PiecesAfterFirst(const QueuedFile& f) {
  return (f.size - f.firstLength + kReadBufferSize - 1) / kReadBufferSize;
}

// Asks a helper to read on into the lane's ring, unless one is at it, the file is read, or the
// ring is full (lock held).
void ReadOnIfRoom(HashLanes& h, std::size_t lane) {
  Lane& l = h.lanes[lane];
  if (!l.readingOn && !l.readOnFailed && l.piecesRead < PiecesAfterFirst(*l.file) &&
      l.piecesRead + 1 < l.piecesTaken + kPiecesAhead) {
    l.readingOn = true;
    h.readOn.push_back(lane);
    WakeHelpers(1);
  }
}

// Gives free lanes the largest waiting files: a large file started early finds many others to
// share the lanes with, where started last it would be hashed alone at the end.
void FillLanes(HashLanes& h) {
  if (h.waiting.empty()) {
    return;  // nothing to hash: the kernel is not even chosen
  }
  const std::size_t inUse = LanesInUse(h);
  for (std::size_t lane = 0; lane < inUse && !h.waiting.empty(); ++lane) {
    if (h.lanes[lane].file != nullptr) {
      continue;
    }
    std::pop_heap(h.waiting.begin(), h.waiting.end(), SmallerFile);
    QueuedFile& f = *h.waiting.back();
    h.waiting.pop_back();
    h.waitingBytes -= f.size;
    h.lanes[lane].file = &f;
    StartLane(h.state, lane);
    if (f.readOn) {  // its next pieces are read while the lane hashes the first
      const std::lock_guard<std::mutex> hold(HelperLock());
      ReadOnIfRoom(h, lane);
    }
  }
}

// The lane's next piece of a file a helper reads on.
Piece TakeReadOn(HashLanes& h, std::size_t lane) {
  Lane& l = h.lanes[lane];
  QueuedFile& f = *l.file;
  GiveBlockBack(h, f);  // the lane is past the first piece
  const std::lock_guard<std::mutex> hold(HelperLock());
  if (l.piecesTaken == l.piecesRead) {
    ReadOnIfRoom(h, lane);
    return l.readOnFailed ? Piece::kFailed : Piece::kNotYet;
  }
  const std::uint64_t piece = l.piecesTaken++;
  l.data = RingBlock(h, lane, piece);
  l.left = l.pieceLength[piece % kPiecesAhead];
  f.read += l.left;
  ReadOnIfRoom(h, lane);
  return Piece::kReady;
}

// Reads a file's next piece into the lane's own buffer. The time the first one takes where it is
// not in memory tells whether the cache is cold.
Piece ReadHere(HashLanes& h, std::size_t lane) {
  Lane& l = h.lanes[lane];
  QueuedFile& f = *l.file;
  GiveBlockBack(h, f);
  l.data = h.buffers + lane * kReadBufferSize;
  l.left = static_cast<std::uint32_t>(std::min<std::uint64_t>(f.size - f.read, kReadBufferSize));
  bool cached = true;
  bool read = false;
  if (f.read == 0) {
    const std::uint64_t start = NowNanoseconds();
    read = ReadFirstPiece(f.file.Get(), l.data, l.left, cached);
    NoteOwnCall(cached ? 0 : NowNanoseconds() - start);
    h.coldScore = cached ? (h.coldScore != 0 ? h.coldScore - 1 : 0) : std::min(h.coldScore + kColdMiss, kColdMost);
  } else {
    read = ReadFully(f.file.Get(), l.data, l.left);
  }
  if (!read) {
    return Piece::kFailed;
  }
  f.read += l.left;
  if (f.read < f.size) {
    Advise(h, f);
  }
  return Piece::kReady;
}

// Gives a lane its file's next piece: the first one fetched ahead, one a helper read on, or one
// read now into the lane's buffer.
Piece NextPiece(HashLanes& h, std::size_t lane) {
  Lane& l = h.lanes[lane];
  QueuedFile& f = *l.file;
  l.at = 0;
  Piece piece = Piece::kReady;
  if (f.first != nullptr && f.read == 0) {
    l.data = f.first;
    l.left = f.firstLength;
    f.read = l.left;
    if (f.read < f.size && !f.readOn) {
      Advise(h, f);
    }
  } else {
    piece = f.readOn ? TakeReadOn(h, lane) : ReadHere(h, lane);
  }
  if (piece == Piece::kFailed) {
    StartLane(h.state, lane);
    l.left = 0;
    f.failed = true;
    f.read = f.size;
  }
  return piece;
}

// Finishes the files whose every byte is hashed, or whose reading failed. True when there was one.
bool FinishDone(HashLanes& h) {
  bool finished = false;
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
    const Lane& l = h.lanes[lane];
    if (l.file != nullptr && l.left == 0 && l.file->read == l.file->size) {
      Finish(h, lane);
      finished = true;
    }
  }
  return finished;
}

// One round: every busy lane whose buffer is used up takes its file's next piece, and a piece of
// every lane that has one is folded in. A piece that cannot be read in full leaves its file's
// content unknown: the file is done, with no checksums. False when no lane had bytes to hash (its
// helpers have not read them yet).
//
// While files wait for a lane, no lane takes more in one round than the middle one of the busy
// lanes has: the longer pieces keep their rest for the next round, when the lanes that finished a
// file have a new one. So the vector rounds stay full, where a lane that went on alone would go
// through the single-stream code.
bool HashOneRound(HashLanes& h) {
  std::uint32_t lengths[kMaxLanes];
  std::size_t busy = 0;
  std::size_t readingOn = 0;  // lanes whose helper has not read their next piece yet
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
    Lane& l = h.lanes[lane];
    QueuedFile* f = l.file;
    if (f == nullptr) {
      continue;
    }
    if (l.left == 0 && f->read < f->size) {
      const Piece piece = NextPiece(h, lane);
      readingOn += piece == Piece::kNotYet ? 1 : 0;
      if (piece != Piece::kReady) {
        continue;
      }
    }
    lengths[busy++] = l.left;
  }
  // Few lanes with bytes while others wait for their helper: the round waits for those too, rather
  // than hash the few through the single-stream code.
  if (busy == 0 || (readingOn != 0 && 2 * busy < LanesInUse(h))) {
    return FinishDone(h);
  }
  std::uint32_t cap = UINT32_MAX;
  const std::size_t middle = LanesInUse(h) / 2;
  if (!h.waiting.empty() && middle >= 2 && busy > middle) {
    std::nth_element(lengths, lengths + middle, lengths + busy, std::greater<>());
    cap = std::max<std::uint32_t>(lengths[middle] & ~std::uint32_t{63}, 64);
  }
  LanePiece pieces[kMaxLanes] = {};
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
    Lane& l = h.lanes[lane];
    if (l.file != nullptr && l.left != 0) {
      const std::uint32_t length = std::min(l.left, cap);
      pieces[lane] = LanePiece{l.data + l.at, length};
      l.at += length;
      l.left -= length;
    }
  }
  UpdateLanes(h.state, pieces);
  (void)FinishDone(h);
  return true;
}

// Whether the lanes may hash a round, now that helpers read on (lock held): every lane has bytes or
// can take them, or half the lanes can; or a free lane has a fetched file to take.
bool LanesMayGoOn(const HashLanes& h) {
  std::size_t ready = 0;
  std::size_t waiting = 0;
  bool freeLane = false;
  for (std::size_t lane = 0; lane < LanesInUse(h); ++lane) {
    const Lane& l = h.lanes[lane];
    if (l.file == nullptr) {
      freeLane = true;
    } else if (l.left != 0 || !l.file->readOn || l.file->read == l.file->size || l.piecesRead > l.piecesTaken ||
               l.readOnFailed) {
      ++ready;
    } else {
      ++waiting;
    }
  }
  return waiting == 0 || 2 * ready >= LanesInUse(h) || (freeLane && !h.fetched.empty());
}

const char* BareNameOf(Entry entry) { return std::strrchr(FileNameOf(entry), '/') + 1; }

// Commits the files at the head of the queue that are ready, in walk order.
void CommitHead(HashLanes& h) {
  while (!h.queue.empty() && h.queue.front().done) {
    QueuedFile& f = h.queue.front();
    CommitFile(f.walked, f.hashed, DescriptorOf(f.directory), BareNameOf(f.walked.entry));
    ReleaseDirectory(f.directory);
    h.queue.pop_front();
  }
}

// The checksums of empty content, without a lane.
ContentChecksums EmptyContent() {
  ContentChecksums sums;
  MD5_CTX md5;
  MD5Init(md5);
  MD5Final(sums.digest, md5);
  sums.crc = kCrc32Start ^ kCrc32Final;
  return sums;
}

void WaitForLane(HashLanes& h, QueuedFile& f) {
  f.size = f.hashed.size;
  h.waitingBytes += f.size;
  h.waiting.push_back(&f);
  std::push_heap(h.waiting.begin(), h.waiting.end(), SmallerFile);
}

// Opens a file and reads its first piece into the file's fetch block; the file stays open only when
// there is more to read. In a helper, the lock let go.
void FetchOne(QueuedFile& f) {
  Fd file = OpenRegular(DescriptorOf(f.directory), BareNameOf(f.walked.entry), f.walked.seen, f.hashed.file);
  if (file.Valid()) {
    const auto size = static_cast<std::uint64_t>(f.walked.seen.st_size);
    f.hashed.opened = true;
    f.hashed.size = size;
    f.firstLength = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kReadBufferSize));
    if (size > f.firstLength) {
      f.advised = std::min(size, kReadAhead);
      ReadAhead(file.Get(), 0, f.advised);  // a hint: reading works without it
    }
    f.failed = f.firstLength != 0 && !ReadFully(file.Get(), f.first, f.firstLength);
    if (size > f.firstLength && !f.failed) {
      f.file = std::move(file);
    }
  }
}

void RunFetch(const HelperTask& task, std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  for (auto* f = static_cast<QueuedFile*>(task.item); f != nullptr; f = f->nextFetched) {
    FetchOne(*f);
  }
  lock.lock();
  for (auto* f = static_cast<QueuedFile*>(task.item); f != nullptr; f = f->nextFetched) {
    Lanes().fetched.push_back(f);
  }
}

// The helpers' sources of fetching (lock held): at once when no fetched file waits for a lane,
// else after the walk's look-ahead.
bool TakeFetch(HelperTask& task) {
  HashLanes& h = Lanes();
  if (h.toFetch.empty()) {
    return false;
  }
  task.run = RunFetch;
  task.item = h.toFetch.front();
  QueuedFile* last = h.toFetch.front();
  h.toFetch.pop_front();
  for (std::size_t n = 1; n < kFetchBatch && !h.toFetch.empty() && h.toFetch.front()->directory == last->directory;
       ++n) {
    last->nextFetched = h.toFetch.front();
    last = last->nextFetched;
    h.toFetch.pop_front();
  }
  last->nextFetched = nullptr;
  return true;
}
// A helper reads on a lane's file into its ring of blocks, piece after piece, until the ring is full
// or the file is read, asking for the stretch ahead as it goes.
void RunReadOn(const HelperTask& task, std::unique_lock<std::mutex>& lock) {
  HashLanes& h = Lanes();
  Lane& l = h.lanes[task.index];
  QueuedFile& f = *l.file;  // stays in its lane until every piece is read and hashed
  const std::uint64_t pieces = PiecesAfterFirst(f);
  while (!l.readOnFailed && l.piecesRead < pieces && l.piecesRead + 1 < l.piecesTaken + kPiecesAhead) {
    const std::uint64_t piece = l.piecesRead;
    const std::uint64_t offset = f.firstLength + piece * kReadBufferSize;
    const auto length = static_cast<std::uint32_t>(std::min<std::uint64_t>(f.size - offset, kReadBufferSize));
    std::byte* into = RingBlock(h, task.index, piece);
    lock.unlock();
    if (const Stretch next = NextStretch(f, offset); next.length != 0) {  // the reader's own while it reads on
      ReadAhead(f.file.Get(), next.offset, next.length);  // a hint: reading works without it
    }
    const bool read = ReadFullyAt(f.file.Get(), into, length, offset);
    lock.lock();
    if (read) {
      l.pieceLength[piece % kPiecesAhead] = length;
      ++l.piecesRead;
    } else {
      l.readOnFailed = true;
    }
  }
  l.readingOn = false;
}

void RunHint(const HelperTask& task, std::unique_lock<std::mutex>& lock) {
  auto* hint = static_cast<Hint*>(task.item);
  lock.unlock();
  ReadAhead(hint->fd, hint->offset, hint->length);  // a hint: reading works without it
  (void)close(hint->fd);                              // only read through
  delete hint;
  lock.lock();
  --Lanes().hintsOut;
}

// The helpers' first source (lock held): the lanes' files to read on, hints, and queued files when
// no fetched one waits for a lane.
bool TakeUrgentWork(HelperTask& task) {
  HashLanes& h = Lanes();
  if (!h.readOn.empty()) {
    task.run = RunReadOn;
    task.index = h.readOn.back();
    h.readOn.pop_back();
    return true;
  }
  if (!h.hints.empty()) {
    task.run = RunHint;
    task.item = h.hints.back();
    h.hints.pop_back();
    return true;
  }
  return h.starving.load(std::memory_order_relaxed) && TakeFetch(task);
}

// Hands a queued file to the helpers, with a fetch block for its first piece. False when no
// block is free.
bool Fetch(HashLanes& h, QueuedFile& f) {
  // The blocks are a help, never a need: without the memory for them, queued files are opened and
  // read here, as while no helper runs, and the run is not short of memory for that.
  if (!h.fetchMemoryAsked) {
    h.fetchMemoryAsked = true;
    h.fetchMemory = ZeroedBytes((kMaxLanes * kPiecesAhead + kFetchBlocks) * kReadBufferSize);
    if (h.fetchMemory != nullptr) {
      h.rings = h.fetchMemory.get();
      h.fetchArea = h.rings + kMaxLanes * kPiecesAhead * kReadBufferSize;
      for (std::size_t i = 0; i < kFetchBlocks; ++i) {
        h.freeBlocks.push_back(h.fetchArea + i * kReadBufferSize);
      }
    }
  }
  if (h.freeBlocks.empty()) {
    return false;
  }
  f.first = h.freeBlocks.back();
  h.freeBlocks.pop_back();
  f.fetching = true;
  ++h.openFiles;  // it holds one once opened
  ++h.fetchesOut;
  const std::lock_guard<std::mutex> hold(HelperLock());
  // A helper is woken for a batch at a time: for a whole one, or for the last one of a directory.
  if (!h.toFetch.empty() && h.toFetch.back()->directory != f.directory && h.unannounced != 0) {
    WakeHelpers(1);
    h.unannounced = 0;
  }
  h.toFetch.push_back(&f);
  if (++h.unannounced == kFetchBatch) {
    WakeHelpers(1);
    h.unannounced = 0;
  }
  return true;
}

// Wakes a helper for files handed over and not yet announced: the lanes are about to wait or hash.
void AnnounceFetches(HashLanes& h) {
  if (h.unannounced != 0) {
    const std::lock_guard<std::mutex> hold(HelperLock());
    WakeHelpers(1);
    h.unannounced = 0;
  }
}

// Takes back what the helpers fetched: a file opened and its first piece read waits for a lane;
// one that could not be opened, an empty one and one whose first piece failed are done.
void TakeFetched(HashLanes& h) {
  if (h.fetchesOut == 0) {
    return;
  }
  {
    const std::lock_guard<std::mutex> hold(HelperLock());
    h.taking.swap(h.fetched);
  }
  for (QueuedFile* f : h.taking) {
    --h.fetchesOut;
    f->fetching = false;
    if (!f->file.Valid()) {
      --h.openFiles;  // never opened, or read whole and closed by the helper
    }
    if (f->hashed.opened && f->hashed.size != 0 && !f->failed) {
      f->readOn = f->file.Valid() && h.rings != nullptr;
      WaitForLane(h, *f);
      continue;
    }
    if (f->hashed.opened && f->hashed.size == 0) {
      f->hashed.sums = EmptyContent();
      f->hashed.complete = true;
    }
    GiveBlockBack(h, *f);
    f->done = true;
  }
  h.taking.clear();
}

// One step forward: fetched files taken back, free lanes filled, the hashed head committed, and
// one round hashed; with nothing to hash, a wait for the helpers' next fetch. Every step with a
// non-empty queue commits a file or brings one nearer to its commit.
void Step(HashLanes& h) {
  AnnounceFetches(h);
  TakeFetched(h);
  FillLanes(h);
  h.starving.store(h.waiting.empty(), std::memory_order_relaxed);
  CommitHead(h);
  std::size_t busy = 0;
  for (const Lane& l : h.lanes) {
    busy += l.file != nullptr ? 1 : 0;
  }
  // Few lanes busy and more files on their way: the lanes wait for them, rather than hash the few
  // alone at a fraction of the rate of a full round.
  if (h.fetchesOut != 0 && h.waiting.empty() && 2 * busy < LanesInUse(h)) {
    const std::size_t wanted = std::min(h.fetchesOut, LanesInUse(h) / 2 - busy);
    std::unique_lock<std::mutex> lock(HelperLock());
    WaitForHelpers(lock, [&h, wanted] { return h.fetched.size() >= wanted; });
    return;
  }
  if (busy != 0 && !HashOneRound(h)) {
    std::unique_lock<std::mutex> lock(HelperLock());  // the lanes wait for their helpers' pieces
    WaitForHelpers(lock, [&h] { return LanesMayGoOn(h); });
  }
}

// Files being fetched hold a descriptor only while a helper is at them, and count against the
// process's limit, not against the files waiting open for a lane.
bool WindowFull(const HashLanes& h) {
  return h.queue.size() >= kMaxQueuedFiles || h.openFiles - h.fetchesOut >= kMaxOpenFiles ||
         h.openFiles + h.liveHolds + h.walkDescriptors >= h.maxDescriptors || h.waitingBytes > kMaxWaitingBytes ||
         (h.fetchArea != nullptr && h.freeBlocks.empty());
}

// Opens a queued file and puts it among those waiting for a lane; an empty one gets its checksums
// at once.
void Open(HashLanes& h, QueuedFile& f) {
  f.file = OpenRegular(DescriptorOf(f.directory), BareNameOf(f.walked.entry), f.walked.seen, f.hashed.file);
  if (!f.file.Valid()) {
    return;  // no checksums: the commit passes it over
  }
  const auto size = static_cast<std::uint64_t>(f.walked.seen.st_size);
  f.hashed.opened = true;
  f.hashed.size = size;
  ++h.openFiles;
  if (size == 0) {
    f.hashed.sums = EmptyContent();
    f.hashed.complete = true;
    f.done = true;
    CloseQueued(h, f);
    return;
  }
  WaitForLane(h, f);
  if (size > kReadBufferSize || h.coldScore >= kColdMark) {
    Advise(h, f);
  }
}

}  // namespace

DirectoryHold* HoldDirectory(int directory) {
  HashLanes& h = Lanes();
  DirectoryHold* hold = nullptr;
  if (!h.freeHolds.empty()) {
    hold = h.freeHolds.back();
    h.freeHolds.pop_back();
  } else {
    hold = static_cast<DirectoryHold*>(RunAllocate(sizeof(DirectoryHold)));
    if (hold == nullptr) {
      (void)close(directory);
      return nullptr;
    }
    new (hold) DirectoryHold{};
  }
  hold->directory.Reset(directory);
  hold->holders = 1;
  ++h.liveHolds;
  return hold;
}

int DescriptorOf(const DirectoryHold* hold) { return hold->directory.Get(); }

void ReleaseDirectory(DirectoryHold* hold) {
  if (--hold->holders == 0) {
    hold->directory.Reset(-1);
    HashLanes& h = Lanes();
    --h.liveHolds;
    h.freeHolds.push_back(hold);
  }
}

bool StartHashLanes() {
  HashLanes& h = Lanes();
  if (h.buffers == nullptr) {
    h.buffers = static_cast<std::byte*>(RunAllocate(kMaxLanes * kReadBufferSize));
  }
  // Queued files and their directories hold descriptors: stay well under the limit.
  SetHelperWork(0, TakeUrgentWork);
  SetHelperWork(2, TakeFetch);
  h.maxDescriptors = kMaxQueuedFiles;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    const rlim_t spare = limit.rlim_cur > 256 ? (limit.rlim_cur - 256) / 4 : 2;
    h.maxDescriptors = std::clamp<std::size_t>(static_cast<std::size_t>(spare), 2, kMaxQueuedFiles);
  }
  return h.buffers != nullptr;
}

void QueueFile(const WalkedFile& walked, DirectoryHold* directory) {
  HashLanes& h = Lanes();
  while (!h.queue.empty() && WindowFull(h)) {
    Step(h);
  }
  ++directory->holders;
  QueuedFile& f = h.queue.emplace_back();
  f.walked = walked;
  f.directory = directory;
  if (walked.outcome != Reconciled::kUnchanged && !(HelpersRunning() && Fetch(h, f))) {
    Open(h, f);
  }
  f.done = f.done || (!f.fetching && !f.file.Valid());
  if (h.walkAhead == 1) {
    FinishHashLanes();
  }
}

void FinishHashLanes() {
  HashLanes& h = Lanes();
  while (!h.queue.empty()) {
    Step(h);
  }
  if (h.hintsOut != 0) {  // each holds a descriptor: all given before the helpers stop
    std::unique_lock<std::mutex> lock(HelperLock());
    WaitForHelpers(lock, [&h] { return h.hintsOut == 0; });
  }
}

void SetWalkDescriptors(std::size_t descriptors) { Lanes().walkDescriptors = descriptors; }

HashedContent HashNow(int directory, const char* bareName, const struct stat& seen) {
  HashedContent hashed;
  const Fd file = OpenRegular(directory, bareName, seen, hashed.file);
  if (!file.Valid()) {
    return hashed;
  }
  hashed.opened = true;
  hashed.size = static_cast<std::uint64_t>(seen.st_size);
  static std::byte buffer[kReadBufferSize];
  std::uint32_t running = kCrc32Start;
  MD5_CTX md5;
  MD5Init(md5);
  for (std::uint64_t left = hashed.size; left != 0;) {
    const auto piece = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, kReadBufferSize));
    if (!ReadFully(file.Get(), buffer, piece)) {
      return hashed;  // content unknown
    }
    Crc32AndMD5Update(running, md5, buffer, piece);
    left -= piece;
  }
  hashed.sums.crc = running ^ kCrc32Final;
  MD5Final(hashed.sums.digest, md5);
  hashed.complete = true;
  return hashed;
}

void LimitHashLanes(std::size_t lanes) { Lanes().laneLimit = lanes; }

void LimitWalkAhead(std::size_t files) {
  Lanes().walkAhead = files;
  AllowHelpers(files != 1);  // one file at a time looks at nothing ahead, in no thread
}
