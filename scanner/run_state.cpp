/*
 * Defines the run-wide lists, indexes, flags and counters with empty starting values;
 * CreateRunState resets them along with the sweep's met marks and the run's database-file record.
 */
#include "scanner/run_state.h"

#include "scanner/content_nodes.h"
#include "scanner/database_lock.h"
#include "scanner/sweep.h"

EntryList PathList{};
BucketIndex PathIndex{};
EntryList ContentList{};
BucketIndex ContentIndex{};

bool Quiet = false;
bool DeleteNewDupes = false;

std::uint64_t TotalBytes = 0;
std::uint64_t DupeCount = 0;

void CreateRunState() {
  ClearContentNodes();
  ClearMet();
  ForgetDatabaseFiles();
  ClearIndex(PathIndex);
  ClearIndex(ContentIndex);
  ClearList(PathList);
  ClearList(ContentList);
}
