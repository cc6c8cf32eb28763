#include "tests/support/file_clock.h"

namespace {

constexpr long kSecond = 1000000000L;
constexpr long kTick = 20000000L;  // how far file times may lag the clock

timespec Now() {
  timespec now{};
  (void)clock_gettime(CLOCK_REALTIME, &now);  // cannot fail for this clock
  return now;
}

void Pause(long nanoseconds) {
  const timespec length{static_cast<std::time_t>(nanoseconds / kSecond), nanoseconds % kSecond};
  nanosleep(&length, nullptr);
}

}  // namespace

void WaitUntilAfter(std::time_t second) {
  for (timespec now = Now(); now.tv_sec <= second || now.tv_nsec < kTick; now = Now()) {
    Pause(kTick / 2);
  }
}

void NextSecond() { WaitUntilAfter(Now().tv_sec); }

void WaitForRoom(std::chrono::nanoseconds needed) {
  const timespec now = Now();
  if (now.tv_nsec < kTick) {
    Pause(kTick - now.tv_nsec);
  } else if (kSecond - now.tv_nsec < needed.count()) {
    Pause(kSecond - now.tv_nsec + kTick);
  }
}
