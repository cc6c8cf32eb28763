#pragma once

// Reads that take exactly the bytes asked for, however the system splits them.

#include <cstddef>
#include <cstdint>

// Reads exactly `length` bytes unless the file ends or fails first.
bool ReadFully(int fd, std::byte* into, std::size_t length);
// The same from `offset` on, leaving the file offset alone.
bool ReadFullyAt(int fd, std::byte* into, std::size_t length, std::uint64_t offset);
