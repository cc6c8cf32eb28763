// Renaming without replacing, both ways: the system's own call where it has one, and the portable
// way (a second hard link, then the old name removed; a look and a rename for what cannot be
// linked, a directory here). Whatever already has the new name is never replaced, and a rename
// that fails leaves the old name as it was.

#include "scanner/rename_no_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "store/handles.h"
#include "tests/support/temp_dir.h"

namespace {

ino_t InodeOf(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

TEST(RenameNoReplace, NeverReplacesAndLeavesTheSourceOnFailure) {
  struct Way {
    const char* name;
    std::function<int(int, const char*, const char*)> rename;
  };
  const Way ways[] = {{"the system's call", RenameNoReplace}, {"the portable way", RenameNoReplacePortable}};
  struct Case {
    const char* why;
    std::function<void(const std::string&)> source;  // makes "from" in the directory
    std::function<void(const std::string&)> target;  // makes "to", or nothing
    int expected;
  };
  const auto file = [](const char* content) {
    return [content](const std::string& path) { WriteFile(path, content); };
  };
  const auto directory = [](const std::string& path) { MakeDirs(path); };
  const auto danglingLink = [](const std::string& path) { ASSERT_EQ(symlink("nowhere", path.c_str()), 0); };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"a file to a free name", file("source"), nothing, 0},
      {"a file onto another file", file("source"), file("target"), EEXIST},
      {"a file onto a directory", file("source"), directory, EEXIST},
      {"a file onto a dangling symbolic link", file("source"), danglingLink, EEXIST},
      {"a directory, which cannot be linked, to a free name", directory, nothing, 0},
      {"a directory onto a file", directory, file("target"), EEXIST},
      {"a symbolic link itself to a free name", danglingLink, nothing, 0},
      {"a name that does not exist", nothing, nothing, ENOENT},
  };
  for (const Way& way : ways) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.why);
      ScopedTempDir t;
      c.source(t / "from");
      c.target(t / "to");
      const ino_t from = InodeOf(t / "from");
      const ino_t to = InodeOf(t / "to");
      const std::string targetContent = ReadFile(t / "to");
      const Fd dir(open(t.Path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_TRUE(dir.Valid());
      EXPECT_EQ(way.rename(dir.Get(), "from", "to"), c.expected);
      if (c.expected == 0) {
        EXPECT_FALSE(Exists(t / "from"));
        EXPECT_EQ(InodeOf(t / "to"), from);
      } else {
        EXPECT_EQ(InodeOf(t / "from"), from) << "the source is left as it was";
        EXPECT_EQ(InodeOf(t / "to"), to) << "the target is never replaced";
        EXPECT_EQ(ReadFile(t / "to"), targetContent);
      }
      EXPECT_EQ(Listing(t.Path()).size(), (from != 0 ? 1u : 0u) + (to != 0 ? 1u : 0u));
    }
  }
}

}  // namespace
