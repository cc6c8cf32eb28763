#include "scanner/purge.h"

#include <cstdio>

#include "scanner/content.h"
#include "scanner/database_lock.h"
#include "scanner/deletion.h"
#include "scanner/progress.h"
#include "scanner/run_state.h"

namespace {

// A held file that may stand as the copy that is kept: none of this run's databases.
bool MayBeKept(const HeldName& held) {
  return !IsRunDatabaseFile(held.target.status) && !IsRunDatabaseFile(held.own.status);
}

// The entry, held for reading, if it may be kept; else no entry.
Entry KeptCandidate(Entry e) {
  HeldName held;
  return HoldPath(FileNameOf(e), held, HoldFor::kReading) == Held::kFile && MayBeKept(held) ? e : Entry{};
}

void Report(Entry e, Entry p, const char* tail) {
  if (!Quiet) {
    std::printf("'%s' IS a DUPE with '%s'%s\n", FileNameOf(e), FileNameOf(p), tail);
  }
  ++DupeCount;
}

}  // namespace

void PurgeRecordedDupes() {
  if (PathList.count == 0 || ContentList.count == 0) {
    std::puts("ERROR: No Files in Database");  // printed even when quiet
    return;
  }
  // The entry of a group that deletions are confirmed against: the latest one not deleted whose
  // file exists and may be kept. Only its path is kept; its file is held afresh for every
  // decision, since each deletion may change it (a link count that drops to one).
  Entry kept{};
  bool keptLooked = false;  // whether the group's first entry was tried as the kept copy
  for (EntryNode* node = ContentList.first->next; node != nullptr; node = node->next) {
    const Entry e = node->entry;
    CountEntrySeen(FileNameOf(e));
    const Entry p = node->prev->entry;
    if (Get(e, Field::CRC32) == 0 || !SameContentKey(e, p)) {
      keptLooked = false;  // E may start a group of its own
      kept = Entry{};
      continue;
    }
    if (!keptLooked) {
      keptLooked = true;
      kept = KeptCandidate(p);
    }
    HeldName duplicate;
    if (HoldPath(FileNameOf(e), duplicate, HoldFor::kReading) != Held::kFile) {
      Report(e, p, " - UNABLE TO DELETE");  // nothing there to lose: it stays recorded
      continue;
    }
    if (IsRunDatabaseFile(duplicate.own.status) || IsRunDatabaseFile(duplicate.target.status)) {
      continue;  // never deleted
    }
    HeldName keptName;
    if (kept.Bytes == nullptr || HoldPath(FileNameOf(kept), keptName, HoldFor::kReading) != Held::kFile ||
        !MayBeKept(keptName)) {
      kept = MayBeKept(duplicate) ? e : Entry{};  // neither deleted nor counted: the copy to keep now
      continue;
    }
    if (SameFile(keptName.target, duplicate.target)) {
      continue;  // the kept file itself, reached by another path: never a copy of itself
    }
    if (!SameBytes(keptName, duplicate)) {
      kept = MayBeKept(duplicate) ? e : Entry{};
      continue;
    }
    switch (DeleteDuplicate(keptName, FileNameOf(kept), duplicate, FileNameOf(e))) {
      case Deletion::kDeleted:
        Report(e, p, " - DELETED");
        Set(e, Field::NameLength, 0);
        NoteNameTakenFrom(kept, keptName, duplicate);
        break;
      case Deletion::kKept:
        break;  // no longer what was compared: kept, not counted
      case Deletion::kFailed:
        Report(e, p, " - UNABLE TO DELETE");
        kept = MayBeKept(duplicate) ? e : kept;  // still there, and equal: the latest copy kept
        break;
    }
  }
}
