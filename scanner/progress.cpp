#include "scanner/progress.h"

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "scanner/run_state.h"

namespace {

volatile sig_atomic_t ProgressAsked = 0;
std::uint64_t FilesSeen = 0;
std::uint64_t FilesHashed = 0;

void AskForProgress(int) { ProgressAsked = 1; }

// A byte count the way a person reads it: "512 B", "3.1 GB" (powers of 1000).
struct Amount {
  double value;
  int decimals;
  const char* unit;
};
Amount InUnits(std::uint64_t bytes) {
  constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  auto value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {  // 999 950 bytes reads "1.0 MB", not "1000.0 kB"
    value /= 1000;
    ++unit;
  }
  return Amount{value, unit == 0 ? 0 : 1, kUnits[unit]};
}

// Prints the line if it was asked for, naming the first `length` bytes of `path` as where the run is.
void AnswerIfAsked(const char* path, std::size_t length) {
  if (ProgressAsked == 0) {
    return;
  }
  ProgressAsked = 0;  // a request arriving from here on gets a line of its own
  const Amount hashed = InUnits(TotalBytes);
  std::printf("krelby: %llu files seen, %llu hashed (%.*f %s), %llu dupes, in '%.*s'\n",
              static_cast<unsigned long long>(FilesSeen), static_cast<unsigned long long>(FilesHashed),
              hashed.decimals, hashed.value, hashed.unit, static_cast<unsigned long long>(DupeCount),
              static_cast<int>(length), path);
  (void)std::fflush(stdout);  // a line asked for now is read now, even through a pipe
}

// The length of the directory part of an absolute path: "/" for a name right under the root.
std::size_t DirectoryLength(const char* path) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    return std::strlen(path);
  }
  return slash == path ? 1 : static_cast<std::size_t>(slash - path);
}

}  // namespace

void StartProgressSignals() {
  struct sigaction action {};
  action.sa_handler = AskForProgress;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;  // no system call of the run fails for a request
  (void)sigaction(SIGUSR1, &action, nullptr);  // cannot fail for a valid signal and handler
#ifdef SIGINFO
  (void)sigaction(SIGINFO, &action, nullptr);
#endif
}

void CountFileSeen(const char* directory) {
  ++FilesSeen;
  AnswerIfAsked(directory, std::strlen(directory));
}

void ReportProgressIfAsked(const char* path) { AnswerIfAsked(path, DirectoryLength(path)); }

void CountEntrySeen(const char* path) {
  ++FilesSeen;
  ReportProgressIfAsked(path);
}

void CountFileHashed() { ++FilesHashed; }
