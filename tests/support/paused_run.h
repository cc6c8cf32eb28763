#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/run_program.h"

// krelby built to stop itself at its deletion steps: right before it withdraws a duplicate's name
// (stop 1), right before it verifies both files (stop 2) and right before it removes the withdrawn
// name (stop 3). The test changes the tree, or signals the run, while it stands. It runs in
// `directory` with `args`, its standard output a file there; `limits` may limit the process.
class PausedKrelby {
 public:
  PausedKrelby(const std::string& directory, const std::vector<std::string>& args, RunOptions limits = {});
  ~PausedKrelby();
  PausedKrelby(const PausedKrelby&) = delete;
  PausedKrelby& operator=(const PausedKrelby&) = delete;

  // True when it stopped at the next step; false when it ended instead (with status 0, expected).
  bool NextStop();
  void Continue();
  // Sends `signal` to the stopped run; 0, or -1 as kill gives it.
  int Signal(int signal);
  // Lets it run to its end through every further step; returns what it printed.
  std::string Finish();

 private:
  std::string out_;
  pid_t pid_ = -1;
  bool running_ = true;
};
