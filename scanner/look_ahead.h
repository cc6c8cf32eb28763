#pragma once

// The walk's look-ahead on a cold cache: helper threads list the directories the walk will enter
// and take the status of the names it will look at, in walk order, a bounded stretch ahead of it,
// with many requests in flight. The walk takes what they took in place of its own calls, or makes
// the call itself where they have not got that far; either way it decides alone, in its order.
//
// What the helpers take stands for what the walk would have seen, the run's own deletions apart:
// each status carries DeletionCount as it was before the call, so that a commit looks again when
// the run deleted a file since (just as for the walk's own calls); a listing during which a
// deletion ran is not used; and a name a helper found missing (it may have been missing only
// while a deletion had it out of the way) is looked at again by the walk itself, since no commit
// would. A listing never lacks a name because of a deletion, then, and a name a later deletion
// took away is looked at again by the commit.
//
// The look-ahead starts with the helpers, from the directories on the walk's branch, and ends with
// the walk. Everything it holds is bounded: statuses and listings ahead, and descriptors (one per
// directory listed ahead, counted against the process's limit).

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "scanner/listing.h"
#include "store/handles.h"

// A directory as the look-ahead knows it: its listing, the statuses of its names taken so far,
// and the subdirectories listed ahead.
struct ScoutedDirectory;

// Readies the look-ahead for a walk: it starts when the helpers do.
void PrepareLookAhead();

// Whether the look-ahead runs (the helpers do, and descriptors are to spare); the walk hands its
// directories over only then.
bool LookingAhead();

// Hands over a directory the walk stands in: open at `fd` (duplicated here: the walk keeps its own),
// with `status` and `listing` (taken over), at `key` in walk order (the index of each directory on
// the way down, in its parent's listing). Its names from `from` on are looked at ahead. Null when
// it is not taken (no descriptor or memory to spare): the listing stays with the walk.
ScoutedDirectory* ScoutDirectory(int fd, const struct stat& status, std::unique_ptr<Listing>& listing,
                                 std::vector<std::uint32_t> key, std::size_t from);

const Listing& ListingOf(const ScoutedDirectory* directory);
const struct stat& StatusOf(const ScoutedDirectory* directory);

// What the look-ahead took of the name at `index`, the name the walk is at; names are asked for in
// order. True with the status (links followed), the call's error (0, or errno of the failed call)
// and DeletionCount before the call; false when the walk is to look itself.
bool ScoutedStatus(ScoutedDirectory* directory, std::size_t index, struct stat& status, int& error,
                   std::uint64_t& deletionsSeen);

// The subdirectory at `index` (the name the walk is at), listed ahead: the walk's own descriptor
// of it in `fd`. Null when the walk is to open and list it itself.
ScoutedDirectory* ScoutedChild(ScoutedDirectory* directory, std::size_t index, Fd& fd);

// The walk is done with the directory (it left it, or passes the rest over).
void LeaveScouted(ScoutedDirectory* directory);

// Ends the look-ahead with the walk: the helpers are stopped and everything given back.
void StopLookingAhead();
