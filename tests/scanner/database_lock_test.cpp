// Which files are this run's own databases: those it loads, the one its save replaces (as it is at
// the start), and the lock files it holds. Whatever else has their content or their name is not.

#include "scanner/database_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "scanner/load_save.h"
#include "scanner/run_state.h"
#include "tests/support/temp_dir.h"

namespace {

bool IsRunDatabase(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return IsRunDatabaseFile(status);
}

TEST(RunDatabaseFiles, AreTheLoadedAndSavedDatabasesAndTheHeldLocks) {
  ScopedTempDir home;
  const std::string empty(std::string("QD\0\0\1", 5) + std::string(8, '\0'));  // a sound database
  WriteFile(home / "loaded.dat", empty);
  WriteFile(home / "saved.dat", empty);
  WriteFile(home / "copy.dat", empty);
  WriteFile(home / "other.dat", empty);
  WriteFile(home / "other.dat.lock", "");
  CreateRunState();
  const std::string loaded = home / "loaded.dat";
  const std::string saved = home / "saved.dat";
  ASSERT_EQ(LockDatabase(loaded.c_str()), LockResult::kLocked);
  ASSERT_EQ(LoadDatabase(loaded.c_str()), LoadResult::kLoaded);
  ASSERT_EQ(CheckSaveTarget(saved.c_str()), LoadResult::kLoaded);
  ASSERT_EQ(link(loaded.c_str(), (home / "hard.dat").c_str()), 0);
  ASSERT_EQ(symlink("saved.dat", (home / "soft.dat").c_str()), 0);

  EXPECT_TRUE(IsRunDatabase(loaded));
  EXPECT_TRUE(IsRunDatabase(saved));
  EXPECT_TRUE(IsRunDatabase(home / "loaded.dat.lock"));
  EXPECT_TRUE(IsRunDatabase(home / "hard.dat")) << "another name of the loaded file";
  EXPECT_TRUE(IsRunDatabase(home / "soft.dat")) << "a link to the saved one leads to it";
  EXPECT_FALSE(IsRunDatabase(home / "copy.dat")) << "the same bytes in another file";
  EXPECT_FALSE(IsRunDatabase(home / "other.dat"));
  EXPECT_FALSE(IsRunDatabase(home / "other.dat.lock")) << "a lock file this run does not hold";

  // A file put in the saved one's place later is not the file the run started with.
  WriteFile(home / "new.dat", empty);
  ASSERT_EQ(std::rename((home / "new.dat").c_str(), saved.c_str()), 0);
  EXPECT_FALSE(IsRunDatabase(saved));
  EXPECT_TRUE(IsRunDatabase(loaded));
}

}  // namespace
