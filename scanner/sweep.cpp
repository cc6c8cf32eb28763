/*
 * Keeps one met mark per node of the loaded path block and, after a walk, drops unmet loaded
 * entries under the scan root whose paths no longer resolve. MarkMet finds a mark by the node's
 * offset in LoadedPathNodes, and SweepUnmet reads the mark back the same way while going through
 * PathList.
 */
#include "scanner/sweep.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "scanner/load_save.h"
#include "scanner/run_state.h"

namespace {

// One mark per loaded entry, by its node's place in the loaded block; entries made in this run
// were all met.
std::vector<bool>& Met() {
  static std::vector<bool> met;
  return met;
}

// True only strictly below root: root "/" admits any absolute path, other roots need a following
// '/', so "/a" matches "/a/b" but neither "/ab" nor "/a".
bool Under(const char* path, const char* root, std::size_t rootLength) {
  if (rootLength == 1 && root[0] == '/') {
    return path[0] == '/';
  }
  return std::strncmp(path, root, rootLength) == 0 && path[rootLength] == '/';
}

}  // namespace

void MarkMet(const EntryNode* pathNode) {
  const std::span<const EntryNode> loaded = LoadedPathNodes();
  if (loaded.empty() || pathNode < loaded.data() || pathNode >= loaded.data() + loaded.size()) {
    return;
  }
  std::vector<bool>& met = Met();
  // On the first mark the marks are sized to the loaded block, with every mark unmet.
  if (met.size() != loaded.size()) {
    met.assign(loaded.size(), false);
  }
  met[static_cast<std::size_t>(pathNode - loaded.data())] = true;
}

void SweepUnmet(const char* scanRoot) {
  const std::span<const EntryNode> loaded = LoadedPathNodes();
  const std::vector<bool>& met = Met();
  const std::size_t rootLength = std::strlen(scanRoot);
  for (const EntryNode* node = PathList.first; node != nullptr; node = node->next) {
    const Entry e = node->entry;
    if (node < loaded.data() || node >= loaded.data() + loaded.size() || Get(e, Field::NameLength) == 0) {
      continue;  // made in this run, or removed already
    }
    const auto at = static_cast<std::size_t>(node - loaded.data());
    // A node past the end of the marks was never marked, as when no MarkMet ran.
    if ((at < met.size() && met[at]) || !Under(FileNameOf(e), scanRoot, rootLength)) {
      continue;
    }
    struct stat status {};
    // Only a path that provably leads nowhere is dropped; any other failure, such as EACCES, keeps
    // the entry, and a zero name length marks it removed.
    if (stat(FileNameOf(e), &status) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
      std::printf("'%s' is gone - DELETING OUT OF DB\n", FileNameOf(e));  // even when quiet
      Set(e, Field::NameLength, 0);
    }
  }
}

void ClearMet() { Met().clear(); }
