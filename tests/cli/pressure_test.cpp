// Runs short of memory or of descriptors: each ends honestly, with nothing skipped for good, no
// crash, and a database true to the tree.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/database_file.h"
#include "tests/support/krelby_run.h"
#include "tests/support/temp_dir.h"

namespace {

std::string Content(int i) { return "content number " + std::to_string(i) + "\n"; }

// Every regular file under `dir`, by path, with what it holds.
void Collect(const std::string& dir, std::map<std::string, std::string>& files) {
  for (const std::string& name : Listing(dir)) {
    const std::string path = dir + "/" + name;
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
      continue;
    }
    if (S_ISDIR(status.st_mode)) {
      Collect(path, files);
    } else if (S_ISREG(status.st_mode)) {
      files[path] = ReadFile(path);
    }
  }
}

// A tree of `count` files in 40 directories; every third one a copy of an earlier content.
void ManyFiles(const std::string& tree, int count) {
  for (int i = 0; i < count; ++i) {
    WriteFile(tree + "/d" + std::to_string(i % 40) + "/f" + std::to_string(i), Content(i % 3 == 2 ? i / 3 : i));
  }
}

// Under every limit of the address space from too small to start up to enough for the whole run,
// a deleting run ends in one of three ways, never by a signal: refused at its start (255, nothing
// changed), stopped short of memory (1, with its message and a database true to the tree), or
// complete (0). Whatever it deleted, every content is still there.
TEST(Pressure, ShortOfMemoryAnywhereEndsHonestly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than any limit here allows";
#endif
  ScopedTempDir home;
  const std::string tree = home / "tree";
  const std::string db = home / "db.dat";
  constexpr int kFiles = 1500;
  std::set<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    contents.insert(Content(i % 3 == 2 ? i / 3 : i));
  }
  std::map<int, int> outcomes;
  bool fresh = false;
  for (long megabytes = 4; megabytes <= 64; ++megabytes) {
    SCOPED_TRACE(std::to_string(megabytes) + " MiB");
    if (!fresh) {
      std::string rm = "rm -rf '" + tree + "' '" + db + "'";
      ASSERT_EQ(std::system(rm.c_str()), 0);
      ManyFiles(tree, kFiles);
      fresh = true;
    }
    const KrelbyRun run = RunKrelby({"-cdql", db, tree}, {.directory = home.Path(), .addressSpaceLimit = megabytes << 20});
    ASSERT_EQ(run.result.signal, 0) << run.result.out;
    if (run.result.status == 127 && run.result.out.empty()) {
      continue;  // too little to start the program at all
    }
    ++outcomes[run.result.status];
    fresh = run.result.status == 255;
    std::map<std::string, std::string> files;
    Collect(tree, files);
    std::set<std::string> left;
    for (const auto& [path, content] : files) {
      left.insert(content);
    }
    EXPECT_EQ(left, contents);  // no copy lost
    switch (run.result.status) {
      case 255:
        EXPECT_NE(run.result.out.find("ERROR: Unable to allocate memory"), std::string::npos) << run.result.out;
        EXPECT_EQ(files.size(), static_cast<std::size_t>(kFiles));
        EXPECT_FALSE(Exists(db));
        break;
      case 1:
      case 0: {
        EXPECT_EQ(run.result.out.find("ERROR: Unable to allocate memory") != std::string::npos,
                  run.result.status == 1)
            << run.result.out;
        const ParsedDatabase saved = ParseDatabase(ReadFile(db));
        ASSERT_TRUE(saved.ok || (run.result.status == 1 && !Exists(db))) << run.result.out;
        for (const ParsedRecord& r : saved.records) {
          EXPECT_EQ(files.count(r.fileName), 1u) << r.fileName << " is recorded but not there";
        }
        if (run.result.status == 0) {
          EXPECT_EQ(saved.records.size(), contents.size());  // every file met, the copies deleted
        }
        break;
      }
      default:
        ADD_FAILURE() << "exit status " << run.result.status << "\n" << run.result.out;
    }
    if (run.result.status == 0) {
      break;
    }
  }
  EXPECT_GT(outcomes[255], 0);
  EXPECT_GT(outcomes[1], 0);
  EXPECT_EQ(outcomes[0], 1);
}

// The helpers' blocks for what they read ahead are a help, never a need: under a limit of the
// address space that leaves room for the run and for the helpers' stacks, but not for those
// blocks, the build whose helpers look ahead of every walk completes its run as krelby does,
// rather than stopping short of memory.
TEST(Pressure, HelpersNeedNoMemoryTheRunLacks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer needs more address space than any limit here allows";
#endif
  ScopedTempDir home;
  const std::string tree = home / "tree";
  ManyFiles(tree, 1500);
  const std::vector<std::string> args{"-cql", home / "db.dat", tree};
  long enough = 0;  // the least limit, in MiB, under which krelby completes the run
  KrelbyRun plain;
  for (long megabytes = 4; megabytes <= 64 && enough == 0; ++megabytes) {
    plain = RunKrelby(args, {.directory = home.Path(), .addressSpaceLimit = megabytes << 20});
    enough = plain.result.status == 0 ? megabytes : 0;
  }
  ASSERT_NE(enough, 0) << plain.result.out;
  constexpr long kRoomForStacks = 6;  // the first helpers' stacks take 2 MiB; their blocks 12
  const KrelbyRun helped = RunKrelby(KRELBY_LOOK_AHEAD_PATH, args,
                                     {.directory = home.Path(), .addressSpaceLimit = (enough + kRoomForStacks) << 20});
  ASSERT_EQ(helped.result.status, 0) << helped.result.out;
  EXPECT_EQ(helped.entries, plain.entries);
  EXPECT_EQ(helped.dupes, plain.dupes);
}

// With a limit of 32 open files (soft and hard), a tree deeper than that is walked whole, and
// every copy made later, at any depth, is found; by krelby, and with the helpers reading ahead.
TEST(Pressure, FewDescriptorsAndADeepTreeSkipNothing) {
  for (const char* program : {KRELBY_PATH, KRELBY_LOOK_AHEAD_PATH}) {
    SCOPED_TRACE(program);
    ScopedTempDir home;
    const std::string tree = home / "tree";
    std::string dir = tree;
    std::vector<std::string> levels;
    for (int depth = 0; depth < 80; ++depth) {
      dir += "/d" + std::to_string(depth);
      levels.push_back(dir);
      WriteFile(dir + "/f", Content(depth));
    }
    const RunOptions few{.directory = home.Path(), .openFilesLimit = 32, .openFilesLimitIsHard = true};
    const KrelbyRun first = RunKrelby(program, {"-ql", home / "db.dat", tree}, few);
    ASSERT_EQ(first.result.status, 0) << first.result.out;
    EXPECT_EQ(first.entries, 80u);
    int copies = 0;
    for (int depth = 0; depth < 80; depth += 3, ++copies) {
      WriteFile(levels[static_cast<std::size_t>(depth)] + "/copy", Content((depth * 7) % 80));
    }
    const KrelbyRun second = RunKrelby(program, {"-ql", home / "db.dat", tree}, few);
    ASSERT_EQ(second.result.status, 0) << second.result.out;
    EXPECT_EQ(second.dupes, static_cast<std::uint64_t>(copies));
    EXPECT_EQ(second.entries, static_cast<std::uint64_t>(80 + copies));
  }
}

// Thousands of files in one directory and hundreds of directories beside them, with the helpers
// reading ahead of every walk and every read under a limit of open files that leaves them a few
// dozen: nothing runs out, nothing is skipped, and every copy is found.
TEST(Pressure, HelpersStayWithinTheDescriptorsOnABroadTree) {
  ScopedTempDir home;
  const std::string tree = home / "tree";
  constexpr int kFiles = 6000;
  constexpr int kDirectories = 700;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(tree + "/one/f" + std::to_string(i), Content(i % 5000));  // 1000 copies
  }
  for (int i = 0; i < kDirectories; ++i) {
    WriteFile(tree + "/d" + std::to_string(i) + "/f", Content(100000 + i));
  }
  const RunOptions few{.directory = home.Path(), .openFilesLimit = 512, .openFilesLimitIsHard = true};
  const KrelbyRun run = RunKrelby(KRELBY_LOOK_AHEAD_PATH, {"-cql", home / "db.dat", tree}, few);
  ASSERT_EQ(run.result.status, 0) << run.result.out;
  EXPECT_TRUE(run.result.err.empty()) << run.result.err;
  EXPECT_EQ(run.entries, static_cast<std::uint64_t>(kFiles + kDirectories));
  EXPECT_EQ(run.dupes, 1000u);
}

}  // namespace
