#pragma once

// Running short of memory in the middle of a run. A small reserve is taken at the start; the first
// allocation that fails anywhere (an entry, a node, a container of the standard library) gives it
// back and marks the run short of memory. The walk then stops at the next file, everything already
// queued is committed, the database is saved so that every deletion made is recorded, and the run
// ends with "ERROR: Unable to allocate memory" and exit status 1. Nothing is skipped silently.

#include <atomic>

// Set at the first allocation that failed.
extern std::atomic<bool> OutOfMemory;

// What a run short of memory says, a line of its own, wherever it stops.
void SayOutOfMemory();

// Takes the reserve; false when even that cannot be had.
bool ReserveMemory();

// Marks the run short of memory and gives the reserve back, so that what follows can finish.
void NoteOutOfMemory();
