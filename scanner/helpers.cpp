#include "scanner/helpers.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "scanner/disk_reads.h"

namespace {

// Requests in flight: never more than this many helpers, and this many at first.
constexpr std::size_t kMostHelpers = 32;
constexpr std::size_t kFirstHelpers = 4;
// A call of the scanning thread that takes this long, while the process read from the disk, waited
// for the disk (a warm one takes a few microseconds; a preempted one is as slow, but reads
// nothing); this many of them start the helpers.
constexpr std::uint64_t kWaitedCall = 200'000;
constexpr std::uint32_t kWaitsToStart = 8;
// How often the number of helpers is looked at. When the scanning thread waited this share of a
// period for them, twice as many are tried; they stay if the scanning thread then waits at most
// this share of what it waited before, else the number before is held for a few periods.
constexpr std::uint64_t kPeriod = 50'000'000;
constexpr double kWaitedShare = 0.1;
constexpr double kWorthDoubling = 0.75;
constexpr std::uint32_t kHeldPeriods = 10;
// When the scanning thread hardly waited for this many periods in a row, half as many do: helpers
// beyond the work at hand only cost wake-ups.
constexpr double kIdleShare = 0.02;
constexpr std::uint32_t kIdlePeriods = 4;
// A helper's stack: its calls are shallow.
constexpr std::size_t kHelperStack = std::size_t{512} << 10;

struct Helpers {
  std::mutex lock;
  std::condition_variable work;     // helpers allowed to take tasks sleep here
  std::condition_variable parked;   // helpers beyond the number allowed sleep here
  std::condition_variable answers;  // the scanning thread sleeps here
  TakeHelperTask sources[3] = {};
  pthread_t threads[kMostHelpers] = {};
  std::size_t created = 0;
  std::size_t active = 0;  // helpers allowed to take tasks: the requests in flight
  std::size_t idle = 0;    // of those, sleeping for want of work
  bool stopping = false;
  bool allowed = true;
  bool forced = false;
  std::atomic<bool> running{false};
  bool (*wakeWhen)(const void*) = nullptr;  // the scanning thread waits until this holds
  const void* wakeArgument = nullptr;
  std::atomic<const void*> awaited{nullptr};  // or for this answer
  std::uint32_t slowCalls = 0;  // before the start
  std::uint64_t diskReads = 0;  // DiskReadsSoFar at the last slow call
  // The current period, and what the one before the last doubling achieved.
  std::uint64_t periodStart = 0;
  std::atomic<std::uint64_t> waited{0};  // by the scanning thread
  std::size_t activeBefore = 0;  // not 0: twice as many are on trial; this many before
  double waitedBefore = 0;       // the share the scanning thread waited with `activeBefore`
  std::uint32_t periodsHeld = 0;
  std::uint32_t periodsIdle = 0;
};
Helpers& TheHelpers() {
  static Helpers helpers;
  return helpers;
}

void LookAtPeriod(Helpers& h, std::uint64_t now);

bool TakeAny(Helpers& h, HelperTask& task) {
  for (TakeHelperTask source : h.sources) {
    if (source != nullptr && source(task)) {
      return true;
    }
  }
  return false;
}

// The forced look-ahead (a test build) lets its helpers pause at random before half their tasks,
// so that their calls fall before, during and after the scanning thread's commits and deletions.
void Jitter(std::unique_lock<std::mutex>& lock, std::uint64_t& state) {
  state = state * 6364136223846793005u + 1442695040888963407u;
  const auto microseconds = static_cast<long>((state >> 33) % 400);
  if (microseconds < 200) {
    return;
  }
  lock.unlock();
  const timespec pause{0, microseconds * 1000};
  (void)nanosleep(&pause, nullptr);  // a pause cut short is a pause all the same
  lock.lock();
}

void* HelperMain(void* argument) {
  const auto me = reinterpret_cast<std::uintptr_t>(argument);
  Helpers& h = TheHelpers();
  std::uint64_t jitter = NowNanoseconds() ^ (me << 40);
  std::unique_lock<std::mutex> lock(h.lock);
  for (;;) {
    if (h.stopping) {
      break;
    }
    if (me >= h.active) {
      h.parked.wait(lock);
      continue;
    }
    HelperTask task;
    if (TakeAny(h, task)) {
      if (h.forced) {
        Jitter(lock, jitter);
      }
      task.run(task, lock);
      if (h.wakeWhen != nullptr && h.wakeWhen(h.wakeArgument)) {
        h.answers.notify_one();
      }
      // Never once they are stopping: StopHelpers joins the threads made so far, reading how many
      // without the lock.
      if (const std::uint64_t now = NowNanoseconds(); !h.stopping && now - h.periodStart >= kPeriod) {
        LookAtPeriod(h, now);
      }
      continue;
    }
    ++h.idle;
    h.work.wait(lock);
    --h.idle;
  }
  return nullptr;
}

// Creates helper threads up to `wanted`, with every signal blocked in them: signals are the
// scanning thread's. Fewer when the system refuses: the run goes on with those it has.
void CreateHelpers(Helpers& h, std::size_t wanted) {
  if (h.created >= wanted) {
    return;
  }
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  (void)pthread_sigmask(SIG_SETMASK, &all, &before);  // cannot fail for a valid set
  pthread_attr_t attributes;
  const bool sized = pthread_attr_init(&attributes) == 0;
  if (sized) {
    (void)pthread_attr_setstacksize(&attributes, kHelperStack);  // the default serves too
  }
  while (h.created < wanted) {
    void* argument = reinterpret_cast<void*>(static_cast<std::uintptr_t>(h.created));
    if (pthread_create(&h.threads[h.created], sized ? &attributes : nullptr, HelperMain, argument) != 0) {
      break;
    }
    ++h.created;
  }
  if (sized) {
    (void)pthread_attr_destroy(&attributes);
  }
  (void)pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void SetActive(Helpers& h, std::size_t active) {
  CreateHelpers(h, active);
  h.active = std::min(active, h.created);
  h.parked.notify_all();
  h.work.notify_all();
}

void StartLocked(Helpers& h) {
  if (h.running.load() || !h.allowed) {
    return;
  }
  h.stopping = false;
  h.periodStart = NowNanoseconds();
  h.waited.store(0);
  h.activeBefore = 0;
  h.periodsHeld = 0;
  h.periodsIdle = 0;
  h.slowCalls = 0;  // where no thread can be had, tried again only after as many slow calls again
  SetActive(h, kFirstHelpers);
  if (h.created != 0) {
    h.running.store(true);
  }
}

// Looks at the period just ended: while the scanning thread waits for the helpers, twice as many
// are tried, and kept only if it then waits clearly less. A disk that serves one request at a
// time gains nothing from more of them in flight, nor does a machine whose processors are all busy.
void LookAtPeriod(Helpers& h, std::uint64_t now) {
  const std::uint64_t length = now - h.periodStart;
  const double waited = static_cast<double>(h.waited.load()) / static_cast<double>(length);
  h.periodStart = now;
  h.waited.store(0);
  if (h.forced) {
    return;
  }
  if (h.activeBefore != 0) {
    const std::size_t before = h.activeBefore;
    h.activeBefore = 0;
    if (waited > kWorthDoubling * h.waitedBefore) {
      SetActive(h, before);
      h.periodsHeld = kHeldPeriods;
      return;
    }
  }
  h.periodsIdle = waited < kIdleShare ? h.periodsIdle + 1 : 0;
  if (h.periodsIdle >= kIdlePeriods && h.active > kFirstHelpers) {
    SetActive(h, h.active / 2);
    h.periodsIdle = 0;
  } else if (h.periodsHeld != 0) {
    --h.periodsHeld;
  } else if (waited > kWaitedShare && h.active < kMostHelpers) {
    h.activeBefore = h.active;
    h.waitedBefore = waited;
    SetActive(h, std::min(2 * h.active, kMostHelpers));
  }
}

}  // namespace

std::mutex& HelperLock() { return TheHelpers().lock; }

void SetHelperWork(std::size_t rank, TakeHelperTask source) {
  Helpers& h = TheHelpers();
  const std::lock_guard<std::mutex> hold(h.lock);
  h.sources[rank] = source;
}

bool HelpersRunning() { return TheHelpers().running.load(std::memory_order_relaxed); }

std::uint64_t NowNanoseconds() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

void NoteOwnCall(std::uint64_t nanoseconds) {
  Helpers& h = TheHelpers();
  if (h.running.load(std::memory_order_relaxed)) {
    h.waited.fetch_add(nanoseconds, std::memory_order_relaxed);
    return;
  }
  if (nanoseconds < kWaitedCall || !h.allowed) {
    return;
  }
  const std::uint64_t diskReads = DiskReadsSoFar();
  if (diskReads != h.diskReads && ++h.slowCalls >= kWaitsToStart) {
    const std::lock_guard<std::mutex> hold(h.lock);
    StartLocked(h);
  }
  h.diskReads = diskReads;
}

void NoteWaitForHelpers(std::uint64_t nanoseconds) {
  TheHelpers().waited.fetch_add(nanoseconds, std::memory_order_relaxed);
}

void WakeHelpers(std::size_t tasks) {
  Helpers& h = TheHelpers();
  if (h.idle == 0) {
    return;
  }
  if (tasks >= h.idle) {
    h.work.notify_all();
  } else {
    for (std::size_t i = 0; i < tasks; ++i) {
      h.work.notify_one();
    }
  }
}

void WaitUntil(std::unique_lock<std::mutex>& lock, bool (*ready)(const void* argument), const void* argument,
               const void* awaited) {
  Helpers& h = TheHelpers();
  h.wakeWhen = ready;
  h.wakeArgument = argument;
  h.awaited.store(awaited);  // before `ready` is asked again: an answer handed back from now on wakes it
  while (!ready(argument)) {
    // Bounded, so that an answer handed back in a way no helper looks at costs a moment, never the run.
    (void)h.answers.wait_for(lock, std::chrono::milliseconds(5));
  }
  h.wakeWhen = nullptr;
  h.awaited.store(nullptr);
}

void AnswerHandedBack(const void* answer) {
  Helpers& h = TheHelpers();
  if (h.awaited.load() == answer) {
    const std::lock_guard<std::mutex> hold(h.lock);  // it waits with the lock let go, or is about to
    h.answers.notify_one();
  }
}

void StopHelpers() {
  Helpers& h = TheHelpers();
  {
    const std::lock_guard<std::mutex> hold(h.lock);
    if (h.created == 0) {
      h.running.store(false);
      h.slowCalls = 0;
      return;
    }
    h.stopping = true;
    h.work.notify_all();
    h.parked.notify_all();
  }
  for (std::size_t i = 0; i < h.created; ++i) {
    (void)pthread_join(h.threads[i], nullptr);  // each ends once it sees `stopping`
  }
  const std::lock_guard<std::mutex> hold(h.lock);
  h.created = 0;
  h.active = 0;
  h.stopping = false;
  h.running.store(false);
  h.slowCalls = 0;
}

void StartHelpersNow() {
  Helpers& h = TheHelpers();
  const std::lock_guard<std::mutex> hold(h.lock);
  StartLocked(h);
}

void AllowHelpers(bool allowed) { TheHelpers().allowed = allowed; }

bool LookAheadForced() { return TheHelpers().forced; }

void ForceLookAhead() { TheHelpers().forced = true; }
