#pragma once

// Whether a file's first bytes are already in memory, in the system's page cache, asked in a way
// that never waits for the disk. The lanes tell a cold cache from a warm one by it: only a cold
// one is worth a read-ahead hint for every small file.

#include <cstddef>
#include <cstdint>

// Reads the first bytes of a file just opened (its offset at 0) into `into`, at most `length`
// of them and only as far as they are in memory, and leaves the offset after what it read.
// Returns how many it read: `length` when all were cached; 0 when none were, on any failure, and
// always where the system cannot tell (the plain POSIX branch). The caller takes what it did not
// get for bytes not cached and reads them the ordinary way, so "cannot tell" costs at most a
// read-ahead hint that a warm cache did not need, never a byte.
std::uint32_t ReadCachedStart(int fd, std::byte* into, std::uint32_t length);
