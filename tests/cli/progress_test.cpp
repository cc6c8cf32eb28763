// A request for progress (SIGUSR1) is answered by one line at the next file the run handles, in
// a scan and in a purge. The runs stop themselves at each step of each deletion (the pausing
// build): the request is sent to the stopped process, so it is taken exactly when it goes on.

#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/krelby_run.h"
#include "tests/support/paused_run.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the pausing build in `directory` with `args`; at its first stop sends SIGUSR1, and lets
// it go on at every stop. Returns its output, one line an element.
std::vector<std::string> RunAskingAtTheFirstDeletion(const std::string& directory,
                                                     const std::vector<std::string>& args) {
  PausedKrelby run(directory, args);
  int stops = 0;
  while (run.NextStop()) {
    if (stops++ == 0) {
      EXPECT_EQ(run.Signal(SIGUSR1), 0);
    }
    run.Continue();
  }
  EXPECT_EQ(stops, 9) << "three steps of each of three deletions, the request at the first";
  std::vector<std::string> lines;
  std::istringstream text(run.Finish());
  for (std::string line; std::getline(text, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The lines between the first deletion and the second: where the request was answered.
std::vector<std::string> BetweenTheDeletions(const std::vector<std::string>& lines) {
  std::vector<std::size_t> deleted;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("- DELETED") != std::string::npos) {
      deleted.push_back(i);
    }
  }
  EXPECT_EQ(deleted.size(), 3u);
  if (deleted.size() != 3) {
    return {};
  }
  return std::vector<std::string>(lines.begin() + static_cast<long>(deleted[0]) + 1,
                                  lines.begin() + static_cast<long>(deleted[1]));
}

std::size_t ProgressLines(const std::vector<std::string>& lines) {
  std::size_t n = 0;
  for (const std::string& line : lines) {
    n += line.rfind("krelby: ", 0) == 0 ? 1 : 0;
  }
  return n;
}

// Three copies in one directory of a file known before: the request made at the first deletion
// is answered at the next copy, whichever it is, and the third gets no line.
struct ThreeCopies {
  ThreeCopies() {
    WriteFile(t / "keep/k", kBytes);
    WriteFile(t / "scan/one", kBytes);
    WriteFile(t / "scan/two", kBytes);
    WriteFile(t / "scan/three", kBytes);
    RunOptions options;
    options.directory = t.Path();
    EXPECT_EQ(RunKrelby({"-ql", db, t / "keep"}, options).result.status, 0);
  }
  const std::string kBytes = std::string(1500000, 'p');  // 1.5 MB
  ScopedTempDir t;
  std::string db = t / "db.dat";
};

TEST(ProgressRun, AScanAnswersARequestAtTheNextFileWithOneLine) {
  ThreeCopies r;
  const std::vector<std::string> lines = RunAskingAtTheFirstDeletion(r.t.Path(), {"-dl", r.db, r.t / "scan"});
  const std::vector<std::string> answered = BetweenTheDeletions(lines);
  ASSERT_EQ(answered.size(), 1u) << ::testing::PrintToString(lines);
  // The walk may have met the other copies, and queued them, before the first was committed; the
  // files hashed and their bytes agree.
  const std::regex line(
      "krelby: [1-3] files seen, (1 hashed \\(1\\.5|2 hashed \\(3\\.0|3 hashed \\(4\\.5) MB\\), 1 dupes, in '" +
      r.t.Path() + "/scan'");
  EXPECT_TRUE(std::regex_match(answered[0], line)) << answered[0];
  EXPECT_EQ(ProgressLines(lines), 1u);
}

TEST(ProgressRun, APurgeAnswersARequestAtTheNextEntryWithOneLine) {
  ThreeCopies r;
  RunOptions options;
  options.directory = r.t.Path();
  ASSERT_EQ(RunKrelby({"-ql", r.db, r.t / "scan"}, options).result.status, 0);  // recorded, not deleted
  const std::vector<std::string> lines = RunAskingAtTheFirstDeletion(r.t.Path(), {"-rl", r.db});
  const std::vector<std::string> answered = BetweenTheDeletions(lines);
  ASSERT_EQ(answered.size(), 1u) << ::testing::PrintToString(lines);
  // Entries after the first of the group: the first copy, then the second.
  EXPECT_EQ(answered[0], "krelby: 2 files seen, 0 hashed (0 B), 1 dupes, in '" + r.t.Path() + "/scan'");
  EXPECT_EQ(ProgressLines(lines), 1u);
}

}  // namespace
