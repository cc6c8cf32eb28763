// Built into a test copy of krelby only: the process stops itself (SIGSTOP) between opening a
// database's lock file and locking it, so that a test can replace the lock file right there.

#include <csignal>

#include "scanner/database_lock.h"

namespace {

struct PauseBeforeLocking {
  PauseBeforeLocking() {
    BeforeLocking = [] { (void)std::raise(SIGSTOP); };
  }
} pause;

}  // namespace
