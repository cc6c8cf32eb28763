#pragma once

// How far a run has come, told on request the way the system's own tools tell it: SIGINFO
// (where the system has it, as FreeBSD does: Ctrl-T in a terminal) and SIGUSR1 make the run
// print one line to standard output at the next file it handles, such as
//   krelby: 48213 files seen, 1022 hashed (3.1 GB), 17 dupes, in '/srv/photos/2019'
// The handler only notes the request; the run prints the line itself, between two files, and
// several requests before that line get that one line. Without a request nothing is printed.
// Files seen: regular files the walk met, or entries the purge looked at. Hashed: files whose
// content was read and committed, counted where their bytes join TotalBytes, so that the two
// agree. Dupes: DupeCount.

// Installs the handlers; called once, first thing in a run. Either signal ends the process
// (their default action) until then.
void StartProgressSignals();

// A regular file the walk meets in the directory whose path is `directory`.
void CountFileSeen(const char* directory);
// An entry the purge looks at, recorded as `path`: a file seen, in the directory of that path.
void CountEntrySeen(const char* path);
// A file whose bytes join TotalBytes: read, and committed.
void CountFileHashed();
// A file the content step commits, recorded as `path`: the line, if asked for, is printed there.
// The walk may have met every file long before (a large file hashed last), so the commits answer
// too.
void ReportProgressIfAsked(const char* path);
