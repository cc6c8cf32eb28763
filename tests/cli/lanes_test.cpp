// Hashing files side by side changes nothing a run shows or keeps: krelby with all its lanes, a
// copy built to hash one file at a time, and one whose helpers open and read every file ahead of
// the lanes give the same messages, counts, deletions and database bytes on the same trees.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/database_file.h"
#include "tests/support/file_clock.h"
#include "tests/support/krelby_run.h"
#include "tests/support/temp_dir.h"

namespace {

// Deterministic bytes: `size` of them, from a seed.
std::string Content(std::uint32_t seed, std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Files with fixed modification times, so that a tree built twice differs only in its ctimes.
void Put(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  const timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Many files, some equal, in several directories; sizes from empty to several pieces.
void ManyFiles(const std::string& tree) {
  for (std::uint32_t i = 0; i < 120; ++i) {
    const std::uint32_t seed = i % 17;  // files of one seed are equal
    const std::size_t size = seed % 5 == 0 ? 0 : (seed * 104729u) % 200000;
    Put(tree + "/d" + std::to_string(i % 9) + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i),
        Content(seed, size));
  }
}

// One huge file among many small ones, some of them its copies.
void HugeAmongSmall(const std::string& tree) {
  const std::string huge = Content(99, (3u << 20) + 17);
  Put(tree + "/huge", huge);
  for (std::uint32_t i = 0; i < 80; ++i) {
    Put(tree + "/small/" + std::to_string(i), i % 20 == 0 ? huge : Content(i % 11, 100 + i));
  }
}

// Waits until a file written in `dir` gets a change time in a later second than `after`. The walk
// and the commits tell a changed file by its times in whole seconds, so what a run makes of a change
// must not depend on whether a second ends between the change and what it is compared with.
void WaitForASecondAfter(const std::string& dir, time_t after) {
  for (struct stat probe {}; probe.st_ctime <= after; usleep(10000)) {
    WriteFile(dir + "/probe", "");
    ASSERT_EQ(stat((dir + "/probe").c_str(), &probe), 0);
    ASSERT_EQ(unlink((dir + "/probe").c_str()), 0);
  }
}

// Hard links and symbolic links to files beside plain copies.
void Links(const std::string& tree) {
  ManyFiles(tree);
  for (int i = 0; i < 10; ++i) {
    const std::string target = tree + "/d" + std::to_string(i % 9) + "/s" + std::to_string(i % 3) + "/f" +
                               std::to_string(i);
    ASSERT_EQ(link(target.c_str(), (tree + "/hard" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), (tree + "/soft" + std::to_string(i)).c_str()), 0);
  }
}

// Unreadable files among readable ones, for a run as an unprivileged user.
void Unreadable(const std::string& tree) {
  ManyFiles(tree);
  for (int i = 0; i < 120; i += 7) {
    ASSERT_EQ(chmod((tree + "/d" + std::to_string(i % 9) + "/s" + std::to_string(i % 3) + "/f" +
                     std::to_string(i)).c_str(), 0),
              0);
  }
}

// Record bytes with the status-change times zeroed: the one thing a tree built again changes.
std::string WithoutChangeTimes(std::string bytes) {
  for (const ParsedRecord& r : ParseDatabase(bytes).records) {
    bytes.replace(r.offset + 34, 8, 8, '\0');
  }
  return bytes;
}

// Every run (the normal build, the one whose helpers look ahead) did what the first, one file at
// a time, did: the same messages, counts and database.
void ExpectTheSameRuns(const std::vector<KrelbyRun>& runs, const std::vector<std::string>& databases) {
  for (std::size_t other = 1; other < runs.size(); ++other) {
    SCOPED_TRACE(other == 1 ? "krelby" : "helpers looking ahead");
    EXPECT_EQ(runs[0].messages, runs[other].messages);
    EXPECT_EQ(runs[0].bytes, runs[other].bytes);
    EXPECT_EQ(runs[0].entries, runs[other].entries);
    EXPECT_EQ(runs[0].dupes, runs[other].dupes);
    EXPECT_EQ(databases[0], databases[other]);
  }
}

TEST(Lanes, OneFileAtATimeAndAllLanesGiveTheSameRun) {
  struct Case {
    const char* why;
    std::function<void(const std::string&)> build;
    std::string flags;
    bool asNobody = false;
    // Deleting a hard link moves the status-change time of the copy kept: a copy met later is
    // compared with the kept one only while that time stays in the second its entry recorded.
    // The run starts in a later second than its tree was built, so that both runs see it moved.
    bool runInALaterSecond = false;
  };
  const Case cases[] = {
      {"equal files met in different lanes", ManyFiles, "-cqs"},
      {"equal files, reported one by one", ManyFiles, "-cs"},
      {"a huge file in flight while small ones finish", HugeAmongSmall, "-cs"},
      {"hard and symbolic links", Links, "-cs"},
      {"deletions in directories the walk has left", ManyFiles, "-cds"},
      {"deletions among links", Links, "-cds", false, true},
      {"unreadable files, as an ordinary user", Unreadable, "-cs", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedTempDir home;
    ASSERT_EQ(chmod(home.Path().c_str(), 0777), 0);
    const std::string tree = home / "tree";
    std::vector<KrelbyRun> runs;
    std::vector<std::string> databases;
    for (const char* program : {KRELBY_ONE_LANE_PATH, KRELBY_PATH, KRELBY_LOOK_AHEAD_PATH}) {
      c.build(tree);
      if (c.runInALaterSecond) {
        NextSecond();
      }
      RunOptions options{.directory = home.Path()};
      if (c.asNobody) {
        options.uid = kNobody;
      }
      runs.push_back(RunKrelby(program, {c.flags, home / "out.dat", tree}, options));
      ASSERT_EQ(runs.back().result.status, 0) << runs.back().result.out;
      databases.push_back(WithoutChangeTimes(ReadFile(home / "out.dat")));
      std::string rm = "rm -rf '" + tree + "'";
      ASSERT_EQ(std::system(rm.c_str()), 0);
    }
    ExpectTheSameRuns(runs, databases);
    EXPECT_GT(runs[0].dupes + (c.asNobody ? 1 : 0), 0u);
  }
}

// What a run does never depends on how far its walk looks ahead: the normal window and a build
// that commits each file before it looks at the next give the same runs, on histories where the
// walk, looking ahead, would have seen what an earlier commit then changed.
TEST(Lanes, TheWindowNeverChangesWhatARunDoes) {
  struct Case {
    const char* why;
    std::function<void(const std::string&)> build;  // the tree, recorded by a first run
    std::function<void(const std::string&)> edit;   // what changes before the second run
    std::string flags;                                // of the second run, which loads and saves
    // The edit keeps size and modification time: only the change time, in whole seconds, can
    // tell, so it is made in a later second than the first run, for both builds alike.
    bool editInALaterSecond = false;
  };
  auto copiesAndLinks = [](const std::string& tree) {
    for (int i = 0; i < 6; ++i) {
      Put(tree + "/d" + std::to_string(i) + "/f", Content(7, 3000));  // copies, deleted one by one
      ASSERT_EQ(symlink(("../d" + std::to_string((i + 3) % 6) + "/f").c_str(),
                        (tree + "/d" + std::to_string(i) + "/link").c_str()),
                0);  // links to copies the run may delete
    }
  };
  auto changedWithCopiesOfItsPast = [](const std::string& tree) {
    Put(tree + "/known/f", Content(8, 5000));
  };
  auto rewriteAndCopyThePast = [](const std::string& tree) {
    for (int i = 0; i < 6; ++i) {
      Put(tree + "/c" + std::to_string(i) + "/old", Content(8, 5000));  // what known/f held
    }
    Put(tree + "/known/f", Content(9, 6000));  // rewritten: another size, another change time
  };
  auto rewriteKeepingSize = [](const std::string& tree) {
    for (int i = 0; i < 6; ++i) {
      Put(tree + "/c" + std::to_string(i) + "/old", Content(8, 5000));
    }
    // The same size, another change time: in a later second than the one recorded.
    struct stat recorded {};
    ASSERT_EQ(stat((tree + "/known/f").c_str(), &recorded), 0);
    WaitForASecondAfter(tree, recorded.st_ctime);
    Put(tree + "/known/f", Content(10, 5000));
  };
  const Case cases[] = {
      {"links to copies the run deletes", [](const std::string&) {}, copiesAndLinks, "-d"},
      {"a known file rewritten, copies of what it held met around it", changedWithCopiesOfItsPast,
       rewriteAndCopyThePast, "-"},
      {"the same, rewritten keeping its size, with d", changedWithCopiesOfItsPast, rewriteKeepingSize, "-d", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    ScopedTempDir home;
    const std::string tree = home / "tree";
    std::vector<KrelbyRun> runs;
    std::vector<std::string> databases;
    for (const char* program : {KRELBY_ONE_FILE_PATH, KRELBY_PATH, KRELBY_LOOK_AHEAD_PATH}) {
      MakeDirs(tree);
      c.build(tree);
      const RunOptions options{.directory = home.Path()};
      ASSERT_EQ(RunKrelby(program, {"-cqs", home / "out.dat", tree}, options).result.status, 0);
      if (c.editInALaterSecond) {
        NextSecond();
      }
      c.edit(tree);
      runs.push_back(RunKrelby(program, {c.flags + "l", home / "out.dat", tree}, options));
      ASSERT_EQ(runs.back().result.status, 0) << runs.back().result.out;
      const std::string bytes = ReadFile(home / "out.dat");
      for (const ParsedRecord& r : ParseDatabase(bytes).records) {
        struct stat status {};
        EXPECT_EQ(stat(r.fileName.c_str(), &status), 0) << r.fileName << " is recorded but leads nowhere";
      }
      databases.push_back(WithoutChangeTimes(bytes));
      std::string rm = "rm -rf '" + tree + "' '" + home.Path() + "/out.dat'";
      ASSERT_EQ(std::system(rm.c_str()), 0);
    }
    ExpectTheSameRuns(runs, databases);
  }
}

}  // namespace
