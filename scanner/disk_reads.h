#pragma once

// Whether the process has read from a disk: a call that took long may have waited for the disk,
// or only for a processor (the thread was preempted on a busy machine). The process's count of
// blocks read tells the two apart where the system keeps one.

#include <cstdint>

// A count that grows whenever the process reads blocks from a disk: Linux's and FreeBSD's
// ru_inblock. Where the system keeps no such count (the plain POSIX branch), it grows at every
// call: every slow call counts as a wait for the disk.
std::uint64_t DiskReadsSoFar();
