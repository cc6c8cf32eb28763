#pragma once

// Known entries the walk did not meet. A scan meets every file under its directory; a known entry
// there that it did not meet, and whose path provably leads nowhere any more, is of a file that is
// gone, and is dropped after the walk.

#include "scanner/entry_list.h"

// Notes that the walk met the file of a known entry in this run.
void MarkMet(const EntryNode* pathNode);

// After the walk of `scanRoot` (an absolute physical path): every loaded entry under it that the
// walk did not meet and whose path no longer exists (no such file, or not a directory on the way)
// is reported gone, even when quiet, and marked removed, in PathList order. Entries outside it
// are never looked at, and an unchanged rerun, which meets every file, looks at none.
void SweepUnmet(const char* scanRoot);

// Forgets every mark: for a run state created afresh.
void ClearMet();
