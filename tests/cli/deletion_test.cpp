// Deletions never take the last name of what they keep: real trees, real runs of krelby, with
// the same content reached through linked and mounted directories, hard and symbolic links, the
// run's own database among the files, a second run at once, and a tree changed while a deletion
// is under way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/file_clock.h"
#include "tests/support/krelby_run.h"
#include "tests/support/paused_run.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kPrecious = "precious photo bytes\n";

bool Holds(const std::string& path) { return Exists(path) && ReadFile(path) == kPrecious; }

// A directory of its own, with a database in it.
struct Sandbox {
  // krelby with the test's database, from the test's directory.
  KrelbyRun Krelby(const std::string& flags, const std::string& directory = "") {
    RunOptions options;
    options.directory = t.Path();
    std::vector<std::string> args{flags + "l", db};
    if (!directory.empty()) {
      args.push_back(t / directory);
    }
    KrelbyRun run = RunKrelby(args, options);
    EXPECT_EQ(run.result.status, 0) << run.result.out;
    return run;
  }
  void Link(const std::string& from, const std::string& to) { ASSERT_EQ(link((t / from).c_str(), (t / to).c_str()), 0); }
  void Symlink(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), (t / name).c_str()), 0);
  }
  void Move(const std::string& from, const std::string& to) {
    ASSERT_EQ(rename((t / from).c_str(), (t / to).c_str()), 0);
  }

  ScopedTempDir t;
  std::string db = t / "db.dat";
};

// srv/photos/x and its hard link y are known; then the directory moves to big/ and srv/photos
// becomes a symbolic link to it, so that every name has a second path through srv.
void MovedBehindALink(Sandbox& run) {
  WriteFile(run.t / "srv/photos/x", kPrecious);
  run.Link("srv/photos/x", "srv/photos/y");
  run.Krelby("-", "srv");
  MakeDirs(run.t / "big");
  run.Move("srv/photos", "big/photos");
  run.Symlink(run.t / "big/photos", "srv/photos");
}

// k/link, a symbolic link to h/a, is known; then h/a gets a second name, h/b.
void KeptLinkToTwoNames(Sandbox& run) {
  WriteFile(run.t / "h/a", kPrecious);
  MakeDirs(run.t / "k");
  run.Symlink(run.t / "h/a", "k/link");
  run.Krelby("-", "k");
  run.Link("h/a", "h/b");
}

int Holding(const Sandbox& run, const std::vector<std::string>& names) {
  int holding = 0;
  for (const std::string& name : names) {
    holding += Holds(run.t / name) ? 1 : 0;
  }
  return holding;
}

void KeptLinkStillLeadsToOneName(const Sandbox& r) {
  EXPECT_TRUE(Holds(r.t / "k/link"));
  EXPECT_EQ(Holding(r, {"h/a", "h/b"}), 1);
}

TEST(DeletionRun, NoDeletionTakesTheLastNameOfWhatItKeeps) {
  struct Case {
    const char* why;
    std::function<void(Sandbox&)> run;            // the tree and the runs, the deleting one last
    std::function<void(const Sandbox&)> check;
  };
  const Case cases[] = {
      {"a directory reached through a link, then the purge: one name stays",
       [](Sandbox& r) {
         MovedBehindALink(r);
         r.Krelby("-", "big");
         r.Krelby("-r");
       },
       [](const Sandbox& r) { EXPECT_EQ(Holding(r, {"big/photos/x", "big/photos/y"}), 1); }},
      {"a directory reached through a link, scanned with d: each new path is a known file",
       [](Sandbox& r) {
         MovedBehindALink(r);
         const KrelbyRun scan = r.Krelby("-d", "big");
         EXPECT_EQ(scan.result.out.find("DELETED"), std::string::npos) << scan.result.out;
       },
       [](const Sandbox& r) { EXPECT_EQ(Holding(r, {"big/photos/x", "big/photos/y"}), 2); }},
      {"hard links in one directory, d: one name goes, one stays",
       [](Sandbox& r) {
         WriteFile(r.t / "d/a", kPrecious);
         r.Link("d/a", "d/b");
         r.Krelby("-d", "d");
       },
       [](const Sandbox& r) { EXPECT_EQ(Holding(r, {"d/a", "d/b"}), 1); }},
      {"hard links in two directories, then the purge: one name goes, one stays",
       [](Sandbox& r) {
         WriteFile(r.t / "d1/a", kPrecious);
         MakeDirs(r.t / "d2");
         r.Link("d1/a", "d2/b");
         r.Krelby("-", "d1");
         r.Krelby("-", "d2");
         r.Krelby("-r");
       },
       [](const Sandbox& r) { EXPECT_EQ(Holding(r, {"d1/a", "d2/b"}), 1); }},
      {"a symbolic link to a file, d and purge: the file is the link's own target",
       [](Sandbox& r) {
         WriteFile(r.t / "d/x", kPrecious);
         r.Symlink("x", "d/link");
         r.Krelby("-d", "d");
         r.Krelby("-r");
       },
       [](const Sandbox& r) { EXPECT_TRUE(Holds(r.t / "d/x") && Holds(r.t / "d/link")); }},
      // The link count of the kept copy's file drops with each deletion: only a status taken
      // right before the decision shows that the last name is about to go.
      {"a kept link to a file with two names, then the purge: the link still leads to it",
       [](Sandbox& r) {
         KeptLinkToTwoNames(r);
         r.Krelby("-", "h");
         r.Krelby("-r");
       },
       KeptLinkStillLeadsToOneName},
      {"the same, scanned with d: the name the link leads to is never deleted",
       [](Sandbox& r) {
         KeptLinkToTwoNames(r);
         r.Krelby("-d", "h");
       },
       [](const Sandbox& r) { EXPECT_TRUE(Holds(r.t / "k/link") && Holds(r.t / "h/a")); }},
      {"a link to a directory outside the tree is not entered, so nothing there is deleted",
       [](Sandbox& r) {
         WriteFile(r.t / "tree/x", kPrecious);
         WriteFile(r.t / "outside/y", kPrecious);
         r.Symlink(r.t / "outside", "tree/link");
         r.Krelby("-d", "tree");
       },
       [](const Sandbox& r) { EXPECT_TRUE(Holds(r.t / "tree/x") && Holds(r.t / "outside/y")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox run;
    c.run(run);
    c.check(run);
  }
}

// A second mount of a directory shows its entries again, with the same directory identity.
TEST(DeletionRun, ABindMountIsTheSameDirectory) {
  Sandbox s;
  ScopedTempDir& t = s.t;
  WriteFile(t / "real/x", kPrecious);
  MakeDirs(t / "bound");
  MakeDirs(t / "elsewhere");
  s.Link("real/x", "elsewhere/z");  // a second name the database never sees: x has two links
  s.Krelby("-", "real");
  if (mount((t / "real").c_str(), (t / "bound").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)umount2(at.c_str(), MNT_DETACH); }
  } unmount{t / "bound"};
  const KrelbyRun scan = s.Krelby("-d", "bound");
  EXPECT_EQ(scan.dupes, 0u) << scan.result.out;
  s.Krelby("-r");
  EXPECT_TRUE(Holds(t / "real/x"));
}

// With few descriptors the walk holds only the start directory and the deepest one it is in; the
// ones between are reached again, by name, on the way back. A directory between that was replaced
// meanwhile (here while a deletion deep below it stands) is not the one that was listed: the rest
// of it is not walked, and what the new one holds is left to the next run.
TEST(DeletionRun, ADirectoryReplacedWhileTheWalkIsBelowItIsNotWalkedFurther) {
  Sandbox r;
  WriteFile(r.t / "keep/k", kPrecious);
  r.Krelby("-", "keep");
  // x holds the branch the walk goes down first and, after it, a directory with a file.
  MakeDirs(r.t / "tree/x/a");
  MakeDirs(r.t / "tree/x/b");
  const std::vector<std::string> branches = ListingInWalkOrder(r.t / "tree/x");
  const std::string deep = r.t / ("tree/x/" + branches.at(0) + "/deep");
  WriteFile(r.t / ("tree/x/" + branches.at(1) + "/f"), "listed, never walked\n");
  // Deep down, the duplicate and, after it, a file whose turn commits the duplicate's deletion:
  // with so few descriptors the walk looks no further ahead than one file.
  WriteFile(deep + "/m", "");
  WriteFile(deep + "/n", "");
  const std::vector<std::string> files = ListingInWalkOrder(deep);
  WriteFile(deep + "/" + files.at(0), kPrecious);
  WriteFile(deep + "/" + files.at(1), "met while the deletion stands\n");
  PausedKrelby run(r.t.Path(), {"-dl", r.db, r.t / "tree"}, {.openFilesLimit = 32, .openFilesLimitIsHard = true});
  ASSERT_TRUE(run.NextStop()) << "no deletion was reached";
  r.Move("tree/x", "tree/x.old");
  WriteFile(r.t / ("tree/x/" + branches.at(1) + "/f"), "in the directory that replaced x\n");
  const std::string out = run.Finish();
  EXPECT_EQ(out.find("DELETED"), std::string::npos) << out;
  EXPECT_EQ(out.find("x/" + branches.at(1)), std::string::npos) << out;
  EXPECT_NE(out.find(" 3 entries"), std::string::npos) << out;  // k, and the two files deep down
  EXPECT_TRUE(Holds(r.t / ("tree/x.old/" + branches.at(0) + "/deep/" + files.at(0))));
}

// Between a duplicate's confirmation and its withdrawal, its directory is swapped for a link to
// another directory with a copy of its own, or its name is given to another file: the recorded
// path now leads elsewhere, so nothing is deleted, here or there.
TEST(DeletionRun, APathChangedBeforeTheDeletionKeepsEverything) {
  struct Case {
    const char* why;
    bool purge;
    bool swapDirectory;  // else the file is renamed and another takes its name
  };
  const Case cases[] = {
      {"scan with d, directory swapped", false, true},
      {"purge, directory swapped", true, true},
      {"scan with d, name given to another file", false, false},
      {"purge, name given to another file", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox r;
    WriteFile(r.t / "keep/k", kPrecious);
    WriteFile(r.t / "scan/sub/dup", kPrecious);
    WriteFile(r.t / "elsewhere/dup", kPrecious);
    r.Krelby("-", "keep");
    if (c.purge) {
      r.Krelby("-", "scan");
    }
    PausedKrelby run(r.t.Path(), c.purge ? std::vector<std::string>{"-rl", r.db}
                                         : std::vector<std::string>{"-dl", r.db, r.t / "scan"});
    ASSERT_TRUE(run.NextStop()) << "no deletion was reached";
    if (c.swapDirectory) {
      r.Move("scan/sub", "scan/moved");
      r.Symlink(r.t / "elsewhere", "scan/sub");
    } else {
      r.Move("scan/sub/dup", "scan/sub/old");
      WriteFile(r.t / "scan/sub/dup", kPrecious);
    }
    const std::string out = run.Finish();
    EXPECT_EQ(out.find("DELETED"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 dupes"), std::string::npos) << out;
    EXPECT_TRUE(Holds(r.t / "keep/k") && Holds(r.t / "elsewhere/dup") && Holds(r.t / "scan/sub/dup"));
    EXPECT_TRUE(Holds(r.t / (c.swapDirectory ? "scan/moved/dup" : "scan/sub/old")));
  }
}

void Rewrite(const std::string& path, const std::string& content, std::int64_t mtime) {
  WriteFile(path, content);
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The files a deletion is about to act on change while it stands between its steps: the kept copy
// must still be what was compared, and so must the withdrawn duplicate; otherwise the duplicate
// keeps its name (with whatever it now holds) and nothing is reported or counted.
TEST(DeletionRun, AFileChangedDuringTheDeletionIsKept) {
  struct Case {
    const char* why;
    bool beforeWithdrawal;  // else before the verification
    std::function<void(Sandbox&)> change;
    std::function<void(const Sandbox&)> check;
  };
  auto dupKeeps = [](const std::string& content) {
    return [content](const Sandbox& r) { EXPECT_EQ(ReadFile(r.t / "scan/dup"), content); };
  };
  auto withdrawnName = [](const Sandbox& r) {
    for (const std::string& name : Listing(r.t / "scan")) {
      if (name != "dup") {
        return r.t / ("scan/" + name);
      }
    }
    return std::string();
  };
  const Case cases[] = {
      {"the duplicate rewritten before it is withdrawn", true,
       [](Sandbox& r) { Rewrite(r.t / "scan/dup", "other bytes, not precious\n", 1000000); },
       dupKeeps("other bytes, not precious\n")},
      {"the kept copy deleted before the withdrawal", true,
       [](Sandbox& r) { ASSERT_EQ(unlink((r.t / "keep/k").c_str()), 0); }, dupKeeps(kPrecious)},
      {"the kept copy deleted after the withdrawal", false,
       [](Sandbox& r) { ASSERT_EQ(unlink((r.t / "keep/k").c_str()), 0); }, dupKeeps(kPrecious)},
      {"the kept copy replaced by another file", false,
       [](Sandbox& r) {
         WriteFile(r.t / "keep/new", kPrecious);
         r.Move("keep/new", "keep/k");
       },
       dupKeeps(kPrecious)},
      {"the kept copy rewritten in place, its modification time put back", false,
       [](Sandbox& r) {
         struct stat was {};
         ASSERT_EQ(stat((r.t / "keep/k").c_str(), &was), 0);
         std::string changed = kPrecious;
         changed[0] = 'P';
         WriteFile(r.t / "keep/k", changed);  // same inode, same size
         const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (r.t / "keep/k").c_str(), times, 0), 0);
       },
       dupKeeps(kPrecious)},
      {"the withdrawn duplicate rewritten", false,
       [&](Sandbox& r) { Rewrite(withdrawnName(r), "other bytes, not precious\n", 1000000); },
       dupKeeps("other bytes, not precious\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox r;
    WriteFile(r.t / "keep/k", kPrecious);
    WriteFile(r.t / "scan/dup", kPrecious);
    r.Krelby("-", "keep");
    PausedKrelby run(r.t.Path(), {"-dl", r.db, r.t / "scan"});
    ASSERT_TRUE(run.NextStop()) << "no deletion was reached";
    if (!c.beforeWithdrawal) {
      run.Continue();
      ASSERT_TRUE(run.NextStop()) << "the duplicate was not withdrawn";  // stop 2
    }
    c.change(r);
    const std::string out = run.Finish();
    EXPECT_EQ(out.find("DELETED"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 dupes"), std::string::npos) << out;
    EXPECT_EQ(Listing(r.t / "scan"), std::vector<std::string>{"dup"});
    c.check(r);
  }
}

// Another file takes the duplicate's name while the duplicate stands withdrawn. The removal takes
// the withdrawn name only, so the newcomer stays; and a duplicate that must get its name back (the
// kept copy went) never takes it from the newcomer: it stays under its withdrawn name.
TEST(DeletionRun, ANameTakenDuringTheDeletionKeepsItsNewFile) {
  const std::string newcomer = "a new file under the old name\n";
  for (const bool keptGoes : {false, true}) {
    SCOPED_TRACE(keptGoes ? "before the verification, and the kept copy goes" : "before the removal");
    Sandbox r;
    WriteFile(r.t / "keep/k", kPrecious);
    WriteFile(r.t / "scan/dup", kPrecious);
    r.Krelby("-", "keep");
    PausedKrelby run(r.t.Path(), {"-dl", r.db, r.t / "scan"});
    const int stop = keptGoes ? 2 : 3;
    for (int at = 1; at <= stop; ++at) {
      ASSERT_TRUE(run.NextStop()) << "the deletion did not reach stop " << at;
      if (at < stop) {
        run.Continue();
      }
    }
    if (keptGoes) {
      ASSERT_EQ(unlink((r.t / "keep/k").c_str()), 0);
    }
    WriteFile(r.t / "newcomer", newcomer);
    r.Move("newcomer", "scan/dup");
    const std::string out = run.Finish();
    EXPECT_EQ(ReadFile(r.t / "scan/dup"), newcomer);
    const std::vector<std::string> names = Listing(r.t / "scan");
    if (keptGoes) {
      EXPECT_EQ(out.find("DELETED"), std::string::npos) << out;
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[1].rfind("dup.krelby-duplicate-", 0), 0u) << names[1];
      EXPECT_EQ(ReadFile(r.t / ("scan/" + names[1])), kPrecious);
    } else {
      EXPECT_NE(out.find("' - DELETED"), std::string::npos) << out;
      EXPECT_EQ(names, std::vector<std::string>{"dup"});
      EXPECT_TRUE(Holds(r.t / "keep/k"));
    }
  }
}

// The duplicate is a symbolic link to a file outside the scanned tree. While the link stands
// withdrawn, the file it leads to is replaced by one of equal size and modification time, or is
// itself moved onto the withdrawn name: the name no longer holds what was compared, so nothing is
// removed, and whatever the withdrawn name holds gets the link's name back.
TEST(DeletionRun, ALinkDuplicateChangedDuringTheDeletionIsKept) {
  std::string other = kPrecious;
  other[0] = 'P';
  struct Case {
    const char* why;
    std::function<void(Sandbox&, const std::string&)> change;  // given the withdrawn name
    std::function<void(const Sandbox&)> check;
  };
  const Case cases[] = {
      {"the file it leads to replaced by another of equal size and modification time",
       [&](Sandbox& r, const std::string&) {
         struct stat was {};
         ASSERT_EQ(stat((r.t / "data/f").c_str(), &was), 0);
         WriteFile(r.t / "data/other", other);
         const timespec times[2] = {{0, UTIME_OMIT}, was.st_mtim};
         ASSERT_EQ(utimensat(AT_FDCWD, (r.t / "data/other").c_str(), times, 0), 0);
         r.Move("data/other", "data/f");
       },
       [&](const Sandbox& r) {
         struct stat link {};
         EXPECT_TRUE(lstat((r.t / "scan/link").c_str(), &link) == 0 && S_ISLNK(link.st_mode));
         EXPECT_EQ(ReadFile(r.t / "scan/link"), other);
       }},
      {"the file it leads to moved onto the withdrawn name",
       [](Sandbox& r, const std::string& withdrawn) { r.Move("data/f", "scan/" + withdrawn); },
       [](const Sandbox& r) {
         struct stat file {};
         EXPECT_TRUE(lstat((r.t / "scan/link").c_str(), &file) == 0 && S_ISREG(file.st_mode));
         EXPECT_TRUE(Holds(r.t / "scan/link"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Sandbox r;
    WriteFile(r.t / "keep/k", kPrecious);
    WriteFile(r.t / "data/f", kPrecious);
    MakeDirs(r.t / "scan");
    r.Symlink("../data/f", "scan/link");
    r.Krelby("-", "keep");
    PausedKrelby run(r.t.Path(), {"-dl", r.db, r.t / "scan"});
    ASSERT_TRUE(run.NextStop()) << "no deletion was reached";
    run.Continue();
    ASSERT_TRUE(run.NextStop()) << "the link was not withdrawn";  // stop 2
    const std::vector<std::string> names = Listing(r.t / "scan");
    ASSERT_EQ(names.size(), 1u);
    ASSERT_NE(names[0], "link");
    c.change(r, names[0]);
    const std::string out = run.Finish();
    EXPECT_EQ(out.find("DELETED"), std::string::npos) << out;
    EXPECT_NE(out.find(" 0 dupes"), std::string::npos) << out;
    EXPECT_EQ(Listing(r.t / "scan"), std::vector<std::string>{"link"});
    EXPECT_TRUE(Holds(r.t / "keep/k"));
    c.check(r);
  }
}

// A file system that keeps times in whole seconds (ext4 with small inodes, as older and many
// removable file systems keep them), made in an image and mounted at `Path()`.
class WholeSecondsMount {
 public:
  explicit WholeSecondsMount(const ScopedTempDir& t) : image_(t / "seconds.img"), at_(t / "seconds") {
    MakeDirs(at_);
    const int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ftruncate(fd, 8 << 20) == 0;
    if (fd >= 0) {
      close(fd);
    }
    const std::string make = "mkfs.ext4 -q -F -I 128 '" + image_ + "' >/dev/null 2>&1 && mount -o loop '" + image_ +
                             "' '" + at_ + "' 2>/dev/null";
    mounted_ = sized && std::system(make.c_str()) == 0;
  }
  ~WholeSecondsMount() {
    if (mounted_ && umount2(at_.c_str(), 0) != 0) {
      (void)umount2(at_.c_str(), MNT_DETACH);
    }
  }
  WholeSecondsMount(const WholeSecondsMount&) = delete;
  WholeSecondsMount& operator=(const WholeSecondsMount&) = delete;
  bool Mounted() const { return mounted_; }

 private:
  std::string image_;
  std::string at_;
  bool mounted_ = false;
};

// Where times are whole seconds, a kept copy changed within the second it was compared in keeps
// both its times; only its size, its inode or its link count tells. Grown in place, replaced by a
// file of equal size, or left with no name (still reached through a link to the name the system
// gives a descriptor that holds it open), it is no longer what was compared: the duplicate stays.
TEST(DeletionRun, WhereTimesAreWholeSecondsAChangedKeptCopyIsStillToldApart) {
  Sandbox r;
  const WholeSecondsMount seconds(r.t);
  if (!seconds.Mounted()) {
    GTEST_SKIP() << "cannot make and mount a file system of whole seconds here";
  }
  struct Case {
    const char* name;
    bool throughADescriptor;  // keep/k is a link to a descriptor's name for other/k
    std::function<void(const std::string&)> change;  // of the kept copy, in this directory
  };
  const Case cases[] = {
      {"grown", false, [](const std::string& dir) { WriteFile(dir + "/keep/k", kPrecious + "and more\n"); }},
      {"replaced", false,
       [](const std::string& dir) {
         std::string other = kPrecious;
         other[0] = 'P';
         WriteFile(dir + "/keep/new", other);
         ASSERT_EQ(rename((dir + "/keep/new").c_str(), (dir + "/keep/k").c_str()), 0);
       }},
      {"unnamed", true, [](const std::string& dir) { ASSERT_EQ(unlink((dir + "/other/k").c_str()), 0); }},
      {"rewritten",  // in place, keeping its size
       false,
       [](const std::string& dir) {
         std::string other = kPrecious;
         other[0] = 'P';
         WriteFile(dir + "/keep/k", other);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool withinOneSecond = false;
    for (int attempt = 0; attempt < 5 && !withinOneSecond; ++attempt) {
      const std::string dir = "seconds/" + std::string(c.name) + std::to_string(attempt);
      const std::string keep = r.t / (dir + "/keep/k");
      r.db = r.t / (std::string(c.name) + std::to_string(attempt) + ".dat");
      WaitForRoom(std::chrono::milliseconds(400));  // a few hundred milliseconds of work at most
      int held = -1;
      if (c.throughADescriptor) {
        WriteFile(r.t / (dir + "/other/k"), kPrecious);
        held = open((r.t / (dir + "/other/k")).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        MakeDirs(r.t / (dir + "/keep"));
        r.Symlink("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(held), dir + "/keep/k");
      } else {
        WriteFile(keep, kPrecious);
      }
      WriteFile(r.t / (dir + "/scan/dup"), kPrecious);
      r.Krelby("-", dir + "/keep");
      PausedKrelby run(r.t.Path(), {"-dl", r.db, r.t / (dir + "/scan")});
      ASSERT_TRUE(run.NextStop()) << "no deletion was reached";
      run.Continue();
      ASSERT_TRUE(run.NextStop()) << "the duplicate was not withdrawn";  // stop 2
      struct stat before {};
      struct stat after {};
      ASSERT_EQ(stat(keep.c_str(), &before), 0);
      c.change(r.t / dir);
      ASSERT_EQ(stat(keep.c_str(), &after), 0);
      withinOneSecond = after.st_ctime == before.st_ctime && after.st_mtime == before.st_mtime;
      const std::string out = run.Finish();
      if (withinOneSecond) {  // else the times tell, and the attempt proves nothing
        EXPECT_EQ(out.find("DELETED"), std::string::npos) << out;
        EXPECT_TRUE(Holds(r.t / (dir + "/scan/dup")));
      }
      if (held >= 0) {
        close(held);
      }
    }
    EXPECT_TRUE(withinOneSecond) << "no attempt fitted within one second";
  }
}

// Every file under `dir`, at any depth, that holds `content`.
int CountHolding(const std::string& dir, const std::string& content) {
  int count = 0;
  for (const std::string& name : Listing(dir)) {
    const std::string path = dir + "/" + name;
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      count += CountHolding(path, content);
    } else if (S_ISREG(status.st_mode) && ReadFile(path) == content) {
      ++count;
    }
  }
  return count;
}

// Two new subdirectories of `dir`, in the order the walk meets them.
std::pair<std::string, std::string> TwoDirectoriesInWalkOrder(const std::string& dir) {
  MakeDirs(dir + "/a");
  MakeDirs(dir + "/b");
  const std::vector<std::string> order = ListingInWalkOrder(dir);
  return {order.at(0), order.at(1)};
}

// Two runs with two databases over one tree, each knowing the other's duplicate first: each would
// delete the copy the other keeps. Whichever way they meet, a copy stays. The second run meets the
// first run's withdrawn duplicate before the copy the first run keeps: the withdrawn name is new
// to it, and it would keep that and delete the other.
TEST(DeletionRun, TwoRunsAtOnceNeverDeleteBothCopies) {
  struct Case {
    const char* why;
    bool bothStand;  // both stand ready to remove at once; else the second runs whole meanwhile
  };
  for (const Case c : {Case{"the second run whole while the first stands ready to remove", false},
                       Case{"both stand ready to remove at once", true}}) {
    SCOPED_TRACE(c.why);
    Sandbox r;
    const std::string db1 = r.t / "db1.dat";
    const std::string db2 = r.t / "db2.dat";
    const auto [metFirst, metSecond] = TwoDirectoriesInWalkOrder(r.t / "tree");
    WriteFile(r.t / ("tree/" + metSecond + "/x"), kPrecious);  // known first to the first run
    WriteFile(r.t / ("tree/" + metFirst + "/y"), kPrecious);   // known first to the second run
    ASSERT_EQ(RunKrelby({"-ql", db1, r.t / ("tree/" + metSecond)}).result.status, 0);
    ASSERT_EQ(RunKrelby({"-ql", db2, r.t / ("tree/" + metFirst)}).result.status, 0);
    ScopedTempDir elsewhere;  // the second run's output goes beside the tree, not into it
    // The first run stands with its duplicate withdrawn and both files verified (stop 3).
    PausedKrelby first(r.t.Path(), {"-dql", db1, r.t / "tree"});
    for (int stop = 1; stop <= 3; ++stop) {
      ASSERT_TRUE(first.NextStop()) << "the first run did not reach stop " << stop;
      if (stop < 3) {
        first.Continue();
      }
    }
    if (c.bothStand) {
      // The second goes as far as it can towards the same moment; then the first removes.
      PausedKrelby second(elsewhere.Path(), {"-dql", db2, r.t / "tree"});
      for (int stop = 1; stop <= 3 && second.NextStop(); ++stop) {
        if (stop < 3) {
          second.Continue();
        }
      }
      first.Finish();
      second.Finish();
    } else {
      const KrelbyRun second = RunKrelby({"-dql", db2, r.t / "tree"});
      EXPECT_EQ(second.result.status, 0) << second.result.out;
    }
    first.Finish();
    EXPECT_GE(CountHolding(r.t / "tree", kPrecious), 1);
  }
}

// The run's own database, and a backup of it, inside the scanned tree: whichever of the two the
// walk meets first, the database is never the kept copy and never deleted, so the backup stays,
// whether the scan deletes or the purge does. For the purge the backup is taken again after the
// run that recorded both, so that it holds the database's bytes as they are then.
TEST(DeletionRun, TheRunsOwnDatabaseIsNeverTheKeptCopy) {
  for (const bool purge : {false, true}) {
    for (const bool databaseFirst : {true, false}) {
      SCOPED_TRACE(std::string(purge ? "recorded, then purged" : "scanned with d") +
                   (databaseFirst ? ", the database met first" : ", the backup met first"));
      Sandbox r;
      const auto [first, second] = TwoDirectoriesInWalkOrder(r.t / "tree");
      r.db = r.t / ("tree/" + (databaseFirst ? first : second) + "/krelby.dat");
      const std::string backup = r.t / ("tree/" + (databaseFirst ? second : first) + "/backup.dat");
      WriteFile(r.t / "tree/photo.jpg", "photo\n");
      r.Krelby("-q", "tree");
      WriteFile(backup, ReadFile(r.db));
      if (purge) {
        r.Krelby("-q", "tree");
        WriteFile(backup, ReadFile(r.db));
      }
      const std::string bytes = ReadFile(backup);
      const KrelbyRun run = purge ? r.Krelby("-r") : r.Krelby("-d", "tree");
      EXPECT_EQ(run.dupes, 0u) << run.result.out;
      EXPECT_EQ(ReadFile(backup), bytes);
      EXPECT_TRUE(Exists(r.db));
    }
  }
}

// photos/a.jpg has a second name, backup/a.jpg, and favorites/a.jpg is a symbolic link to it.
// Deleting photos/a.jpg as a copy of backup/a.jpg would leave the known link leading nowhere: it
// is reported as a duplicate that cannot be deleted. A new link to a known file is a name of its
// own and may go.
TEST(DeletionRun, ANameAKnownEntryLeadsToIsNeverDeleted) {
  Sandbox r;
  WriteFile(r.t / "photos/a.jpg", kPrecious);
  MakeDirs(r.t / "backup");
  MakeDirs(r.t / "favorites");
  r.Link("photos/a.jpg", "backup/a.jpg");
  r.Symlink("../photos/a.jpg", "favorites/a.jpg");
  r.Krelby("-q", "favorites");
  r.Krelby("-q", "backup");
  const KrelbyRun photos = r.Krelby("-d", "photos");
  EXPECT_EQ(photos.messages, std::vector<std::string>{"'" + (r.t / "photos/a.jpg") + "' IS a DUPE with '" +
                                                      (r.t / "backup/a.jpg") + "' - UNABLE TO DELETE"});
  EXPECT_EQ(photos.dupes, 1u);
  EXPECT_TRUE(Holds(r.t / "favorites/a.jpg") && Holds(r.t / "photos/a.jpg"));

  MakeDirs(r.t / "links");
  r.Symlink("../photos/a.jpg", "links/again");
  const KrelbyRun links = r.Krelby("-d", "links");
  EXPECT_EQ(links.messages, std::vector<std::string>{"'" + (r.t / "links/again") + "' IS a DUPE with '" +
                                                     (r.t / "backup/a.jpg") + "' - DELETED"});
  EXPECT_FALSE(Exists(r.t / "links/again"));
  EXPECT_TRUE(Holds(r.t / "favorites/a.jpg") && Holds(r.t / "photos/a.jpg"));
}

// A file bind-mounted over another shows the same inode, with one link, under a second name: no
// copy of itself for the scan, nor for the purge once both paths are recorded (its name there,
// a mount point, could not even be withdrawn).
TEST(DeletionRun, AFileMountedOverAnotherIsTheSameFile) {
  Sandbox s;
  WriteFile(s.t / "real/x", kPrecious);
  WriteFile(s.t / "other/y", "placeholder");
  s.Krelby("-", "real");
  if (mount((s.t / "real/x").c_str(), (s.t / "other/y").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)umount2(at.c_str(), MNT_DETACH); }
  } unmount{s.t / "other/y"};
  const KrelbyRun scan = s.Krelby("-d", "other");
  EXPECT_EQ(scan.dupes, 0u) << scan.result.out;
  const KrelbyRun purge = s.Krelby("-r");  // its two paths are recorded: still one file
  EXPECT_EQ(purge.dupes, 0u) << purge.result.out;
  EXPECT_TRUE(Holds(s.t / "real/x"));
}

// An overlay mount beside its layers, as container runtimes keep them: the merged directory shows
// the layers' files under another device number with the same inode numbers. Each is one file
// with what it shows, never a copy of it: a first run reports no duplicate, with d or without, nor
// does any run after it, and the purge deletes nothing.
TEST(DeletionRun, AnOverlayShowsItsLayersFilesNotCopiesOfThem) {
  Sandbox s;
  WriteFile(s.t / "t/upper/f", kPrecious);
  WriteFile(s.t / "t/lower/g", "lower layer bytes\n");
  MakeDirs(s.t / "t/work");
  MakeDirs(s.t / "t/merged");
  const std::string options = "lowerdir=" + (s.t / "t/lower") + ",upperdir=" + (s.t / "t/upper") +
                              ",workdir=" + (s.t / "t/work");
  if (mount("overlay", (s.t / "t/merged").c_str(), "overlay", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount an overlay here";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { (void)umount2(at.c_str(), MNT_DETACH); }
  } unmount{s.t / "t/merged"};
  for (const std::string first : {"-", "-d"}) {
    SCOPED_TRACE("first run " + first);
    s.db = s.t / ("db" + first + ".dat");
    for (const std::string& flags : {first, std::string("-d"), std::string("-")}) {
      const KrelbyRun scan = s.Krelby(flags, "t");
      EXPECT_EQ(scan.dupes, 0u) << scan.result.out;
    }
    s.Krelby("-r");
  }
  EXPECT_TRUE(Holds(s.t / "t/upper/f") && Holds(s.t / "t/merged/f"));
  EXPECT_EQ(ReadFile(s.t / "t/lower/g"), "lower layer bytes\n");
  EXPECT_EQ(ReadFile(s.t / "t/merged/g"), "lower layer bytes\n");
}

}  // namespace
