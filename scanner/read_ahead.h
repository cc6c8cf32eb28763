#pragma once

// Hints that a file's bytes will be read soon, so that the system reads them into memory while
// the program is busy with others.

#include <cstdint>

// Asks the system to start reading `length` bytes of the open file `fd` from `offset`. Only a
// hint, and cheap (one system call where the system takes it, none in the plain POSIX branch,
// which has no such call): reading works the same without it.
void ReadAhead(int fd, std::uint64_t offset, std::uint64_t length);
