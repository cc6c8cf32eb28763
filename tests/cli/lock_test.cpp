// One run at a time per database: real krelby processes racing, killed, and refused; lock files
// that cannot be trusted; and the leftovers of killed saves removed by the next run.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/database_file.h"
#include "tests/support/krelby_run.h"
#include "tests/support/stalled_run.h"
#include "tests/support/temp_dir.h"

namespace {

std::string InUse(const std::string& name) { return "ERROR: database '" + name + "' is in use by another run\n"; }
std::string CannotLock(const std::string& name) { return "ERROR: database '" + name + "' cannot be locked\n"; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The test itself holds a database's lock, as another run would.
class HeldLock {
 public:
  explicit HeldLock(const std::string& lockFile) : fd_(open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    EXPECT_EQ(flock(fd_, LOCK_EX | LOCK_NB), 0) << lockFile;
  }
  ~HeldLock() { close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

class Lock : public ::testing::Test {
 protected:
  KrelbyRun Run(const std::vector<std::string>& args, RunOptions options = {}) {
    options.directory = home.Path();
    return RunKrelby(args, options);
  }
  // Enough equal files that the messages of a walk fill what room StalledRun leaves in its pipe.
  void WriteBusyTree(const std::string& root) {
    WriteFile(root + "/original", "the same content in every file");
    for (int i = 0; i < 80; ++i) {
      WriteFile(root + "/copies/copy-number-" + std::to_string(i), "the same content in every file");
    }
  }

  ScopedTempDir home;
  std::string tree = home / "tree";
};

TEST_F(Lock, ARunFindingItsDatabaseInUseStopsBeforeItChangesAnything) {
  WriteFile(tree + "/a", "duplicated");
  MakeDirs(home / "store");
  ASSERT_EQ(Run({tree}).result.status, 0);
  ASSERT_EQ(Run({"-l", home / "store/real.dat", tree}).result.status, 0);
  ASSERT_EQ(symlink("store/real.dat", (home / "link.dat").c_str()), 0);
  WriteFile(tree + "/copy", "duplicated");  // what a run with d would delete
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string lockFile;  // held by the test
    std::string name;      // named in the message: as given
  };
  const Case cases[] = {
      {"load and save", {"-d", tree}, "krelby.dat.lock", "krelby.dat"},
      {"load only", {"-dn", tree}, "krelby.dat.lock", "krelby.dat"},
      {"save only", {"-dc", tree}, "krelby.dat.lock", "krelby.dat"},
      {"purge", {"-r"}, "krelby.dat.lock", "krelby.dat"},
      {"the saved one of two", {"-dls", "krelby.dat", "new.dat", tree}, "new.dat.lock", "new.dat"},
      {"a link meets the lock of its file", {"-dl", "link.dat", tree}, "store/real.dat.lock", "link.dat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const HeldLock held(home / c.lockFile);
    const std::vector<std::string> before = Listing(home.Path());
    const std::string database = ReadFile(home / "krelby.dat");
    const KrelbyRun run = Run(c.args);
    EXPECT_EQ(run.result.status, 255);
    EXPECT_TRUE(EndsWith(run.result.out, "DUPE List:\n" + InUse(c.name))) << run.result.out;
    EXPECT_EQ(Listing(home.Path()), before);
    EXPECT_EQ(ReadFile(home / "krelby.dat"), database);
    EXPECT_TRUE(Exists(tree + "/copy"));
  }
  EXPECT_FALSE(Exists(home / "link.dat.lock")) << "the lock file is named after the file, not the link";

  // Runs that touch another database, or none, go on; so does one naming one database twice.
  const HeldLock held(home / "krelby.dat.lock");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-cn", tree},
                                              std::vector<std::string>{"-l", "other.dat", tree},
                                              std::vector<std::string>{"-ls", "link.dat", "store/real.dat", tree},
                                              std::vector<std::string>{"-ls", "x.dat", "./x.dat", tree}}) {
    SCOPED_TRACE(args[1]);
    EXPECT_EQ(Run(args).result.status, 0);
  }
}

TEST_F(Lock, OfTwoRacingRunsTheSecondIsRefusedAndTheFirstCompletes) {
  WriteBusyTree(tree);
  WriteFile(home / "y/one", "a file of y");
  StalledRun first({tree}, {.directory = home.Path()});
  first.WaitForLock(home / "krelby.dat.lock");
  const KrelbyRun second = Run({"-q", home / "y"});
  EXPECT_EQ(second.result.status, 255);
  EXPECT_TRUE(EndsWith(second.result.out, InUse("krelby.dat")));
  EXPECT_FALSE(Exists(home / "krelby.dat")) << "the first run has not saved yet";

  const auto [status, out] = first.Finish();
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("81 entries - 80 dupes"), std::string::npos) << out;
  EXPECT_EQ(ParseDatabase(ReadFile(home / "krelby.dat")).pathCount, 81u);
  // Now that the first is done, the second may run, and both results are kept.
  EXPECT_EQ(Run({"-q", home / "y"}).entries, 82u);
}

TEST_F(Lock, TwoDatabasesInOneDirectoryAreUsedAtOnce) {
  WriteBusyTree(tree);
  WriteFile(home / "y/one", "a file of y");
  StalledRun first({"-l", "a.dat", tree}, {.directory = home.Path()});
  first.WaitForLock(home / "a.dat.lock");
  EXPECT_EQ(Run({"-ql", "b.dat", home / "y"}).result.status, 0);
  EXPECT_EQ(first.Finish().first, 0);
  EXPECT_EQ(ParseDatabase(ReadFile(home / "a.dat")).pathCount, 81u);
  EXPECT_EQ(ParseDatabase(ReadFile(home / "b.dat")).pathCount, 1u);
  EXPECT_EQ(Listing(home.Path()),
            (std::vector<std::string>{"a.dat", "a.dat.lock", "b.dat", "b.dat.lock", "tree", "y"}));
}

// A killed run leaves no lock behind, and the next run removes the temporary files a killed save
// leaves, and nothing else.
TEST_F(Lock, AfterAKilledRunTheNextSucceedsAndRemovesLeftoverTemporaries) {
  WriteFile(home / "small/a", "known before");
  ASSERT_EQ(Run({"-q", home / "small"}).result.status, 0);
  WriteBusyTree(tree);
  {
    StalledRun killed({tree}, {.directory = home.Path()});
    killed.WaitForLock(home / "krelby.dat.lock");
    killed.Kill();
  }
  const std::string database = ReadFile(home / "krelby.dat");
  WriteFile(home / "krelby.dat.tmpAb3xZ9", database.substr(0, database.size() / 2));  // as a killed save
  const std::vector<std::string> kept = {"krelby.dat.tmp",        "krelby.dat.tmp12345", "krelby.dat.tmp1234567",
                                         "krelby.dat.tmpAb-xZ9", "other.dat.tmpAb3xZ9", "krelby.datstmpAb3xZ9"};
  for (const std::string& name : kept) {
    WriteFile(home / name, "not a temporary of this database");
  }
  MakeDirs(home / "krelby.dat.tmpDirect");
  WriteFile(home / "victim", "the target of a link");
  ASSERT_EQ(symlink("victim", (home / "krelby.dat.tmpLinkTo").c_str()), 0);
  ASSERT_EQ(mkfifo((home / "krelby.dat.tmpAFifo0").c_str(), 0644), 0);
  WriteFile(home / "krelby.dat.tmpNamed1", "a database named like a temporary");
  WriteFile(home / "krelby.dat.tmpNamed1.lock", "");
  std::vector<std::string> expected = Listing(home.Path());
  std::erase(expected, "krelby.dat.tmpAb3xZ9");

  const KrelbyRun next = Run({"-q", tree});
  EXPECT_EQ(next.result.status, 0);
  EXPECT_EQ(next.entries, 82u);
  EXPECT_EQ(Listing(home.Path()), expected);
  EXPECT_EQ(ReadFile(home / "victim"), "the target of a link");
}

// A reference database in a directory this run may not write: no lock file can be made there, and
// the run goes on; where one exists already, it is locked all the same.
TEST_F(Lock, AReadOnlyReferenceDatabaseIsLoadedWithoutALockFile) {
  ASSERT_EQ(chmod(home.Path().c_str(), 0755), 0);
  WriteFile(tree + "/a", "alpha");
  MakeDirs(home / "ref");
  ASSERT_EQ(Run({"-l", "ref/ref.dat", tree}).result.status, 0);
  ASSERT_EQ(unlink((home / "ref/ref.dat.lock").c_str()), 0);
  const KrelbyRun run = Run({"-nl", "ref/ref.dat", tree}, {.uid = kNobody});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.bytes, 0u) << "everything known from the reference";
  EXPECT_EQ(Listing(home / "ref"), std::vector<std::string>{"ref.dat"});

  WriteFile(home / "ref/ref.dat.lock", "");  // root's, 0644: nobody may read it, not write it
  const HeldLock held(home / "ref/ref.dat.lock");
  const KrelbyRun refused = Run({"-nl", "ref/ref.dat", tree}, {.uid = kNobody});
  EXPECT_EQ(refused.result.status, 255);
  EXPECT_TRUE(EndsWith(refused.result.out, InUse("ref/ref.dat")));
}


// A lock file that is no regular file of its own stops every run that would save or delete; a
// run that only reads (n without d) goes on without a lock.
TEST_F(Lock, ARunThatChangesFilesStopsWhenItCannotLock) {
  ASSERT_EQ(chmod(home.Path().c_str(), 0755), 0);
  WriteFile(tree + "/a", "duplicated");
  ASSERT_EQ(Run({"-q", tree}).result.status, 0);
  MakeDirs(home / "ro");
  ASSERT_EQ(Run({"-ql", "ro/k.dat", tree}).result.status, 0);
  ASSERT_EQ(unlink((home / "ro/k.dat.lock").c_str()), 0);  // nobody may make it again in ro/
  ASSERT_EQ(unlink((home / "krelby.dat.lock").c_str()), 0);
  WriteFile(tree + "/copy", "duplicated");  // what a run with d would delete
  WriteFile(home / "victim", "what a planted link leads to");
  enum class Lockfile { kSymbolicLink, kDirectory, kFifo, kCannotBeMade };
  struct Case {
    const char* why;
    Lockfile lockFile;
  };
  const Case cases[] = {
      {"a symbolic link", Lockfile::kSymbolicLink},
      {"a directory", Lockfile::kDirectory},
      {"a FIFO", Lockfile::kFifo},
      {"not to be made there", Lockfile::kCannotBeMade},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    RunOptions options;
    std::string database = "krelby.dat";
    const std::string lockFile = home / "krelby.dat.lock";
    switch (c.lockFile) {
      case Lockfile::kSymbolicLink:
        ASSERT_EQ(symlink("victim", lockFile.c_str()), 0);
        break;
      case Lockfile::kDirectory:
        MakeDirs(lockFile);
        break;
      case Lockfile::kFifo:
        ASSERT_EQ(mkfifo(lockFile.c_str(), 0644), 0);
        break;
      case Lockfile::kCannotBeMade:
        database = "ro/k.dat";
        options.uid = kNobody;
        break;
    }
    const std::string databaseBytes = ReadFile(home / database);
    const std::vector<std::string> before = Listing(home.Path());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-l", database, tree}, std::vector<std::string>{"-dl", database, tree},
          std::vector<std::string>{"-dnl", database, tree}, std::vector<std::string>{"-rl", database},
          std::vector<std::string>{"-cl", database, tree}}) {
      SCOPED_TRACE(args[0]);
      const KrelbyRun run = Run(args, options);
      EXPECT_EQ(run.result.status, 255);
      EXPECT_TRUE(EndsWith(run.result.out, CannotLock(database))) << run.result.out;
      EXPECT_TRUE(Exists(tree + "/copy"));
      EXPECT_EQ(ReadFile(home / database), databaseBytes);
      EXPECT_EQ(Listing(home.Path()), before);
    }
    const KrelbyRun reader = Run({"-nl", database, tree}, options);
    EXPECT_EQ(reader.result.status, 0) << reader.result.out;
    EXPECT_EQ(reader.dupes, 1u) << "the copy is found against the database all the same";
    EXPECT_EQ(ReadFile(home / "victim"), "what a planted link leads to");
    EXPECT_EQ(Listing(home.Path()), before);
    ASSERT_EQ(system(("rm -rf '" + lockFile + "'").c_str()), 0);
  }
}

// A run refused before its work leaves no lock file it made: a mistyped database name in a photo
// folder must not leave "IMG_1.jpg.lock" there for later scans to record. Lock files that were
// there before stay.
TEST_F(Lock, ARefusedRunRemovesTheLockFilesItMade) {
  struct Case {
    const char* why;
    std::vector<std::string> args;
    std::string message;  // the end of the output
    uid_t uid = 0;
  };
  const Case cases[] = {
      {"a long option", {"--dry-run", "photos"}, "DB will be saved after its done!\n"},
      {"a photo named as the database", {"-ql", "IMG_1.jpg", "photos"}, "ERROR: 'IMG_1.jpg' is not a valid database\n"},
      {"a photo named as the saved one", {"-qs", "IMG_1.jpg", "photos"}, "ERROR: 'IMG_1.jpg' is not a valid database\n"},
      {"unreadable", {"-ql", "secret.dat", "photos"}, "ERROR: Unable to read database 'secret.dat'\n", kNobody},
      {"the saved one in use", {"-qls", "a.dat", "held.dat", "photos"}, InUse("held.dat")},
      {"the saved one cannot be locked", {"-qls", "a.dat", "linked.dat", "photos"}, CannotLock("linked.dat")},
      {"no such directory", {"-q", "Photos"}, "ERROR: Directory 'Photos' not Found!!!\n\n"},
      {"known lock file, no such directory", {"-ql", "known.dat", "Photos"}, "ERROR: Directory 'Photos' not Found!!!\n\n"},
  };
  ASSERT_EQ(chmod(home.Path().c_str(), 0777), 0);
  WriteFile(home / "IMG_1.jpg", "jpeg bytes");
  WriteFile(home / "photos/IMG_2.jpg", "jpeg bytes");
  WriteFile(home / "secret.dat", "whatever it holds");
  ASSERT_EQ(chmod((home / "secret.dat").c_str(), 0600), 0);
  ASSERT_EQ(symlink("IMG_1.jpg", (home / "linked.dat.lock").c_str()), 0);
  WriteFile(home / "known.dat.lock", "");
  const HeldLock held(home / "held.dat.lock");
  const std::vector<std::string> before = Listing(home.Path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const KrelbyRun run = Run(c.args, {.uid = c.uid});
    EXPECT_EQ(run.result.status, 255);
    EXPECT_TRUE(EndsWith(run.result.out, c.message)) << run.result.out;
    EXPECT_EQ(Listing(home.Path()), before);
    EXPECT_EQ(ReadFile(home / "IMG_1.jpg"), "jpeg bytes");
  }
  EXPECT_EQ(Run({"-q", "photos"}).result.status, 0);
  EXPECT_TRUE(Exists(home / "krelby.dat.lock")) << "a run that did its work keeps its lock file";
}

// A lock file removed or replaced between a run's open and its lock guards nothing: the run must
// notice and lock the file the name leads to now. The test stops a run right there, replaces the
// lock file by one it holds, as a run that came later would, and lets the run go on.
TEST_F(Lock, ALockFileReplacedBeforeItIsLockedIsNotTrusted) {
  WriteFile(tree + "/a", "alpha");
  ASSERT_EQ(Run({"-q", tree}).result.status, 0);
  const std::string database = ReadFile(home / "krelby.dat");
  const std::string lockFile = home / "krelby.dat.lock";
  WriteFile(tree + "/b", "beta");
  for (const bool heldByAnother : {true, false}) {
    SCOPED_TRACE(heldByAnother ? "replaced by a held lock file" : "removed");
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      alarm(60);
      if (chdir(home.Path().c_str()) == 0) {
        // c: only the saved database is locked, once
        execl(KRELBY_LOCK_PAUSING_PATH, "krelby", "-qc", tree.c_str(), static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(out[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
    ASSERT_TRUE(WIFSTOPPED(status)) << "the run stops with the lock file open";
    ASSERT_EQ(unlink(lockFile.c_str()), 0);
    std::unique_ptr<HeldLock> another;
    if (heldByAnother) {
      another = std::make_unique<HeldLock>(lockFile);
    }
    kill(pid, SIGCONT);
    // A run that starts over stops again before its next try.
    for (;;) {
      ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
      if (!WIFSTOPPED(status)) {
        break;
      }
      kill(pid, SIGCONT);
    }
    std::string output;
    char chunk[4096];
    for (ssize_t n; (n = read(out[0], chunk, sizeof chunk)) > 0;) {
      output.append(chunk, static_cast<std::size_t>(n));
    }
    close(out[0]);
    ASSERT_TRUE(WIFEXITED(status));
    if (heldByAnother) {
      EXPECT_EQ(WEXITSTATUS(status), 255);
      EXPECT_TRUE(EndsWith(output, InUse("krelby.dat"))) << output;
      EXPECT_EQ(ReadFile(home / "krelby.dat"), database);
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << output;
      EXPECT_EQ(ParseDatabase(ReadFile(home / "krelby.dat")).pathCount, 2u);
      EXPECT_TRUE(Exists(lockFile));
    }
  }
}

}  // namespace
