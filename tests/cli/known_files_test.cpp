// What a run does with the files its database knows: a known file is gone only when its path
// provably leads nowhere, is never the kept copy when it has no name left, keeps its entry when it
// cannot be read, and is never opened unless its status shows a regular file. Entries of files
// that are gone are dropped, once.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "store/crc32.h"
#include "store/md5.h"
#include "store/platform.h"
#include "tests/support/database_builder.h"
#include "tests/support/database_file.h"
#include "tests/support/file_clock.h"
#include "tests/support/krelby_run.h"
#include "tests/support/open_watch.h"
#include "tests/support/stalled_run.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kPrecious = "precious photo bytes\n";

std::string Gone(const std::string& path) { return "'" + path + "' is gone - DELETING OUT OF DB"; }

class KnownFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(chmod(home.Path().c_str(), 0777), 0); }  // for runs as nobody

  KrelbyRun Run(const std::string& flags, const std::string& directory = "", RunOptions options = {}) {
    options.directory = home.Path();
    std::vector<std::string> args{flags + "l", db};
    if (!directory.empty()) {
      args.push_back(directory);
    }
    KrelbyRun run = RunKrelby(args, options);
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    return run;
  }
  std::vector<std::string> Recorded() {
    std::vector<std::string> names;
    for (const ParsedRecord& r : ParseDatabase(ReadFile(db)).records) {
      names.push_back(r.fileName);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  ScopedTempDir home;
  std::string tree = home / "tree";
  std::string db = home / "db.dat";
};

// A record of `path` as a run would have made it, with the checksums of `content` and the status
// that stat gives for the path now.
TestRecord RecordOf(const std::string& path, const std::string& content) {
  TestRecord r;
  std::uint32_t running = kCrc32Start;
  Crc32Update(running, content.data(), static_cast<std::uint32_t>(content.size()));
  r.crc32 = running ^ kCrc32Final;
  MD5_CTX md5;
  MD5Init(md5);
  MD5Update(md5, content.data(), static_cast<std::uint32_t>(content.size()));
  MD5Final(r.digest.data(), md5);
  running = kCrc32Start;
  Crc32Update(running, path.c_str(), static_cast<std::uint32_t>(path.size() + 1));
  r.pathCRC = running ^ kCrc32Final;
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  r.size = static_cast<std::uint32_t>(status.st_size);
  r.creationTime = status.st_ctime;
  r.lastWrite = status.st_mtime;
  r.fileName = path;
  return r;
}

void WriteBytes(const std::string& path, const std::vector<std::byte>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A known file reached only by the kernel's name for a descriptor that this test holds open. Such
// a name may lead to a file that has no other name left; it is never the copy that is kept.
TEST_F(KnownFiles, AFileWithNoNameLeftIsNeverTheKeptCopy) {
  WriteFile(home / "held", kPrecious);
  const int fd = open((home / "held").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string procName = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  const TestRecord record = RecordOf(procName, kPrecious);
  ASSERT_EQ(unlink((home / "held").c_str()), 0);  // its one name goes; the descriptor keeps it
  WriteBytes(db, BuildDatabase({record}));
  WriteFile(tree + "/copy", kPrecious);
  const KrelbyRun scan = Run("-d", tree);
  EXPECT_EQ(scan.dupes, 0u) << scan.result.out;
  EXPECT_EQ(ReadFile(tree + "/copy"), kPrecious);
  close(fd);
}

// The same kernel name leads to a file with two names, one of them the duplicate being deleted;
// the other goes while the deletion stands between its steps. The duplicate's name would be the
// last: it is put back.
TEST_F(KnownFiles, TheKeptCopyLosingItsLastOtherNameKeepsTheDuplicate) {
  WriteFile(home / "held", kPrecious);
  MakeDirs(tree);
  ASSERT_EQ(link((home / "held").c_str(), (tree + "/dup").c_str()), 0);
  const int fd = open((home / "held").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const std::string procName = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd);
  WriteBytes(db, BuildDatabase({RecordOf(procName, kPrecious)}));
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(home.Path().c_str()) != 0 || freopen((home / "out.txt").c_str(), "w", stdout) == nullptr) {
      _exit(126);
    }
    alarm(60);
    execl(KRELBY_PAUSING_PATH, "krelby", "-dl", db.c_str(), tree.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  for (int stop = 1; waitpid(pid, &status, WUNTRACED) == pid && WIFSTOPPED(status); ++stop) {
    if (stop == 2) {  // withdrawn, not yet verified: now its other name goes
      ASSERT_EQ(unlink((home / "held").c_str()), 0);
    }
    kill(pid, SIGCONT);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string out = ReadFile(home / "out.txt");
  EXPECT_EQ(out.find("DELETED"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(tree + "/dup"), kPrecious);
  close(fd);
}

// A directory that cannot be searched for one run says nothing of the files in it: they are not
// gone, and the next run keeps the file known first.
TEST_F(KnownFiles, AFileIsGoneOnlyWhenItsPathProvablyLeadsNowhere) {
  WriteFile(tree + "/d/original", kPrecious);
  Run("-", tree);
  ASSERT_EQ(chmod((tree + "/d").c_str(), 0), 0);
  WriteFile(tree + "/copy", kPrecious);
  const KrelbyRun locked = Run("-", tree, {.uid = kNobody});
  EXPECT_TRUE(locked.messages.empty()) << locked.result.out;  // neither gone nor a copy of anything
  ASSERT_EQ(chmod((tree + "/d").c_str(), 0755), 0);
  Run("-d", tree);
  EXPECT_EQ(ReadFile(tree + "/d/original"), kPrecious);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{tree + "/copy", tree + "/d/original"}));
}

// The original is known first and its copy after it; the original then cannot be read for one run
// (and is touched). It keeps its entry and its place, so the purge still keeps the original.
TEST_F(KnownFiles, AFileUnreadableForOneRunKeepsItsPlaceBeforeItsCopies) {
  WriteFile(tree + "/a/original", kPrecious);
  Run("-", tree + "/a");
  WriteFile(tree + "/b/copy", kPrecious);
  Run("-", tree + "/b");
  ASSERT_EQ(chmod((tree + "/a/original").c_str(), 0), 0);
  Run("-", tree, {.uid = kNobody});
  ASSERT_EQ(chmod((tree + "/a/original").c_str(), 0644), 0);
  Run("-", tree);
  const KrelbyRun purge = Run("-r");
  EXPECT_EQ(purge.dupes, 1u);
  EXPECT_EQ(ReadFile(tree + "/a/original"), kPrecious);
  EXPECT_FALSE(Exists(tree + "/b/copy"));
}

// Known files that a FIFO or a device took the place of: neither the walk nor a duplicate search
// opens them, and they are not gone.
TEST_F(KnownFiles, NothingIsOpenedBeforeItsStatusShowsARegularFile) {
  WriteFile(tree + "/k/fifo", kPrecious);
  WriteFile(tree + "/k/device", kPrecious);
  Run("-", tree + "/k");
  ASSERT_EQ(unlink((tree + "/k/fifo").c_str()), 0);
  ASSERT_EQ(mkfifo((tree + "/k/fifo").c_str(), 0644), 0);
  ASSERT_EQ(unlink((tree + "/k/device").c_str()), 0);
  if (mknod((tree + "/k/device").c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  WriteFile(tree + "/n/copy", kPrecious);  // a copy of what both held
  OpenWatch watch({tree + "/k"});
  const KrelbyRun scan = Run("-d", tree);
  EXPECT_TRUE(watch.FilesOpened().empty());
  EXPECT_TRUE(scan.messages.empty()) << scan.result.out;
  EXPECT_EQ(ReadFile(tree + "/n/copy"), kPrecious);
}

// Files removed by hand, not by a run: after the walk, their entries under the scanned directory
// are reported and dropped, in path order; entries elsewhere are never looked at.
TEST_F(KnownFiles, EntriesOfFilesGoneFromTheScannedTreeAreDropped) {
  WriteFile(tree + "/keep", "kept");
  WriteFile(tree + "/sub/removed", "removed by hand");
  WriteFile(tree + "/sub/deeper/also", "also removed");
  WriteFile(home / "outside/removed", "outside the tree");
  Run("-q", home / "outside");
  Run("-q", tree);
  ASSERT_EQ(system(("rm -r '" + tree + "/sub' '" + home.Path() + "/outside'").c_str()), 0);
  const KrelbyRun quiet = Run("-q", tree);
  std::vector<std::string> expected{Gone(tree + "/sub/removed"), Gone(tree + "/sub/deeper/also")};
  std::vector<std::string> messages = quiet.messages;
  std::sort(messages.begin(), messages.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages, expected);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{home / "outside/removed", tree + "/keep"}));
  EXPECT_TRUE(Run("-q", tree).messages.empty());
}

// A known file found gone is reported once, however many copies of it the run meets; a duplicate
// the run deletes leaves no entry, so a file that later takes its path is new and judged again.
TEST_F(KnownFiles, GoneOnceAndDeletedForGood) {
  WriteFile(tree + "/a/first", kPrecious);
  Run("-q", tree + "/a");
  ASSERT_EQ(unlink((tree + "/a/first").c_str()), 0);
  for (const char* name : {"c1", "c2", "c3", "c4"}) {
    WriteFile(tree + "/b/" + name, kPrecious);
  }
  const KrelbyRun copies = Run("-dq", tree + "/b");
  EXPECT_EQ(copies.messages, std::vector<std::string>{Gone(tree + "/a/first")});
  EXPECT_EQ(copies.dupes, 3u);
  ASSERT_EQ(Listing(tree + "/b").size(), 1u);
  const std::string kept = Listing(tree + "/b")[0];
  EXPECT_EQ(Recorded(), std::vector<std::string>{tree + "/b/" + kept});
  const std::string again = kept == "c1" ? "c2" : "c1";
  WriteFile(tree + "/b/" + again, kPrecious);  // downloaded again, to a path a deletion emptied
  const KrelbyRun later = Run("-d", tree + "/b");
  EXPECT_EQ(later.messages, std::vector<std::string>{"'" + tree + "/b/" + again + "' IS a DUPE with '" + tree +
                                                     "/b/" + kept + "' - DELETED"});
}

// The kernel's own file systems hold nobody's files: a proc mounted inside the tree is not entered,
// while a tmpfs there is walked like any other directory.
TEST_F(KnownFiles, TheKernelsOwnFileSystemsAreNotEntered) {
  if (kPlatform == Platform::kPosix) {
    GTEST_SKIP() << "the plain POSIX build cannot tell the kernel's file systems";
  }
  MakeDirs(tree + "/proc");
  MakeDirs(tree + "/tmp");
  // A container may refuse a proc of its own but allow the one it has bound here again.
  const bool proc = mount("proc", (tree + "/proc").c_str(), "proc", 0, nullptr) == 0 ||
                    mount("/proc", (tree + "/proc").c_str(), nullptr, MS_BIND, nullptr) == 0;
  if (!proc || mount("tmpfs", (tree + "/tmp").c_str(), "tmpfs", 0, "size=1m") != 0) {
    (void)umount2((tree + "/proc").c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot mount here";
  }
  struct Unmount {
    std::string proc, tmp;
    ~Unmount() {
      (void)umount2(proc.c_str(), MNT_DETACH);
      (void)umount2(tmp.c_str(), MNT_DETACH);
    }
  } unmount{tree + "/proc", tree + "/tmp"};
  WriteFile(tree + "/tmp/file", kPrecious);
  WriteFile(tree + "/file", kPrecious);
  const KrelbyRun scan = Run("-q", tree);
  EXPECT_EQ(scan.entries, 2u);
  EXPECT_EQ(Recorded(), (std::vector<std::string>{tree + "/file", tree + "/tmp/file"}));
}

// A known file, and a new hard link to it that the walk meets first. The run deletes the link as a
// copy, which moves the known file's status-change time into a later second, maybe after the walk
// looked at the file: at its commit the file is decided again on its status as it is then, as it
// would be had the walk met it only after the deletion. Its entry already records the moved time
// (the deletion took a name of the kept file's own), so it is unchanged.
TEST_F(KnownFiles, AKnownFileThatADeletionChangedIsDecidedAgainAtItsCommit) {
  MakeDirs(tree + "/a");
  MakeDirs(tree + "/b");
  const std::vector<std::string> order = ListingInWalkOrder(tree);
  const std::string copy = tree + "/" + order.at(0) + "/copy";
  const std::string original = tree + "/" + order.at(1) + "/original";
  WriteFile(original, kPrecious);
  ASSERT_EQ(link(original.c_str(), copy.c_str()), 0);
  Run("-q", tree + "/" + order.at(1));
  struct stat recorded {};
  ASSERT_EQ(stat(original.c_str(), &recorded), 0);
  WaitUntilAfter(recorded.st_ctime);
  const KrelbyRun scan = Run("-d", tree);
  EXPECT_EQ(scan.messages, (std::vector<std::string>{"'" + copy + "' IS a DUPE with '" + original + "' - DELETED"}));
  const KrelbyRun again = Run("-", tree);
  EXPECT_TRUE(again.messages.empty()) << again.result.out;  // its entry holds its status as it is now
}

// Known files that the walk met, whose paths lead nowhere by the end of the run: their tree was
// moved while the run stood printing what its commits found. They were met, so they are not
// gone. Without d the walk notes an unchanged file as met; with d, and for a modified file, its
// commit does.
TEST_F(KnownFiles, AFileTheWalkMetIsNeverGone) {
  for (const std::string flags : {"-", "-d"}) {
    SCOPED_TRACE(flags);
    const std::string here = home / ("run" + flags);
    db = here + ".dat";
    WriteFile(here + "/unchanged", "never changes");
    constexpr int kModified = 50;  // more messages than one page of output holds
    for (int i = 0; i < kModified; ++i) {
      WriteFile(here + "/modified/" + std::to_string(i), "content " + std::to_string(i));
    }
    Run("-q", here);
    for (int i = 0; i < kModified; ++i) {
      const timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (here + "/modified/" + std::to_string(i)).c_str(), times, 0), 0);
    }
    StalledRun run({flags + "l", db, here}, {.directory = home.Path()});
    run.WaitForFullOutput();
    ASSERT_EQ(std::rename(here.c_str(), (here + ".moved").c_str()), 0);
    const auto [status, out] = run.Finish();
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("is gone"), std::string::npos) << out;
    EXPECT_EQ(ParseDatabase(ReadFile(db)).records.size(), kModified + 1u);
  }
}

// A deletion that takes a second name of a known file away moves that file's status-change time;
// its content is as it was. The known file stays the copy that is kept, in the same run and in
// the next, for copies met after it.
TEST_F(KnownFiles, AHardLinkDeletedLeavesItsPartnerTheKeptCopy) {
  WriteFile(tree + "/a/x", kPrecious);
  MakeDirs(tree + "/b");
  ASSERT_EQ(link((tree + "/a/x").c_str(), (tree + "/b/y").c_str()), 0);
  Run("-q", tree + "/a");
  struct stat recorded {};
  ASSERT_EQ(stat((tree + "/a/x").c_str(), &recorded), 0);
  WaitUntilAfter(recorded.st_ctime);  // the next runs' deletions fall in a later second
  for (const char* name : {"c1", "c2", "c3"}) {
    WriteFile(tree + "/b/" + name, kPrecious);  // met before or after y: either way copies of a/x
  }
  const KrelbyRun same = Run("-dq", tree + "/b");
  EXPECT_EQ(same.dupes, 4u) << same.result.out;
  EXPECT_EQ(Listing(tree + "/b"), std::vector<std::string>{});
  WriteFile(tree + "/c/copy", kPrecious);
  const KrelbyRun next = Run("-d", tree + "/c");
  EXPECT_EQ(next.messages, std::vector<std::string>{"'" + tree + "/c/copy' IS a DUPE with '" + tree + "/a/x' - DELETED"});
  EXPECT_EQ(ReadFile(tree + "/a/x"), kPrecious);
}

}  // namespace
