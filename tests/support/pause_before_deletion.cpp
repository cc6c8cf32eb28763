// Built into a test copy of krelby only: the process stops itself (SIGSTOP) right before it
// withdraws a duplicate's name, right before it verifies both files, and right before it removes
// the withdrawn name, so that a test can change the tree at each of these moments and let it go on.

#include <csignal>

#include "scanner/deletion.h"

namespace {

struct PauseBeforeDeletion {
  PauseBeforeDeletion() {
    BeforeWithdrawal = [] { (void)std::raise(SIGSTOP); };
    BeforeVerification = [] { (void)std::raise(SIGSTOP); };
    BeforeRemoval = [] { (void)std::raise(SIGSTOP); };
  }
} pause;

}  // namespace
