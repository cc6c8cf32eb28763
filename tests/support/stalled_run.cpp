/*
 * Runs krelby as a child whose standard output is a pipe the test has filled to one page short of
 * full, so the run blocks in a write once its output outgrows that page. The test polls the kernel
 * for the run's progress: /proc/locks for its write flock, and the pipe's queued byte count for
 * its output. Finish then drains the pipe to end of file, reaps the child and strips the filler;
 * Kill ends it at once. pid_, readFd_ and filler_ are shared by all methods, and pid_ is reset to
 * -1 once the child is reaped, so the destructor kills only a run nobody finished.
 */
#include "tests/support/stalled_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

StalledRun::StalledRun(const std::vector<std::string>& args, const RunOptions& options) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  readFd_ = fds[0];
  const int flags = fcntl(fds[1], F_GETFL);
  // Non-blocking only while filling, so the loop below ends on a full pipe (write returns -1)
  // instead of hanging.
  fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
  // Whole pages, so that reading one back frees exactly one page for the run's output.
  char block[4096];
  std::fill(block, block + sizeof block, 'f');
  for (ssize_t n; (n = write(fds[1], block, sizeof block)) > 0;) {
    filler_ += static_cast<std::size_t>(n);
  }
  // Blocking again, so the child's writes wait for room rather than fail.
  fcntl(fds[1], F_SETFL, flags);
  EXPECT_EQ(read(readFd_, block, sizeof block), static_cast<ssize_t>(sizeof block));
  // filler_ now counts the test's bytes still queued; with a 65536-byte pipe that is 16 pages
  // minus one, 61440.
  filler_ -= sizeof block;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    alarm(120);  // never outlives a broken test
    std::vector<std::string> words = args;
    words.insert(words.begin(), "krelby");
    std::vector<char*> argv;
    for (std::string& w : words) {
      argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    if (PrepareChild(options)) {
      execv(KRELBY_PATH, argv.data());
    }
    _exit(127);
  }
  // Dropping the parent's write end lets Finish see end of file once the child exits.
  close(fds[1]);
}

StalledRun::~StalledRun() {
  if (pid_ > 0) {
    Kill();
  }
  close(readFd_);
}

void StalledRun::WaitForLock(const std::string& lockFile) const {
  // 6000 tries of 10 ms give the run about a minute.
  for (int tries = 0; tries < 6000; ++tries) {
    struct stat status {};
    if (stat(lockFile.c_str(), &status) == 0 && HoldsFlock(status.st_ino)) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "run " << pid_ << " never locked " << lockFile;
}

void StalledRun::WaitForFullOutput() const {
  constexpr std::size_t kLongestMessage = 1024;  // a write that does not fit waits for room whole
  for (int tries = 0; tries < 6000; ++tries) {
    int queued = 0;
    // True once less than kLongestMessage of the free page is left; with filler_ 61440 that is
    // queued above 64512.
    if (ioctl(readFd_, FIONREAD, &queued) == 0 && static_cast<std::size_t>(queued) + kLongestMessage > filler_ + 4096) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "run " << pid_ << " never filled its output";
}

std::pair<int, std::string> StalledRun::Finish() {
  std::string out;
  char chunk[65536];
  for (ssize_t n; (n = read(readFd_, chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A run killed by a signal reports -1; min keeps substr in range if output is shorter than the
  // filler.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out.substr(std::min(filler_, out.size()))};
}

void StalledRun::Kill() {
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// /proc/locks lines read "1: FLOCK  ADVISORY  WRITE 1234 00:2f:5678 0 EOF".
bool StalledRun::HoldsFlock(ino_t inode) const {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, advisory, mode, device;
    pid_t pid = 0;
    fields >> number >> kind >> advisory >> mode >> pid >> device;
    // The device field ends in ":inode", so matching that suffix ties the lock to lockFile's
    // inode.
    if (kind == "FLOCK" && mode == "WRITE" && pid == pid_ && EndsWith(device, ":" + std::to_string(inode))) {
      return true;
    }
  }
  return false;
}
