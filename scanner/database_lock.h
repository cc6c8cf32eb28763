#pragma once

// One run at a time per database file. A run holds an exclusive flock on "<database>.lock" beside
// each database it loads or saves, from before the load to its exit. The kernel drops the lock when
// the process ends, however it ends, so a killed run never leaves one held behind.
//
// A lock file may be removed, but only by the run that holds its lock. That is safe because a
// run counts a lock as taken only when, after its flock succeeded, the lock file's name still leads
// to the very file it locked (the same device and inode); otherwise it lets go and tries again.
// Without that check, a run that opened the old file and one that created a new one under the
// same name could both believe they hold the lock. With it, whoever locked a file that has since
// lost its name finds out and starts over with the file the name leads to now. A run that is
// refused before its work removes the lock files it created itself, so that a mistyped name leaves
// nothing behind; a run that does its work leaves its lock files in place.

#include <sys/stat.h>

#include <string>

// The file a database name stands for: the name itself or, when the name is a symbolic link, the
// file it leads to, followed link by link even where that file does not exist yet. The save
// replaces (or creates) this file, never the link, and the lock file is named after it, so that
// every name for one database file meets the same lock.
std::string DatabaseTarget(const char* name);

// A save writes "<target>.tmp" and six letters or digits (the template mkstemp fills in), then
// renames it over the target.
inline constexpr char kTemporarySuffix[] = ".tmpXXXXXX";

enum class LockResult {
  kLocked,      // this run holds the lock, now or from an earlier call naming the same file
  kCannotLock,  // no lock can be had there: the lock file cannot be made or opened, is a symbolic
                // link or no regular file, or the system refuses the lock
  kInUse,       // another run holds it
};

// Takes the lock of the database `name`, without waiting, and keeps it until the process ends.
// Only a run that neither saves nor deletes anything may go on after kCannotLock.
LockResult LockDatabase(const char* name);

// Runs between opening a lock file and locking it when set; tests use it to change the lock file
// right there.
extern void (*BeforeLocking)();

// Removes the lock files this run created and still holds; for a run that stops before its work.
// The locks stay held until the process ends.
void RemoveCreatedLockFiles();

// Removes what killed saves of the locked databases left beside them: regular files named as a
// save's temporary of that database. Only databases whose lock this run holds are cleaned, since
// only then can no other run be writing one of those files.
void RemoveLeftoverTemporaries();

// Records a file as one of this run's databases: one it loads, or the one its save will replace,
// as the file is at the start of the run.
void RememberDatabaseFile(const struct stat& status);
// Forgets them all, for a run state created afresh; the locks stay held.
void ForgetDatabaseFiles();

// True when status (by device and inode) is one of this run's databases or one of the lock files
// it holds: files the run must never delete nor keep in place of a copy.
bool IsRunDatabaseFile(const struct stat& status);
