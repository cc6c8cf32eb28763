// krelby: finds files of equal content in a directory tree and remembers what it has seen.

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "scanner/command_line.h"
#include "scanner/database_lock.h"
#include "scanner/hash_lanes.h"
#include "scanner/load_save.h"
#include "scanner/memory.h"
#include "scanner/progress.h"
#include "scanner/purge.h"
#include "scanner/report.h"
#include "scanner/run_state.h"
#include "scanner/start_directory.h"
#include "scanner/walk.h"

namespace {

// The longest path the walk records, its NUL included: the system's limit for one path, and
// never more than 5000 bytes.
#ifdef PATH_MAX
constexpr std::size_t kLongestRecordedPath = PATH_MAX < 5000 ? PATH_MAX : 5000;
#else
constexpr std::size_t kLongestRecordedPath = 5000;
#endif

// Every line of output leaves the process as soon as it is complete, in one write: a run that is
// killed has told of every file it deleted, whatever standard output is (a log file is fully
// buffered otherwise), and no line is cut. The buffer holds the longest line, two paths and text.
char OutputBuffer[2 * kLongestRecordedPath + 256];

// A run holds a descriptor for each directory level it stands in and for each file being hashed;
// a low soft limit would make it pass over what it cannot open.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &limit);  // best effort: the run goes on with what it has
  }
}

// Ends a run that stopped before its work: nothing was deleted or written, and the lock files it
// made itself go again. The message is already out.
[[noreturn]] void ExitBeforeWork() {
  RemoveCreatedLockFiles();
  std::exit(255);
}

// Whether the paths under the working directory can be recorded: its absolute path is known and
// leaves room for "/", a name of one character and the NUL.
bool WorkingDirectoryRecordable() {
  char path[kLongestRecordedPath];
  return getcwd(path, sizeof path) != nullptr && std::strlen(path) + 3 <= kLongestRecordedPath;
}

// Walks ScanPath and comes back to the start directory. False when the way back failed, so that
// relative database names can no longer be resolved.
bool ScanTree(const char* scanPath) {
  if (!StartHashLanes() || OutOfMemory.load()) {
    SayOutOfMemory();
    ExitBeforeWork();
  }
  StartDirectory start;
  RememberStartDirectory(start);
  if (chdir(scanPath) != 0 || !WorkingDirectoryRecordable()) {
    std::printf("ERROR: Directory '%s' not Found!!!\n\n", scanPath);
    ExitBeforeWork();
  }
  ScanDirectory();
  return ReturnToStartDirectory(start);
}

// One run at a time per database: each file this run will load or save is locked before anything
// is read, and a run that finds one in use stops before it deletes or writes anything. A run that
// cannot take a lock stops too, unless it neither saves nor deletes.
void LockDatabasesOrExit(const Settings& settings) {
  const bool changesFiles = settings.SaveAtEnd() || DeleteNewDupes;  // a purge always saves
  for (const char* name : {settings.LoadAtStart() ? settings.LoadName : nullptr,
                           settings.SaveAtEnd() ? settings.SaveName : nullptr}) {
    if (name == nullptr) {
      continue;
    }
    switch (LockDatabase(name)) {
      case LockResult::kLocked:
        break;
      case LockResult::kInUse:
        std::printf("ERROR: database '%s' is in use by another run\n", name);
        ExitBeforeWork();
      case LockResult::kCannotLock:
        if (changesFiles) {
          std::printf("ERROR: database '%s' cannot be locked\n", name);
          ExitBeforeWork();
        }
        break;
    }
  }
}

// A load or save target that is not a database the run may use stops it before anything changes:
// a file that is no database is never overwritten, and one that cannot be read may be a sound one.
void ExitUnlessUsable(LoadResult result, const char* name) {
  if (result == LoadResult::kInvalid) {
    std::printf("ERROR: '%s' is not a valid database\n", name);
    ExitBeforeWork();
  }
  if (result == LoadResult::kUnreadable) {
    std::printf("ERROR: Unable to read database '%s'\n", name);
    ExitBeforeWork();
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartProgressSignals();
  const ClockReading startTime = ReadClock();
  (void)std::setvbuf(stdout, OutputBuffer, _IOLBF, sizeof OutputBuffer);
  RaiseDescriptorLimit();
  const char* programName = argc > 0 ? argv[0] : "krelby";
  const std::optional<Settings> settings = ReadCommandLine(argc, argv);
  if (!settings) {
    ExitWithUsage(programName);
  }
  PrintSettings(*settings, programName);
  if (!ReserveMemory()) {
    SayOutOfMemory();
    std::exit(255);
  }

  LockDatabasesOrExit(*settings);
  CreateRunState();
  if (settings->LoadAtStart()) {
    ExitUnlessUsable(LoadDatabase(settings->LoadName), settings->LoadName);
  }
  if (settings->SaveAtEnd()) {
    ExitUnlessUsable(CheckSaveTarget(settings->SaveName), settings->SaveName);
  }
  RemoveLeftoverTemporaries();  // with the locks held, no other run is writing any of them
  TotalBytes = 0;
  DupeCount = 0;
  bool backHome = true;
  if (settings->PurgeMode) {
    PurgeRecordedDupes();
  } else {
    backHome = ScanTree(settings->ScanPath);
  }
  int status = 0;
  if (OutOfMemory.load()) {
    SayOutOfMemory();  // the walk stopped short; what it did is saved
    status = 1;
  }
  if (settings->SaveAtEnd()) {
    // A relative name means the start directory; it cannot be resolved anywhere else. With no
    // entry there is nothing to save wherever the run stands.
    const bool resolvable = backHome || settings->SaveName[0] == '/';
    const bool saved = resolvable ? SaveDatabase(settings->SaveName) : PathList.count == 0;
    if (!saved) {
      std::printf("ERROR: Unable to save database '%s'\n", settings->SaveName);
      status = 1;
    }
  }
  const ClockReading endTime = ReadClock();
  PrintFinalReport(TotalBytes, PathList.count, DupeCount, ElapsedSeconds(startTime, endTime));
  return status;
}
