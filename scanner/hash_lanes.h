#pragma once

// The middle stage of a scan. The walk queues each file it meets that the commit must see (new
// and modified files, opened at once with a read-ahead hint; with deletions on, unchanged ones
// too); the lanes hash queued files side by side, each in its own lane of the checksum kernel,
// taking the next queued file as they come free; and every file is committed to the content step
// strictly in the order the walk queued them. The walk only looks; every change is made at the
// commit, so what a run prints, counts, links, deletes and saves is exactly what one file at a
// time would give. The walk runs ahead of the commits by a bounded window of files, bytes and
// descriptors.
//
// While the helpers run (a cold cache), a queued file is opened and its first piece read by a
// helper instead, a few files of a directory at a time, many files in flight; the lanes take the
// bytes from there. The commit uses what was read only if it is of the file that stands at the
// commit.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "scanner/content.h"
#include "store/entry.h"

// A directory the walk has open, shared by the queued files that live in it: the walk holds it
// while it reads the directory, each queued file until its commit. A commit reaches its file
// (to compare it before a deletion, to delete it) through this descriptor and the file's own name,
// wherever the walk stands by then.
struct DirectoryHold;

// Takes over `directory` (an open descriptor); the walk's own hold.
DirectoryHold* HoldDirectory(int directory);
int DescriptorOf(const DirectoryHold* hold);
// Gives one hold back; the descriptor is closed with the last.
void ReleaseDirectory(DirectoryHold* hold);

// Allocates the lanes' buffers; false when there is no memory for them.
bool StartHashLanes();

// Queues a file of `directory` as the walk saw it; its name there is the last component of its
// entry's path. New and modified files are opened now (or by a helper) and hashed over the walk's
// st_size. May hash and commit earlier files first, to keep the window bounded.
void QueueFile(const WalkedFile& walked, DirectoryHold* directory);

// Hashes and commits everything still queued.
void FinishHashLanes();

// Descriptors the walk holds itself, which the window leaves room for.
void SetWalkDescriptors(std::size_t descriptors);

// Hashes a file now, in this thread, through the single-stream code: for a commit that finds the
// file changed since it was queued. `seen` is its status just taken.
HashedContent HashNow(int directory, const char* bareName, const struct stat& seen);

// For tests: at most `lanes` files hashed side by side (0: as many as the machine does best).
void LimitHashLanes(std::size_t lanes);

// For tests: with 1, each file queued is hashed and committed before the walk looks at the next,
// which is the order of one file at a time (0: the normal window).
void LimitWalkAhead(std::size_t files);
