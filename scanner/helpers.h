#pragma once

// Helper threads for a cold cache. The scanning thread waits on the disk one request at a time: a
// directory listing, a file's status, a file's first bytes. Helpers keep many such requests in
// flight instead. A helper only issues system calls that may wait and hands back what they
// answered (names, statuses, opened files and bytes); every decision, message, entry, deletion and
// the database stay with the scanning thread, in walk order.
//
// The helpers start only once the scanning thread's own calls are seen to wait for the disk, so a
// warm run never has one. How many take work, the requests in flight, is chosen from what they
// achieve: a few at first; twice as many while the scanning thread waits for them and the last
// doubling brought answers faster; back to the number before once it did not (a disk that serves
// one request at a time gains nothing from more), tried again now and then.

#include <cstddef>
#include <cstdint>
#include <mutex>

// One piece of work for a helper. `run` is called with the lock held, lets it go for its system
// calls, and takes it again to hand its answers back.
struct HelperTask {
  void (*run)(const HelperTask& task, std::unique_lock<std::mutex>& lock) = nullptr;
  void* item = nullptr;
  std::size_t index = 0;
};

// Where helpers find work: called with the lock held; false when it has none to give.
using TakeHelperTask = bool (*)(HelperTask& task);

// The one lock of everything the helpers share with the scanning thread.
std::mutex& HelperLock();

// The sources of work, asked in the order of their rank (0, 1, 2); null: none. Set before the
// helpers start.
void SetHelperWork(std::size_t rank, TakeHelperTask source);

// Whether the helpers run. Read by the scanning thread on its way; true from the moment they start
// to the moment they are stopped.
bool HelpersRunning();

// The scanning thread timed one of its own calls that may wait for the disk. Before the helpers
// run, enough slow ones start them; while they run, the time counts as waiting for them.
void NoteOwnCall(std::uint64_t nanoseconds);
// The scanning thread waited this long for the helpers (lock held, helpers running): counted as
// waiting, never as a call that might start them.
void NoteWaitForHelpers(std::uint64_t nanoseconds);
// A monotonic clock for timing calls, in nanoseconds.
std::uint64_t NowNanoseconds();

// There is new work (lock held): `tasks` more for the helpers that are idle.
void WakeHelpers(std::size_t tasks);

// The scanning thread, lock held, has nothing to do until `ready()` holds: it sleeps until a
// helper, done with a task, finds that it holds (`ready` is asked with the lock held, in either
// thread, and changes nothing), or hands back the answer `awaited` stands for (AnswerHandedBack),
// and the time counts as waiting.
void WaitUntil(std::unique_lock<std::mutex>& lock, bool (*ready)(const void* argument), const void* argument,
               const void* awaited);
template <typename Ready>
void WaitForHelpers(std::unique_lock<std::mutex>& lock, const Ready& ready, const void* awaited = nullptr) {
  if (ready()) {
    return;
  }
  const std::uint64_t start = NowNanoseconds();
  WaitUntil(lock, [](const void* argument) { return (*static_cast<const Ready*>(argument))(); }, &ready, awaited);
  NoteWaitForHelpers(NowNanoseconds() - start);
}

// A helper handed back an answer in place, without the lock (a status, say), in the middle of a
// task: wakes the scanning thread if it waits for just that answer.
void AnswerHandedBack(const void* answer);

// Stops the helpers and waits for them; every task they took is finished. Nothing runs afterwards
// until they start again (a later scan in the same process).
void StopHelpers();

// Start the helpers now, before anything is seen to wait; for tests, and for `ForceLookAhead`.
void StartHelpersNow();

// Whether helpers may run at all (false in the build that takes one file at a time).
void AllowHelpers(bool allowed);

// The look-ahead is forced on (a test build): the helpers start with the walk and the walk waits for
// what they take ahead rather than taking it itself, so that every listing, status and first piece
// goes through them.
bool LookAheadForced();
void ForceLookAhead();
