#include "tests/support/paused_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/temp_dir.h"

PausedKrelby::PausedKrelby(const std::string& directory, const std::vector<std::string>& args, RunOptions limits)
    : out_(directory + "/out.txt") {
  limits.directory = directory;
  pid_ = fork();
  if (pid_ == 0) {
    if (!PrepareChild(limits) || freopen(out_.c_str(), "w", stdout) == nullptr) {
      _exit(126);
    }
    std::vector<char*> argv{const_cast<char*>("krelby")};
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    alarm(60);
    execv(KRELBY_PAUSING_PATH, argv.data());
    _exit(127);
  }
}

PausedKrelby::~PausedKrelby() {
  if (running_) {
    Finish();
  }
}

bool PausedKrelby::NextStop() {
  if (!running_) {
    return false;
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid_, &status, WUNTRACED), pid_);
  if (WIFSTOPPED(status)) {
    return true;
  }
  running_ = false;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(out_);
  return false;
}

void PausedKrelby::Continue() { kill(pid_, SIGCONT); }

int PausedKrelby::Signal(int signal) { return kill(pid_, signal); }

std::string PausedKrelby::Finish() {
  while (running_) {
    Continue();
    NextStop();
  }
  return ReadFile(out_);
}
