// How far the walk runs ahead of the commits changes nothing a run shows or keeps. From a seed, a
// small random tree (copies, hard and symbolic links, empty files, files equal in size only) goes
// through a history of runs with random option words and random edits between them; the history
// is played twice from scratch at the same path, once with krelby (or with the build whose helpers
// look ahead of every walk) and once with a build that commits each file before it looks at the
// next, and after every run both must have printed,
// counted, kept and saved the same. Neither may crash, write to standard error or delete the last
// file that holds some bytes.
//
//   KRELBY_SEEDS=N        seeds 1..N (default 200, 20 under the sanitizers)
//   KRELBY_FIRST_SEED=S   start at S instead of 1
//   KRELBY_SEED=S         this one seed, with its whole story printed
//
// A history is kept within one second of the clock that stamps files: the walk tells a changed
// file by its times in whole seconds, so a status change (a hard link's sibling deleted, a rename)
// must fall in the recorded second in both plays or in neither. A play that crosses a second is
// played again.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/database_file.h"
#include "tests/support/file_clock.h"
#include "tests/support/krelby_run.h"
#include "tests/support/temp_dir.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned kDefaultSeeds = 20;  // a sanitized run costs some twenty times a plain one
#else
constexpr unsigned kDefaultSeeds = 200;
#endif
constexpr int kRunsPerHistory = 4;
constexpr const char* kDatabases[] = {"krelby.dat", "b.dat"};  // in the start directory
constexpr const char* kClock = "clock";                        // beside them: stamped to read the file system's clock

// splitmix64: every choice of a history comes from here, in a fixed order.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(Next() % n); }
  bool Chance(unsigned perMille) { return Below(1000) < perMille; }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(from.size())];
  }

 private:
  std::uint64_t state_;
};

// Deterministic bytes of a content number.
std::string Bytes(std::uint32_t id, std::size_t size) {
  std::string s(size, '\0');
  std::uint64_t x = id * 0x9E3779B97F4A7C15u + 12345;
  for (std::size_t at = 0; at < size; at += 4) {
    x = x * 6364136223846793005u + 1442695040888963407u;
    const auto word = static_cast<std::uint32_t>(x >> 32);
    for (std::size_t i = 0; i < 4 && at + i < size; ++i) {
      s[at + i] = static_cast<char>(word >> (8 * i));
    }
  }
  return s;
}

// A whole file, read at once; empty when it cannot be read.
std::string Slurp(const std::string& path) {
  std::string bytes;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat s {};
  if (fd >= 0 && fstat(fd, &s) == 0) {
    bytes.resize(static_cast<std::size_t>(s.st_size));
    std::size_t have = 0;
    while (have < bytes.size()) {
      const ssize_t got = read(fd, bytes.data() + have, bytes.size() - have);
      if (got <= 0) {
        break;
      }
      have += static_cast<std::size_t>(got);
    }
    bytes.resize(have);
  }
  if (fd >= 0) {
    close(fd);
  }
  return bytes;
}

std::string Join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) {
    line += (line.empty() ? "" : " ") + w;
  }
  return line;
}

struct Content {
  std::uint32_t id;
  std::size_t size;
};

// Makes the tree and its edits. Everything it does is written to `story`; it looks at the tree
// only through sorted listings, so two plays of one seed do the same as long as their trees agree.
class TreeMaker {
 public:
  TreeMaker(std::uint64_t seed, std::string root, std::vector<std::string>& story)
      : rng_(seed),
        root_(std::move(root)),
        story_(story),
        time_(1600000000 + static_cast<std::int64_t>(seed % 1000) * 100000) {}

  void Build() {
    Mkdir("");
    std::vector<std::string> dirs = {""};
    for (std::size_t i = 0, n = 1 + rng_.Below(4); i < n; ++i) {
      dirs.push_back(rng_.Pick(dirs) + "d" + std::to_string(i) + "/");
      Mkdir(dirs.back());
    }
    for (std::size_t i = 0, n = 3 + rng_.Below(4); i < n; ++i) {
      pool_.push_back(NewContent());
    }
    for (std::size_t i = 0, n = 4 + rng_.Below(14); i < n; ++i) {
      const std::string name = rng_.Pick(dirs) + "f" + std::to_string(i);
      Write(name, rng_.Pick(pool_), NextTime());
    }
    for (std::size_t i = 0, n = rng_.Below(4); i < n; ++i) {
      AddHardLink();
    }
    for (std::size_t i = 0, n = rng_.Below(5); i < n; ++i) {
      AddSymbolicLink();
    }
  }

  void Edit() {
    for (std::size_t i = 0, n = 1 + rng_.Below(3); i < n; ++i) {
      EditOnce();
    }
  }

  // An option word of the letters c d l n q r s (or none), the databases its l and s name, and
  // the tree.
  std::vector<std::string> Arguments() {
    if (rng_.Chance(100)) {
      return {root_};
    }
    static constexpr struct {
      char letter;
      unsigned perMille;
    } kLetters[] = {
        {'c', 120},
        {'d', 450},
        {'l', 350},
        {'n', 120},
        {'q', 200},
        {'r', 100},
        {'s', 300}
    };
    std::string letters;
    for (const auto& l : kLetters) {
      if (rng_.Chance(l.perMille)) {
        letters += l.letter;
      }
    }
    for (std::size_t i = letters.size(); i > 1; --i) {
      std::swap(letters[i - 1], letters[rng_.Below(i)]);
    }
    std::vector<std::string> args = {"-" + letters};
    for (char c : letters) {
      if (c == 'l' || c == 's') {
        args.push_back(kDatabases[rng_.Below(2)]);
      }
    }
    args.push_back(root_);
    return args;
  }

 private:
  std::string Full(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  std::int64_t NextTime() { return time_ += 10; }

  // Sizes from empty to a few pieces, most of them small; at most two contents of a piece or more,
  // which keeps a run short under the sanitizers.
  Content NewContent() {
    const std::size_t r = rng_.Below(100);
    const auto large = std::count_if(pool_.begin(), pool_.end(), [](const Content& c) { return c.size >= 65535; });
    std::size_t size = 0;
    if (!pool_.empty() && rng_.Chance(250)) {
      size = rng_.Pick(pool_).size;  // equal in size only
    } else if (r < 8) {
      size = 0;
    } else if (r < 40) {
      size = 1 + rng_.Below(64);
    } else if (r < 84 || large >= 2) {
      size = 65 + rng_.Below(4032);
    } else if (r < 90) {
      size = 65535 + rng_.Below(3);  // one piece, or just over
    } else {
      size = 65538 + rng_.Below(20000);
    }
    return Content{nextId_++, size};
  }

  void Mkdir(const std::string& rel) {
    ASSERT_EQ(mkdir(Full(rel).c_str(), 0755), 0) << rel;
    story_.push_back("mkdir " + rel);
  }

  void SetTime(const std::string& rel, std::int64_t seconds) {
    const timespec times[2] = {
        {seconds, 0},
        {seconds, 0}
    };
    ASSERT_EQ(utimensat(AT_FDCWD, Full(rel).c_str(), times, 0), 0) << rel;
  }

  // Writes in place (a file with other links changes under every name), then sets its time.
  void Write(const std::string& rel, const Content& content, std::int64_t seconds) {
    const int fd = open(Full(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    const std::string bytes = Bytes(content.id, content.size);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << rel;
    ASSERT_EQ(close(fd), 0);
    SetTime(rel, seconds);
    story_.push_back("write " + rel + " content " + std::to_string(content.id) + " (" + std::to_string(content.size) +
                     " bytes) time " + std::to_string(seconds));
  }

  // Everything below the root but directories, sorted; regular files alone when asked.
  std::vector<std::string> Names(bool regularOnly) const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      const std::filesystem::file_status s = e.symlink_status();
      if (s.type() == std::filesystem::file_type::directory ||
          (regularOnly && s.type() != std::filesystem::file_type::regular)) {
        continue;
      }
      names.push_back(e.path().string().substr(root_.size() + 1));
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Directories() const {
    std::vector<std::string> dirs = {""};
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.symlink_status().type() == std::filesystem::file_type::directory) {
        dirs.push_back(e.path().string().substr(root_.size() + 1) + "/");
      }
    }
    std::sort(dirs.begin(), dirs.end());
    return dirs;
  }
  std::string NewName(const std::string& letter) {
    return rng_.Pick(Directories()) + letter + std::to_string(nextName_++);
  }

  void AddHardLink() {
    const std::vector<std::string> files = Names(true);
    if (files.empty()) {
      return;
    }
    const std::string& target = rng_.Pick(files);
    const std::string dir = target.substr(0, target.rfind('/') + 1);
    const std::string name = rng_.Chance(500) ? dir + "h" + std::to_string(nextName_++) : NewName("h");
    ASSERT_EQ(link(Full(target).c_str(), Full(name).c_str()), 0) << name;
    story_.push_back("link " + name + " = " + target);
  }

  // To a file (often one of several copies, so that the run may delete it), to a directory, or
  // to nothing; its target written relative or absolute.
  void AddSymbolicLink() {
    const std::string name = NewName("l");
    const std::size_t kind = rng_.Below(10);
    std::string target;
    if (kind < 6) {
      const std::vector<std::string> files = Names(true);
      target = files.empty() ? "none" : rng_.Pick(files);
    } else if (kind < 8) {
      target = rng_.Pick(Directories());
      target = target.empty() ? "." : target.substr(0, target.size() - 1);
    } else {
      target = "gone" + std::to_string(nextName_++);
    }
    if (rng_.Chance(500)) {
      target = root_ + "/" + target;
    } else {
      for (char c : name) {
        if (c == '/') {
          target = "../" + target;
        }
      }
    }
    ASSERT_EQ(symlink(target.c_str(), Full(name).c_str()), 0) << name;
    story_.push_back("symlink " + name + " -> " + target);
  }

  void EditOnce() {
    const std::vector<std::string> files = Names(true);
    const std::vector<std::string> all = Names(false);
    const std::size_t kind = rng_.Below(100);
    if (kind < 16 && !files.empty()) {
      const Content content = rng_.Chance(300) ? rng_.Pick(pool_) : NewContent();
      pool_.push_back(content);
      Write(rng_.Pick(files), content, NextTime());  // rewritten
    } else if (kind < 28 && !files.empty()) {
      const std::string& rel = rng_.Pick(files);
      Write(rel, Content{nextId_++, std::filesystem::file_size(Full(rel))}, NextTime());  // same size
    } else if (kind < 33 && !files.empty()) {
      // New bytes, same size and modification time: within the recorded second nothing tells, so
      // the entry keeps the old checksums, which no deletion may take for the new bytes.
      const std::string& rel = rng_.Pick(files);
      struct stat before {};
      ASSERT_EQ(stat(Full(rel).c_str(), &before), 0);
      Write(rel, Content{nextId_++, static_cast<std::size_t>(before.st_size)}, before.st_mtime);
    } else if (kind < 46 && !files.empty()) {
      const std::string& rel = rng_.Pick(files);
      SetTime(rel, NextTime());
      story_.push_back("touch " + rel);
    } else if (kind < 60 && !all.empty()) {
      const std::string& from = rng_.Pick(all);
      const std::string to = NewName("r");
      ASSERT_EQ(rename(Full(from).c_str(), Full(to).c_str()), 0) << from;
      story_.push_back("rename " + from + " to " + to);
    } else if (kind < 74 && !all.empty()) {
      const std::string& rel = rng_.Pick(all);
      ASSERT_EQ(unlink(Full(rel).c_str()), 0) << rel;
      story_.push_back("remove " + rel);
    } else if (kind < 88 && !files.empty()) {
      const std::string& from = rng_.Pick(files);
      const std::string to = NewName("c");
      const int fd = open(Full(to).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0) << to;
      const std::string bytes = Slurp(Full(from));
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ASSERT_EQ(close(fd), 0);
      SetTime(to, NextTime());
      story_.push_back("copy " + from + " to " + to);
    } else if (kind < 94) {
      AddHardLink();
    } else {
      AddSymbolicLink();
    }
  }

  Rng rng_;
  std::string root_;
  std::vector<std::string>& story_;
  std::int64_t time_;
  std::vector<Content> pool_;
  std::uint32_t nextId_ = 1;
  int nextName_ = 0;
};

std::string Hex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Equal within one process, which is all the comparison needs.
std::uint64_t Digest(const std::string& bytes) {
  return std::hash<std::string>{}(bytes);
}

// Each content that regular files in the tree hold, with one path that holds it.
using ContentMap = std::map<std::uint64_t, std::string>;

// Every name under `dir` in the order the directory yields it, with its type, and in the tree its
// link count, modification time and content, or its link's target; the tree's contents go to
// `contents`. Beside the tree only names: the databases' bytes are taken apart elsewhere.
void Snapshot(const std::string& dir, const std::string& rel, std::vector<std::string>& lines, ContentMap& contents) {
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) {
    lines.push_back(rel + " (unreadable)");
    return;
  }
  while (const dirent* e = readdir(stream)) {
    const std::string name = e->d_name;
    if (name == "." || name == ".." || (rel.empty() && name == kClock)) {
      continue;
    }
    const std::string path = dir + "/" + name;
    struct stat s {};
    if (lstat(path.c_str(), &s) != 0) {
      lines.push_back(rel + name + " (vanished)");
    } else if (S_ISDIR(s.st_mode)) {
      lines.push_back(rel + name + "/");
      Snapshot(path, rel + name + "/", lines, contents);
    } else if (S_ISLNK(s.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(path.c_str(), target, sizeof target);
      lines.push_back(rel + name + " -> " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
    } else if (rel.empty() && S_ISREG(s.st_mode)) {
      lines.push_back(name);  // the databases, their lock files: made when the run made them
    } else if (S_ISREG(s.st_mode)) {
      const std::uint64_t digest = Digest(Slurp(path));
      contents.emplace(digest, rel + name);
      lines.push_back(rel + name + " links " + std::to_string(s.st_nlink) + " size " + std::to_string(s.st_size) +
                      " time " + std::to_string(s.st_mtime) + " bytes " + Hex(digest));
    } else {
      lines.push_back(rel + name + " mode " + std::to_string(s.st_mode & S_IFMT));
    }
  }
  closedir(stream);
}

ContentMap Contents(const std::string& treeParent) {
  std::vector<std::string> lines;
  ContentMap contents;
  Snapshot(treeParent, "", lines, contents);
  return contents;
}

// A database as lines, its status-change times left out (a tree built again has new ones): the
// counts, every record in file order, both tables by path, and a digest of all the other bytes.
std::vector<std::string> DescribeDatabase(const std::string& path, const std::string& root) {
  if (!Exists(path)) {
    return {"(none)"};
  }
  const std::string bytes = Slurp(path);
  const ParsedDatabase db = ParseDatabase(bytes);
  if (!db.ok) {
    return {"(not a database) " + Hex(Digest(bytes)) + " size " + std::to_string(bytes.size())};
  }
  std::vector<std::string> lines = {"counts " + std::to_string(db.pathCount) + " " + std::to_string(db.contentCount) +
                                    " size " + std::to_string(db.fileSize)};
  std::map<std::uint32_t, std::string> nameAt;
  for (const ParsedRecord& r : db.records) {
    std::string name = r.fileName;
    if (name.compare(0, root.size(), root) == 0) {
      name = "<tree>" + name.substr(root.size());
    }
    nameAt[r.offset] = name;
    std::ostringstream line;
    line << "record " << name << " crc " << std::hex << r.crc32 << " md5 " << r.md5Hex << " pathcrc " << r.pathCRC
         << std::dec << " exdid " << r.exdid << " size " << r.size << " time " << r.lastWrite << " namelength "
         << r.nameLength;
    lines.push_back(line.str());
  }
  for (const auto* table : {&db.pathTable, &db.contentTable}) {
    lines.push_back(table == &db.pathTable ? "path order:" : "content order:");
    for (std::uint32_t offset : *table) {
      lines.push_back("  " + (nameAt.count(offset) != 0 ? nameAt[offset] : "@" + std::to_string(offset)));
    }
  }
  // Every other byte, status-change times zeroed, so that nothing escapes the comparison.
  std::string masked = bytes;
  for (const ParsedRecord& r : db.records) {
    masked.replace(r.offset + 34, 8, 8, '\0');
  }
  lines.push_back("masked bytes " + Hex(Digest(masked)));
  return lines;
}

// What one run left behind, as lines to compare.
struct RunRecord {
  std::string command;
  std::vector<std::string> faults;  // wrong whatever the other play did
  std::vector<std::string> result;  // status, counts and messages
  std::vector<std::string> tree;    // the start directory and the tree, after the run
  std::vector<std::string> databases[2];
};

struct Play {
  std::vector<std::string> story;
  std::vector<RunRecord> runs;
  bool withinOneSecond = false;
};

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The second that the file system stamps on a status change now.
std::int64_t ChangeSecond(const std::string& clock) {
  const int fd = open(clock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  struct stat s {};
  if (fd < 0 || futimens(fd, nullptr) != 0 || fstat(fd, &s) != 0) {
    ADD_FAILURE() << "cannot stamp " << clock;
  }
  if (fd >= 0) {
    close(fd);
  }
  return s.st_ctim.tv_sec;
}

void EmptyDirectory(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::error_code ignored;
    std::filesystem::remove_all(e.path(), ignored);
  }
}

// Where a play happens: the tree below one directory (beside the clock file), the databases in the
// start directory, in memory where the system offers it, since every save flushes its file to disk.
class Places {
 public:
  Places() {
    char pattern[] = "/dev/shm/krelby-property-XXXXXX";
    struct stat shm {};
    start_ = stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && mkdtemp(pattern) != nullptr ? pattern : "";
  }
  ~Places() {
    std::error_code ignored;
    if (!start_.empty()) {
      std::filesystem::remove_all(start_, ignored);
    }
  }
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  const std::string& Start() const { return start_.empty() ? tree_.Path() : start_; }
  const std::string& TreeParent() const { return tree_.Path(); }

 private:
  ScopedTempDir tree_;
  std::string start_;
};

Play PlayHistory(const char* program, const Places& places, std::uint64_t seed) {
  Play play;
  const std::string& home = places.Start();
  EmptyDirectory(home);
  EmptyDirectory(places.TreeParent());
  const std::string root = places.TreeParent() + "/t";
  const std::string clock = places.TreeParent() + "/" + kClock;
  const std::int64_t first = ChangeSecond(clock);
  TreeMaker maker(seed, root, play.story);
  maker.Build();
  for (int run = 0; run < kRunsPerHistory && !::testing::Test::HasFatalFailure(); ++run) {
    if (run > 0) {
      maker.Edit();
    }
    const std::vector<std::string> args = maker.Arguments();
    RunRecord record;
    record.command = Replace(Join(args), root, "<tree>");
    play.story.push_back("krelby " + record.command);
    const ContentMap before = Contents(places.TreeParent());
    const KrelbyRun r = RunKrelby(program, args, RunOptions{.directory = home});
    ContentMap after;
    Snapshot(home, "", record.tree, after);
    if (places.TreeParent() != home) {
      Snapshot(places.TreeParent(), "", record.tree, after);
    }
    for (const auto& [digest, path] : before) {
      if (after.count(digest) == 0) {
        record.faults.push_back("no file holds the bytes of " + path + " any more");
      }
    }
    if (r.result.signal != 0) {
      record.faults.push_back("killed by signal " + std::to_string(r.result.signal));
    }
    if (!r.result.err.empty()) {
      record.faults.push_back("wrote to standard error: " + r.result.err);
    }
    record.result.push_back("status " + std::to_string(r.result.status) + " signal " + std::to_string(r.result.signal) +
                            " report " + (r.reported ? "yes" : "no"));
    record.result.push_back("bytes " + std::to_string(r.bytes) + " entries " + std::to_string(r.entries) + " dupes " +
                            std::to_string(r.dupes));
    for (const std::string& m : r.messages) {
      record.result.push_back(Replace(m, root, "<tree>"));
    }
    for (int d = 0; d < 2; ++d) {
      record.databases[d] = DescribeDatabase(home + "/" + kDatabases[d], root);
    }
    play.runs.push_back(std::move(record));
  }
  play.withinOneSecond = ChangeSecond(clock) == first;
  return play;
}

// The lines of `a` and of `b` outside their longest common subsequence, in order.
std::string Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::vector<std::size_t>> common(n + 1, std::vector<std::size_t>(m + 1, 0));
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      common[i][j] = a[i] == b[j] ? common[i + 1][j + 1] + 1 : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::ostringstream out;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      ++i;
      ++j;
    } else if (j == m || (i < n && common[i + 1][j] >= common[i][j + 1])) {
      out << "    normal only:   " << a[i++] << "\n";
    } else {
      out << "    one file only: " << b[j++] << "\n";
    }
  }
  return out.str();
}

// The first run after which the two plays differ, and how; empty when they agree throughout.
std::string FirstDifference(const Play& normal, const Play& oneFile) {
  for (std::size_t run = 0; run < std::max(normal.runs.size(), oneFile.runs.size()); ++run) {
    if (run >= normal.runs.size() || run >= oneFile.runs.size()) {
      return "the plays have different lengths";
    }
    const RunRecord& a = normal.runs[run];
    const RunRecord& b = oneFile.runs[run];
    std::ostringstream out;
    const auto compare = [&](const char* what, const std::vector<std::string>& x, const std::vector<std::string>& y) {
      if (x != y) {
        out << "  " << what << ":\n" << Difference(x, y);
      }
    };
    if (a.command != b.command) {
      out << "  commands differ: " << a.command << " | " << b.command << "\n";
    }
    compare("output", a.result, b.result);
    compare("tree", a.tree, b.tree);
    compare(kDatabases[0], a.databases[0], b.databases[0]);
    compare(kDatabases[1], a.databases[1], b.databases[1]);
    if (!out.str().empty()) {
      return "after run " + std::to_string(run + 1) + " (krelby " + a.command + "):\n" + out.str();
    }
  }
  return "";
}

// What is wrong in a play by itself: a run that crashed, wrote to standard error, or deleted the
// last copy of some bytes.
std::string Faults(const Play& play, const char* which) {
  std::string text;
  for (std::size_t run = 0; run < play.runs.size(); ++run) {
    for (const std::string& fault : play.runs[run].faults) {
      text += std::string(which) + ", run " + std::to_string(run + 1) + " (krelby " + play.runs[run].command +
              "): " + fault + "\n";
    }
  }
  return text;
}

std::string StoryOf(const Play& play) {
  std::string text;
  std::size_t run = 0;
  for (const std::string& line : play.story) {
    text += "  " + line + "\n";
    if (line.rfind("krelby ", 0) == 0 && run < play.runs.size()) {
      for (const std::string& r : play.runs[run++].result) {
        text += "      " + r + "\n";
      }
    }
  }
  return text;
}

std::uint64_t FromEnvironment(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : otherwise;
}

// How long a play takes: the longest lately, forgetting an old outlier slowly.
struct PlayLength {
  std::chrono::nanoseconds expected{std::chrono::milliseconds(40)};
  void Saw(std::chrono::nanoseconds length) { expected = std::max(length, expected * 7 / 8); }
};

// Both plays of a seed, each within one second of the file system's clock; false when that could
// not be had in a few tries (a machine too slow or too busy).
bool PlayBoth(const char* program, const Places& places, std::uint64_t seed, PlayLength& length, Play& normal,
              Play& oneFile) {
  const auto play = [&](Play& into, const char* program) {
    WaitForRoom(std::min<std::chrono::nanoseconds>(length.expected + std::chrono::milliseconds(20),
                                                   std::chrono::milliseconds(900)));
    const auto start = std::chrono::steady_clock::now();
    into = PlayHistory(program, places, seed);
    length.Saw(std::chrono::steady_clock::now() - start);
  };
  for (int attempt = 0; attempt < 5; ++attempt) {
    play(normal, program);
    play(oneFile, KRELBY_ONE_FILE_PATH);
    if (::testing::Test::HasFatalFailure() || (normal.withinOneSecond && oneFile.withinOneSecond)) {
      return true;
    }
  }
  return false;
}

// The seeds are dealt to a few shards, which the test runner may run side by side. Each seed is
// played by krelby, and by the build whose helpers look ahead of every walk and every read
// (which krelby does only on a cold cache), beside one file at a time.
constexpr int kShards = 2;
class WalkWindow : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(WalkWindow, OneFileAtATimeAndTheNormalWindowGiveTheSameHistories) {
  const char* const program = std::get<0>(GetParam());
  const bool single = std::getenv("KRELBY_SEED") != nullptr;
  const std::uint64_t firstSeed = single ? FromEnvironment("KRELBY_SEED", 1) : FromEnvironment("KRELBY_FIRST_SEED", 1);
  const std::uint64_t seeds = single ? 1 : FromEnvironment("KRELBY_SEEDS", kDefaultSeeds);
  const Places places;
  PlayLength length;
  std::vector<std::uint64_t> failed;
  std::vector<std::uint64_t> untried;
  std::uint64_t dealt = 0;
  for (std::uint64_t seed = firstSeed + static_cast<std::uint64_t>(std::get<1>(GetParam())); seed < firstSeed + seeds;
       seed += kShards) {
    ++dealt;
    Play normal;
    Play oneFile;
    if (!PlayBoth(program, places, seed, length, normal, oneFile)) {
      untried.push_back(seed);
      continue;
    }
    if (HasFatalFailure()) {
      FAIL() << "seed " << seed << ": the tree could not be made\n" << StoryOf(normal);
    }
    if (single) {
      std::printf("seed %llu, played with krelby:\n%s", static_cast<unsigned long long>(seed), StoryOf(normal).c_str());
    }
    const std::string problem =
        Faults(normal, "krelby") + Faults(oneFile, "one file at a time") + FirstDifference(normal, oneFile);
    if (!problem.empty()) {
      failed.push_back(seed);
      if (single || failed.size() <= 5) {
        ADD_FAILURE() << "seed " << seed << ", " << problem << "replay: KRELBY_SEED=" << seed << " "
                      << ::testing::internal::GetArgvs()[0] << "\n";
      }
    }
  }
  const auto list = [](const std::vector<std::uint64_t>& seeds) {
    std::string text;
    for (std::uint64_t s : seeds) {
      text += " " + std::to_string(s);
    }
    return text;
  };
  if (!untried.empty()) {
    std::printf("%zu of %llu seeds not tried, no play of theirs fitted within one second:%s\n", untried.size(),
                static_cast<unsigned long long>(dealt), list(untried).c_str());
  }
  EXPECT_LE(untried.size() * 2, dealt) << "too few seeds tried: the machine is too busy for plays of one second";
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << dealt << " seeds differ:" << list(failed);
}

INSTANTIATE_TEST_SUITE_P(Shard, WalkWindow,
                         ::testing::Combine(::testing::Values(KRELBY_PATH), ::testing::Range(0, kShards)));
INSTANTIATE_TEST_SUITE_P(LookAheadShard, WalkWindow,
                         ::testing::Combine(::testing::Values(KRELBY_LOOK_AHEAD_PATH), ::testing::Range(0, kShards)));

}  // namespace
