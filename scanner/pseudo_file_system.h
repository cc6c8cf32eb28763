#pragma once

// Kernel pseudo file systems: file systems whose files are views of the kernel, its devices and
// its processes (/proc, /sys, /dev, ...), nobody's data. A walk finds nothing to keep in them and
// much to regret: some files block or act when read, sizes lie (/proc/kcore), and two files with
// equal bytes there are no copies of each other.

#include <sys/stat.h>

#include "store/platform.h"

#if defined(KRELBY_PLATFORM_LINUX)
#include <string_view>
#include <vector>
#endif

// Whether the open directory `directory`, whose status is `directoryStatus`, lies on a kernel
// pseudo file system. Linux: proc, sysfs, devtmpfs, debugfs, tracefs, securityfs, cgroup and
// cgroup2, bpf, and the like (configfs, efivarfs, binfmt_misc, fusectl, pstore, selinuxfs,
// smackfs, mqueue); FreeBSD: procfs, devfs, fdescfs, linprocfs, linsysfs; plain POSIX: never.
// Made to be asked for every directory of a walk: the answer for the last device looked at is
// kept, so only a directory on another device (st_dev) than the last costs a system call. When
// the system cannot tell, the answer is false: the directory is walked like any other.
bool IsPseudoFileSystem(int directory, const struct stat& directoryStatus);

#if defined(KRELBY_PLATFORM_LINUX)
// The devices of the devtmpfs mounts that a text in the form of /proc/self/mountinfo lists
// (devtmpfs tells itself from tmpfs nowhere else); for tests.
std::vector<dev_t> DevtmpfsDevicesIn(std::string_view mountinfo);
#endif
