#pragma once

// Which system the system-specific seams are built for. Everything the programs ask of the
// system beyond POSIX sits in one small file per concern (large_bytes: huge pages for large
// blocks; page_cache: whether a file's bytes are in memory; read_ahead: hints to read ahead;
// pseudo_file_system: kernel file systems that hold no files of their own; disk_reads: whether the
// process read from a disk), each with a branch
// for Linux, one for FreeBSD where FreeBSD has a call of its own, and a plain POSIX branch for
// any other system. This header alone chooses the branch: each seam tests exactly one of the
// KRELBY_PLATFORM_* macros below.
//
// KRELBY_POSIX_ONLY (the CMake option of that name) takes the plain POSIX branches on any
// system, so that the roads a system without the special calls takes are built and tested too.

enum class Platform { kLinux, kFreeBSD, kPosix };

#if defined(KRELBY_POSIX_ONLY)
#define KRELBY_PLATFORM_POSIX 1
inline constexpr Platform kPlatform = Platform::kPosix;
#elif defined(__linux__)
#define KRELBY_PLATFORM_LINUX 1
inline constexpr Platform kPlatform = Platform::kLinux;
#elif defined(__FreeBSD__)
#define KRELBY_PLATFORM_FREEBSD 1
inline constexpr Platform kPlatform = Platform::kFreeBSD;
#else
#define KRELBY_PLATFORM_POSIX 1
inline constexpr Platform kPlatform = Platform::kPosix;
#endif
