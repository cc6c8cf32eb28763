#pragma once

#include <cstddef>
#include <span>

#include "scanner/entry_list.h"

// What loading the database file found.
enum class LoadResult {
  kLoaded,      // both lists and indexes hold the database's entries
  kNone,        // no database yet (no such file, or an empty one): the run starts empty
  kInvalid,     // no regular file, or no database, or a damaged one
  kUnreadable,  // a regular file that cannot be read (permission, input error, no memory for it):
                // it may well be a sound database
};

// Fills both lists and indexes from the database file. The image stays in memory for the rest
// of the process and its records are used in place. A content order that is not ascending is
// taken back sorted, equal keys in their stored order. Unless the result is kLoaded the lists
// stay empty. The file read is remembered as one of the run's databases (IsRunDatabaseFile).
LoadResult LoadDatabase(const char* loadName);

// Looks at the file a save to `saveName` would replace, before the run changes anything: kNone
// when there is none (or it is empty), or it is the database this run loaded; kLoaded when it is
// a sound database (read and checked like a load, then let go); kInvalid or kUnreadable as for a
// load. A file there is remembered as one of the run's databases.
LoadResult CheckSaveTarget(const char* saveName);

// The same for an image already in memory (`size` bytes, owned by the caller and kept alive as
// long as the lists are used). False, with the lists left empty, when the image is damaged.
bool LoadDatabaseImage(std::byte* image, std::size_t size);

// The PathList nodes of the loaded entries, one per record in PathTable order; empty without a load.
std::span<const EntryNode> LoadedPathNodes();

// Drops removed entries and writes both lists to the database file, atomically: a temporary file
// beside it is written, flushed and renamed over it. Does nothing when PathList is empty. False
// when the file could not be written; the old file is then left as it was.
bool SaveDatabase(const char* saveName);
