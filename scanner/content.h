#pragma once

// The content step: where each regular file the walk met is committed, in walk order. Every change
// a scan makes to the database (entries joining PathList or ContentList, refreshed entries, gone
// marks) and to the tree (deletions) happens here, so each commit sees the database and the tree
// exactly as handling one file at a time would, however far the walk has looked ahead.

#include <sys/stat.h>

#include <cstdint>

#include "scanner/entry_list.h"
#include "store/entry.h"

enum class Reconciled {
  kNew,        // a path the database does not know: hashed, then looked up for a duplicate
  kModified,   // a known path whose status changed: rehashed, no duplicate search
  kUnchanged,  // a known path whose status did not change: never read
};

// What the walk saw of one regular file and what it decided from that.
struct WalkedFile {
  Reconciled outcome = Reconciled::kNew;
  Entry entry;                      // kNew: built, linked nowhere yet; else the known entry
  EntryNode* pathNode = nullptr;    // kNew: the node to link it into PathList; else the known one
  struct stat seen {};              // the file's status when the walk looked (links followed)
  std::uint16_t nameLength = 0;     // of the path the walk built
  std::uint64_t deletionsSeen = 0;  // DeletionCount before the walk looked
};

struct ContentChecksums {
  std::uint32_t crc = 0;  // 0 for empty content
  std::uint8_t digest[16] = {};
};

// A file's content as hashed ahead of its commit.
struct HashedContent {
  bool opened = false;    // the file could be opened: `size` bytes were to be read
  bool complete = false;  // all of them were read: `sums` are the content's checksums
  ContentChecksums sums;
  struct stat file {};    // the opened file's own status: which content `sums` are of
  std::uint64_t size = 0;
};

// Commits one file, reached as `bareName` in `directory`. When the run deleted a file since the
// walk looked, the name is looked at again first and handled as it stands now: no regular file
// any more, it is passed over (no entry; a known entry stays as it is).
void CommitFile(const WalkedFile& walked, HashedContent& hashed, int directory, const char* bareName);

// A new entry, now hashed, looked up among the known files of its content: a duplicate of one
// that still stands is reported and counted and, with DeleteNewDupes, deleted; otherwise, or when
// its deletion fails, it joins ContentList after the equal keys. It joins PathList (by `pathNode`)
// unless it was deleted.
void MatchContent(Entry entry, EntryNode* pathNode, int directory, const char* bareName, const struct stat& status);

// After a deletion that took a second name of the kept copy's own file away (two hard links): the
// kept entry records the status-change time that the deletion moved, when it recorded the time
// the file had when it was compared. Its content is as it was, byte for byte.
struct HeldName;
void NoteNameTakenFrom(Entry kept, const HeldName& keptName, const HeldName& duplicate);
