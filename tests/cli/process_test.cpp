// What a run sets up for itself as a process: output that tells every deletion even when the run
// is killed, and a descriptor limit as high as it may be.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/krelby_run.h"
#include "tests/support/stalled_run.h"
#include "tests/support/temp_dir.h"

namespace {

// Regular files, not names: where the system renames by a second link and an unlink (the plain
// POSIX way), a run killed in between leaves one file under two names.
int CountFiles(const std::string& dir) {
  std::set<ino_t> files;
  for (const std::string& name : Listing(dir)) {
    struct stat status {};
    if (lstat((dir + "/" + name).c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
      files.insert(status.st_ino);
    }
  }
  return static_cast<int>(files.size());
}

// A run that deletes, its standard output a file (as cron and systemd give it), killed in the
// middle: every file it deleted is named in the file, on a whole line. A file holds output in a
// buffer until it fills unless the run sends each line out; then a killed run's log lacks the
// last few dozen deletions and ends in the middle of a name.
TEST(Process, AKilledRunHasNamedEveryFileItDeleted) {
  constexpr int kCopies = 3000;
  constexpr off_t kKillAfter = 32 << 10;  // bytes of output: a tenth of the run's deletions
  // Between a deletion and the write of its line lies a moment where a kill leaves one deletion
  // untold; a run killed there is tried again.
  constexpr int kTries = 8;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    SCOPED_TRACE(attempt);
    ScopedTempDir home;
    const std::string kept = home / "tree/kept";
    const std::string copies = home / "tree/copies";
    for (int i = 0; i < kCopies; ++i) {
      WriteFile(kept + "/f" + std::to_string(i), "content " + std::to_string(i));
      WriteFile(copies + "/f" + std::to_string(i), "content " + std::to_string(i));
    }
    ASSERT_EQ(RunKrelby({"-q", kept}, {.directory = home.Path()}).result.status, 0);

    const std::string log = home / "krelby.log";
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0 || chdir(home.Path().c_str()) != 0) {
        _exit(126);
      }
      alarm(120);
      execl(KRELBY_PATH, "krelby", "-d", copies.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    for (struct stat written {}; waitpid(pid, &status, WNOHANG) == 0;) {
      if (stat(log.c_str(), &written) == 0 && written.st_size >= kKillAfter) {
        kill(pid, SIGKILL);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        break;
      }
      usleep(200);
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before the kill: make the tree larger";

    const std::string out = ReadFile(log);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a line cut short: " << out.substr(out.rfind('\n') + 1);
    int told = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const std::string deleted = "' - DELETED";
      if (line.size() > deleted.size() && line.compare(line.size() - deleted.size(), deleted.size(), deleted) == 0) {
        ++told;
        const std::string path = line.substr(1, line.find("' IS a DUPE with '") - 1);
        EXPECT_FALSE(Exists(path)) << line;
      }
    }
    // Counted by files, not names: a file taken out of the way but not yet removed is still there.
    const int deleted = kCopies - CountFiles(copies);
    ASSERT_GT(deleted, 0);
    ASSERT_LT(deleted, kCopies) << "the kill came after the walk";
    if (deleted == told + 1 && attempt + 1 < kTries) {
      continue;
    }
    EXPECT_EQ(deleted, told);
    RecordProperty("deleted_before_the_kill", deleted);
    RecordProperty("tries", attempt + 1);
    return;
  }
}

// "Max open files   64   1048576   files" in /proc/PID/limits: the soft and the hard limit.
std::pair<std::string, std::string> OpenFilesLimits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(std::string("Max open files").size()));
      std::string soft, hard;
      fields >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

// A run started with a low soft limit on descriptors (a shell's ulimit -n, a service's default)
// raises it to the hard limit before it works.
TEST(Process, ARunRaisesItsDescriptorLimitToTheHardLimit) {
  rlimit own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max <= 64) {
    GTEST_SKIP() << "the hard limit leaves nothing to raise";
  }
  ScopedTempDir home;
  WriteFile(home / "tree/original", "the same content in every file");
  for (int i = 0; i < 80; ++i) {  // enough messages to stall the run on its full output pipe
    WriteFile(home / ("tree/copy-number-" + std::to_string(i)), "the same content in every file");
  }
  StalledRun run({home / "tree"}, {.directory = home.Path(), .openFilesLimit = 64});
  run.WaitForLock(home / "krelby.dat.lock");
  const auto [soft, hard] = OpenFilesLimits(run.Pid());
  EXPECT_EQ(hard, std::to_string(own.rlim_max));
  EXPECT_EQ(soft, hard);
  EXPECT_EQ(run.Finish().first, 0);
}

}  // namespace
