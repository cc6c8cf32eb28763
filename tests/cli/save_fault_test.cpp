// A database is replaced whole or not at all: failed saves, a killed save, damaged files; and
// nothing that is no database is read as one or overwritten.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "store/crc32.h"
#include "tests/support/database_file.h"
#include "tests/support/krelby_run.h"
#include "tests/support/temp_dir.h"

namespace {

class SaveFault : public ::testing::Test {
 protected:
  void TearDown() override {
    if (mounted_) {
      (void)umount2(mountPoint_.c_str(), MNT_DETACH);
    }
  }
  // A tree of a few files and the database of a run over it at `database`.
  void SaveFirstDatabase(const std::string& database) {
    WriteFile(tree + "/a", "first file");
    WriteFile(tree + "/b", "second file");
    const KrelbyRun run = RunKrelby({"-l", database, tree}, {.directory = home.Path()});
    ASSERT_EQ(run.result.status, 0);
    old = ReadFile(database);
    ASSERT_FALSE(old.empty());
    for (int i = 0; i < 20; ++i) {  // the next database needs more room than this one
      WriteFile(tree + "/more/file" + std::to_string(i), "more content " + std::to_string(i));
    }
  }
  bool MountSmallFileSystem(const std::string& at) {
    MakeDirs(at);
    mounted_ = mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64k") == 0;
    mountPoint_ = at;
    return mounted_;
  }

  ScopedTempDir home;
  std::string tree = home / "tree";
  std::string old;

 private:
  bool mounted_ = false;
  std::string mountPoint_;
};

TEST_F(SaveFault, AFailedSaveLeavesTheOldDatabaseAndSaysSo) {
  enum class Fault { kFileSizeLimit, kReadOnlyDirectory, kFullFileSystem };
  for (const Fault fault : {Fault::kFileSizeLimit, Fault::kReadOnlyDirectory, Fault::kFullFileSystem}) {
    SCOPED_TRACE(static_cast<int>(fault));
    std::string dir = home / ("db" + std::to_string(static_cast<int>(fault)));
    RunOptions options{.directory = home.Path()};
    if (fault == Fault::kFullFileSystem) {
      if (!MountSmallFileSystem(dir)) {
        GTEST_SKIP() << "cannot mount a tmpfs here";
      }
    }
    MakeDirs(dir);
    const std::string database = dir + "/k.dat";
    SaveFirstDatabase(database);
    if (fault == Fault::kFileSizeLimit) {
      options.fileSizeLimit = static_cast<long>(old.size()) + 16;
    } else if (fault == Fault::kReadOnlyDirectory) {
      ASSERT_EQ(chmod(home.Path().c_str(), 0755), 0);
      ASSERT_EQ(chmod(database.c_str(), 0666), 0);  // the file may be written, its directory not
      options.uid = kNobody;
    } else {
      const std::string filler(1024, 'f');
      bool room = true;
      for (int i = 0; room && i < 200; ++i) {  // until the file system is full
        FILE* file = std::fopen((dir + "/filler" + std::to_string(i)).c_str(), "wb");
        room = file != nullptr && std::fwrite(filler.data(), filler.size(), 1, file) == 1;
        room = file != nullptr && std::fclose(file) == 0 && room;
      }
    }
    const std::vector<std::string> before = Listing(dir);
    const KrelbyRun run = RunKrelby({"-l", database, tree}, options);
    EXPECT_EQ(run.result.status, 1) << run.result.out;
    EXPECT_NE(run.result.out.find("ERROR: Unable to save database '" + database + "'\n\n\n"), std::string::npos)
        << run.result.out;
    EXPECT_TRUE(run.reported);
    EXPECT_EQ(ReadFile(database), old);
    EXPECT_EQ(Listing(dir), before) << "no temporary file is left behind";
    ASSERT_EQ(system(("rm -rf " + tree).c_str()), 0);
  }
}

// A large database, so that a save takes long enough to be interrupted at many points.
std::string BigDatabase(std::uint32_t count) {
  std::vector<std::pair<std::uint32_t, std::string>> paths;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string path = "/nowhere/some/directory/file-" + std::to_string(i);
    std::uint32_t crc = kCrc32Start;
    Crc32Update(crc, path.c_str(), static_cast<std::uint32_t>(path.size() + 1));
    paths.emplace_back(crc ^ kCrc32Final, path);
  }
  std::sort(paths.begin(), paths.end());
  auto put = [](std::string& to, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) {
      to.push_back(static_cast<char>(value >> (8 * i)));
    }
  };
  std::string header = std::string("QD\0\0\1", 5);
  put(header, count, 4);
  put(header, 0, 4);
  std::string records;
  std::uint64_t offset = 13 + 4 * std::uint64_t{count};
  for (const auto& [crc, path] : paths) {
    put(header, offset, 4);
    std::string record;
    put(record, offset, 4);
    record.append(20, '\0');  // never hashed
    put(record, crc, 4);
    put(record, 0, 2);
    put(record, 7, 4);
    put(record, 1000, 8);
    put(record, 1000, 8);
    put(record, path.size() + 1, 2);
    record += path;
    record.push_back('\0');
    records += record;
    offset += record.size();
  }
  return header + records;
}

TEST_F(SaveFault, AKrelbyKilledWhileSavingLeavesTheOldOrTheNewDatabase) {
  const std::string old = BigDatabase(150000);
  WriteFile(tree + "/new", "one new file");
  const std::string database = home / "krelby.dat";
  WriteFile(database, old);
  ASSERT_EQ(RunKrelby({"-q", tree}, {.directory = home.Path()}).result.status, 0);
  const std::string fresh = ReadFile(database);
  ASSERT_EQ(fresh.size(), old.size() + 4 + 4 + 52 + (tree + "/new").size() + 1);  // two table slots, a record
  int sawOld = 0;
  int sawNew = 0;
  int leftovers = 0;
  auto temporaries = [this] {
    std::vector<std::string> names = Listing(home.Path());
    std::erase_if(names, [](const std::string& name) { return name.rfind("krelby.dat.tmp", 0) != 0; });
    return names;
  };
  for (int delayMs : {0, 5, 10, 20, 30, 45, 60, 80, 110, 150, 200, 300}) {
    SCOPED_TRACE(delayMs);
    WriteFile(database, old);
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(home.Path().c_str()) != 0 || freopen("/dev/null", "w", stdout) == nullptr) {
        _exit(126);
      }
      execl(KRELBY_PATH, "krelby", "-q", tree.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string now = ReadFile(database);
    EXPECT_TRUE(now == old || now == fresh) << "a mix of " << now.size() << " bytes";
    sawOld += now == old ? 1 : 0;
    sawNew += now == fresh ? 1 : 0;
    leftovers += static_cast<int>(temporaries().size());  // a killed save may leave its temporary
  }
  // Which of the two each kill left depends on timing; both are recorded for the report.
  RecordProperty("killed_before_rename", sawOld);
  RecordProperty("killed_after_rename", sawNew);
  RecordProperty("temporaries_seen_after_kills", leftovers);
  // The next run that holds the lock removes whatever the killed saves left.
  const KrelbyRun last = RunKrelby({"-q", tree}, {.directory = home.Path()});
  ASSERT_EQ(last.result.status, 0) << last.result.out;
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(ReadFile(database), fresh);
}

// Damaged files are refused before anything is deleted or written: never overwritten, and the
// scan that would have deleted duplicates does not start.
TEST_F(SaveFault, ADamagedDatabaseIsNeverOverwritten) {
  WriteFile(tree + "/a", "duplicated");
  WriteFile(tree + "/b", "distinct");
  const std::string database = home / "k.dat";
  ASSERT_EQ(RunKrelby({"-l", database, tree}, {.directory = home.Path()}).result.status, 0);
  const std::string good = ReadFile(database);
  WriteFile(tree + "/copy", "duplicated");  // a run that loads would delete this with d

  std::vector<std::pair<std::string, std::string>> damaged;
  for (std::size_t length = 1; length < good.size(); ++length) {
    damaged.emplace_back("truncated to " + std::to_string(length), good.substr(0, length));
  }
  auto patched = [&good](std::size_t at, std::string bytes) {
    std::string d = good;
    d.replace(at, bytes.size(), bytes);
    return d;
  };
  const std::size_t firstRecord = 13 + 4 * 4;
  damaged.emplace_back("PathCount past the end", patched(5, std::string("\xff\xff\0\0", 4)));
  damaged.emplace_back("ContentCount past the end", patched(9, std::string("\0\0\1\0", 4)));
  damaged.emplace_back("offset past the end", patched(13, std::string("\0\0\0\x10", 4)));
  damaged.emplace_back("huge NameLength", patched(firstRecord + 50, std::string("\xff\xff", 2)));
  damaged.emplace_back("FileName without its NUL", good.substr(0, good.size() - 1) + "x");
  damaged.emplace_back("version 2", patched(4, std::string("\2", 1)));

  for (const auto& [why, bytes] : damaged) {
    SCOPED_TRACE(why);
    WriteFile(database, bytes);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-dl", database, tree}, std::vector<std::string>{"-rl", database}}) {
      const KrelbyRun run = RunKrelby(args, {.directory = home.Path()});
      EXPECT_EQ(run.result.signal, 0);
      EXPECT_EQ(run.result.status, 255);
      const std::string message = "ERROR: '" + database + "' is not a valid database\n";
      ASSERT_GE(run.result.out.size(), message.size());
      EXPECT_EQ(run.result.out.substr(run.result.out.size() - message.size()), message);
      EXPECT_FALSE(run.reported);
      EXPECT_EQ(ReadFile(database), bytes);
      EXPECT_TRUE(Exists(tree + "/copy"));
    }
  }
}

std::string NotValid(const std::string& name) { return "ERROR: '" + name + "' is not a valid database\n"; }
std::string Unreadable(const std::string& name) { return "ERROR: Unable to read database '" + name + "'\n"; }

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A FIFO, a directory or a device named as a database, to load or to save, stops the run at once:
// nothing is opened that could wait for ever, nothing deleted, nothing written, no lock file left.
TEST_F(SaveFault, ADatabaseNameThatIsNoRegularFileIsRefusedWithoutWaiting) {
  WriteFile(tree + "/a", "duplicated");
  ASSERT_EQ(RunKrelby({"-ql", "good.dat", tree}, {.directory = home.Path()}).result.status, 0);
  WriteFile(tree + "/copy", "duplicated");
  ASSERT_EQ(mkfifo((home / "fifo.dat").c_str(), 0644), 0);
  MakeDirs(home / "dir.dat");
  std::vector<std::string> names = {"fifo.dat", "dir.dat"};
  if (mknod((home / "null.dat").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {  // as /dev/null
    names.push_back("null.dat");
  }
  const std::vector<std::string> before = Listing(home.Path());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-dl", name, tree}, std::vector<std::string>{"-dls", "good.dat", name, tree},
          std::vector<std::string>{"-rl", name}, std::vector<std::string>{"-cs", name, tree}}) {
      SCOPED_TRACE(args[0]);
      const KrelbyRun run = RunKrelby(args, {.directory = home.Path(), .timeoutSeconds = 20});
      EXPECT_EQ(run.result.signal, 0) << "waited for ever";
      EXPECT_EQ(run.result.status, 255);
      EXPECT_TRUE(EndsWith(run.result.out, NotValid(name))) << run.result.out;
      EXPECT_TRUE(Exists(tree + "/copy"));
      EXPECT_EQ(Listing(home.Path()), before);
    }
  }
}

// The file a save would replace is looked at before anything changes: a file that is no database
// (text, a damaged database) is never overwritten, and neither is one that cannot be read. An
// empty file counts as no database, and a sound one is replaced as always.
TEST_F(SaveFault, TheSaveTargetIsADatabaseOrNothing) {
  ASSERT_EQ(chmod(home.Path().c_str(), 0777), 0);
  WriteFile(tree + "/a", "duplicated");
  ASSERT_EQ(RunKrelby({"-ql", "good.dat", tree}, {.directory = home.Path()}).result.status, 0);
  const std::string good = ReadFile(home / "good.dat");
  WriteFile(tree + "/copy", "duplicated");  // what d would delete
  WriteFile(tree + "/new", "a new file for the saved database");
  struct Case {
    const char* why;
    std::string target;           // the file named by s, or by l with c
    std::string bytes;            // its content before the run
    std::vector<std::string> args;
    std::string refusal;          // empty: the run saves over the target
    uid_t uid = 0;
  };
  const std::vector<Case> cases = {
      {"notes", "notes.txt", "shopping list\n", {"-dqls", "good.dat", "notes.txt", tree}, NotValid("notes.txt")},
      {"damaged", "old.dat", good.substr(0, good.size() - 1), {"-dqls", "good.dat", "old.dat", tree}, NotValid("old.dat")},
      {"a header only", "head.dat", good.substr(0, 13), {"-dqls", "good.dat", "head.dat", tree}, NotValid("head.dat")},
      {"cleared over notes", "notes.txt", "shopping list\n", {"-dqcl", "notes.txt", tree}, NotValid("notes.txt")},
      {"unreadable", "secret.dat", good, {"-dqls", "good.dat", "secret.dat", tree}, Unreadable("secret.dat"), kNobody},
      {"empty", "empty.dat", "", {"-qls", "good.dat", "empty.dat", tree}, ""},
      {"a sound database", "other.dat", good, {"-qls", "good.dat", "other.dat", tree}, ""},
      {"cleared over a database", "other.dat", good, {"-qcl", "other.dat", tree}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    WriteFile(home / c.target, c.bytes);
    ASSERT_EQ(chmod((home / c.target).c_str(), c.uid == 0 ? 0644 : 0600), 0);
    const std::vector<std::string> before = Listing(home.Path());
    const KrelbyRun run = RunKrelby(c.args, {.directory = home.Path(), .uid = c.uid});
    if (!c.refusal.empty()) {
      EXPECT_EQ(run.result.status, 255);
      EXPECT_TRUE(EndsWith(run.result.out, c.refusal)) << run.result.out;
      EXPECT_EQ(ReadFile(home / c.target), c.bytes);
      EXPECT_TRUE(Exists(tree + "/copy"));
      EXPECT_EQ(Listing(home.Path()), before);
    } else {
      EXPECT_EQ(run.result.status, 0) << run.result.out;
      const ParsedDatabase saved = ParseDatabase(ReadFile(home / c.target));
      EXPECT_TRUE(saved.ok);
      EXPECT_EQ(saved.pathCount, 3u);
    }
    EXPECT_EQ(ReadFile(home / "good.dat"), good);
    ASSERT_EQ(unlink((home / c.target).c_str()), 0);
  }
}

// A database name that is a symbolic link leading nowhere (yet) is no database: the run starts
// empty and its save creates the file the link names, through any chain of links, which stay
// links. Where that file cannot be locked the run does not start; where the save fails, the
// status says so and nothing is left.
TEST_F(SaveFault, ADanglingLinkIsSavedToTheFileItNames) {
  WriteFile(tree + "/a", "alpha");
  MakeDirs(home / "store");
  ASSERT_EQ(symlink("store/real.dat", (home / "link.dat").c_str()), 0);
  ASSERT_EQ(symlink("link.dat", (home / "chain.dat").c_str()), 0);
  const RunOptions options{.directory = home.Path()};
  const KrelbyRun first = RunKrelby({"-ql", "chain.dat", tree}, options);
  EXPECT_EQ(first.result.status, 0) << first.result.out;
  EXPECT_EQ(first.entries, 1u);
  char target[256] = {};
  ASSERT_GT(readlink((home / "link.dat").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "store/real.dat");
  EXPECT_TRUE(ParseDatabase(ReadFile(home / "store/real.dat")).ok);
  EXPECT_EQ(Listing(home / "store"), (std::vector<std::string>{"real.dat", "real.dat.lock"}));
  EXPECT_EQ(RunKrelby({"-ql", "link.dat", tree}, options).bytes, 0u) << "loaded through the link";

  ASSERT_EQ(symlink("absent/real.dat", (home / "nowhere.dat").c_str()), 0);
  const KrelbyRun unlockable = RunKrelby({"-ql", "nowhere.dat", tree}, options);
  EXPECT_EQ(unlockable.result.status, 255);
  EXPECT_TRUE(EndsWith(unlockable.result.out, "ERROR: database 'nowhere.dat' cannot be locked\n"));
  const KrelbyRun reader = RunKrelby({"-qnl", "nowhere.dat", tree}, options);
  EXPECT_EQ(reader.result.status, 0);
  EXPECT_EQ(reader.bytes, 5u) << "no database: every file is new";

  ASSERT_EQ(symlink("store/small.dat", (home / "small.dat").c_str()), 0);
  const KrelbyRun failed = RunKrelby({"-ql", "small.dat", tree}, {.directory = home.Path(), .fileSizeLimit = 20});
  EXPECT_EQ(failed.result.status, 1);
  EXPECT_NE(failed.result.out.find("ERROR: Unable to save database 'small.dat'\n"), std::string::npos);
  EXPECT_EQ(Listing(home / "store"), (std::vector<std::string>{"real.dat", "real.dat.lock", "small.dat.lock"}));
  struct stat status {};
  ASSERT_EQ(lstat((home / "small.dat").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// A sound database that cannot be held in memory cannot be read: the run says so and stops. It
// is never called "not a valid database", which would invite deleting it.
TEST_F(SaveFault, ADatabaseTooLargeForTheMemoryLimitIsUnreadable) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any limit here";
#endif
  constexpr std::uint32_t kEntries = 200000;
  const std::string big = BigDatabase(kEntries);  // about 18 MB, and 5 MB of nodes to load it
  WriteFile(home / "big.dat", big);
  MakeDirs(tree);
  int unreadable = 0;
  int loaded = 0;
  for (long megabytes = 8; megabytes <= 48; megabytes += 2) {  // across the image, then the nodes
    SCOPED_TRACE(megabytes);
    const KrelbyRun run =
        RunKrelby({"-qnl", "big.dat", tree}, {.directory = home.Path(), .addressSpaceLimit = megabytes << 20});
    EXPECT_EQ(run.result.signal, 0);
    if (run.result.status == 0) {
      EXPECT_EQ(run.entries, kEntries);
      ++loaded;
    } else {
      EXPECT_EQ(run.result.status, 255);
      const bool cannotRead = EndsWith(run.result.out, Unreadable("big.dat"));
      unreadable += cannotRead ? 1 : 0;
      EXPECT_TRUE(cannotRead || EndsWith(run.result.out, "ERROR: Unable to allocate memory\n")) << run.result.out;
    }
  }
  EXPECT_GT(unreadable, 0);
  EXPECT_GT(loaded, 0);
  EXPECT_EQ(ReadFile(home / "big.dat"), big);
}

}  // namespace
