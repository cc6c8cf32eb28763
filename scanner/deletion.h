#pragma once

// The one way a duplicate is deleted, for new duplicates of a scan and for recorded ones of a
// purge: withdraw, verify, remove. The duplicate's name is first taken out of the way (renamed in
// its held directory to a new name, "<name>.krelby-duplicate-" and six letters or digits, that
// never replaces an existing one); then the kept copy must still be what was compared and the
// withdrawn name still the duplicate that was compared; only then is the withdrawn name removed,
// otherwise the duplicate gets its name back. Two runs, whatever their databases, never delete both
// of two copies: each holds an exclusive lock (flock) on both files for the whole deletion, so
// neither can use the other's withdrawn duplicate as its kept copy meanwhile, and each withdraws
// its own duplicate before it looks at the other's copy again. A run
// killed between withdrawing and removing leaves the duplicate under the withdrawn name: a copy of
// the kept file, nothing lost.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>

#include "scanner/file_compare.h"

enum class Deletion {
  kDeleted,
  kKept,    // the kept copy or the duplicate is no longer what was compared: nothing is removed
  kFailed,  // the system refused (no permission, read-only): the duplicate stays
};

// Deletes `duplicate` (recorded at `duplicatePath`) as a copy of `kept` (recorded at `keptPath`).
// Both were held for reading and found to hold the same bytes (SameBytes) just before: the
// statuses held then are what must still stand. `duplicatePath` must still lead to the held
// directory and name; `keptPath` must still lead to the held file, which must still have a link
// and the size and times (to the nanosecond) it had. A file that had changed moments before it was
// held is compared byte for byte again once the duplicate is withdrawn, since a second change
// within the same tick of the file clock would leave its times as they were.
Deletion DeleteDuplicate(const HeldName& kept, const char* keptPath, const HeldName& duplicate,
                         const char* duplicatePath);

// Whether a deletion of this run took a name of this inode away, or withdrew one and gave it back:
// its status-change time moved, and its other names show that, though their content is as it was.
bool RunMovedChangeTime(const struct stat& status);

// Goes up by one when a deletion starts and again when it ends, whatever its outcome: whoever
// looked at the tree while it stood still looks again at what may have changed meanwhile.
extern std::atomic<std::uint64_t> DeletionCount;

// Run, when set, right before a duplicate is withdrawn, right before the two files are verified,
// and right before the withdrawn name is removed; tests use them to change the tree right there.
extern void (*BeforeWithdrawal)();
extern void (*BeforeVerification)();
extern void (*BeforeRemoval)();
