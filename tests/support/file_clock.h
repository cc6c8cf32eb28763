#pragma once

// Waits on the clock that stamps files, for tests whose outcome depends on which second a change
// falls in. File times may lag that clock by a tick, which every wait here allows for.

#include <chrono>
#include <ctime>

// Waits until the clock has left the second `second`.
void WaitUntilAfter(std::time_t second);

// Waits for the next second.
void NextSecond();

// Waits, when less than `needed` is left of this second or the second has only just begun, for the
// next one: work that takes at most `needed` then falls within one second.
void WaitForRoom(std::chrono::nanoseconds needed);
