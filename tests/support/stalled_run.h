#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_program.h"

// A krelby run that stops early in its walk, holding its locks, until the test lets it go. Its
// standard output is a pipe the test has filled but for one page: the settings block fits, and a
// few dozen per-file messages later the run waits for the test to read.
class StalledRun {
 public:
  StalledRun(const std::vector<std::string>& args, const RunOptions& options);
  ~StalledRun();
  StalledRun(const StalledRun&) = delete;
  StalledRun& operator=(const StalledRun&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits until the kernel shows this run holding the lock on lockFile (it cannot go past its
  // walk, so once it holds the lock it keeps it).
  void WaitForLock(const std::string& lockFile) const;

  // Waits until the run has all but filled the page left in its output pipe: it is printing the
  // per-file messages of its commits, and one with more of them to print than that page holds
  // waits there, before the end of its scan, until the test reads.
  void WaitForFullOutput() const;

  // Lets the run go on: reads its output to the end and returns its exit status and its output.
  std::pair<int, std::string> Finish();

  void Kill();

 private:
  bool HoldsFlock(ino_t inode) const;

  pid_t pid_ = -1;
  int readFd_ = -1;
  std::size_t filler_ = 0;  // bytes of the test's own in the pipe, ahead of the run's output
};
