// Entries and nodes come from the run's arena. When the system has no more to give, the first
// allocation that fails marks the run short of memory and is made good from the reserve: never a
// silent nullptr that would drop a file from a run that then looks complete.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>

#include "scanner/arena.h"
#include "scanner/memory.h"

namespace {

// Run in a child, whose address space is then limited: what it exits with.
enum Outcome { kMadeGood = 0, kNoReserve = 10, kNoLimit, kSilentlyNull, kNeverShort };

int AllocateUntilShort() {
  if (!ReserveMemory()) {
    return kNoReserve;
  }
  // Room for a little more than is in use now: the arena's next chunk cannot be had.
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  const bool read = statm != nullptr && std::fscanf(statm, "%ld", &pages) == 1;
  if (statm != nullptr) {
    std::fclose(statm);
  }
  const rlim_t room = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (256 << 10);
  const rlimit limit{room, room};
  if (!read || setrlimit(RLIMIT_AS, &limit) != 0) {
    return kNoLimit;
  }
  // More than the whole address space in use: whatever is free in it runs out on the way.
  for (rlim_t taken = 0; taken < room + (std::size_t{4} << 20); taken += 1024) {
    void* bytes = RunAllocate(1024);
    if (OutOfMemory.load()) {
      return bytes != nullptr ? kMadeGood : kSilentlyNull;
    }
    if (bytes == nullptr) {
      return kSilentlyNull;
    }
  }
  return kNeverShort;
}

TEST(RunMemory, AnEntryThatCannotBeHadMarksTheRunShortAndIsMadeGoodFromTheReserve) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than the limit here allows";
#endif
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(AllocateUntilShort());
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), kMadeGood) << "10: no reserve, 11: no limit, 12: null without a word, 13: never short";
}

}  // namespace
