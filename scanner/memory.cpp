#include "scanner/memory.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

std::atomic<bool> OutOfMemory{false};

namespace {

// Enough for the commits of everything queued and for the save, which needs no more than this.
constexpr std::size_t kReserve = std::size_t{2} << 20;
std::atomic<void*> Reserve{nullptr};  // given back once, by whichever thread first runs short

// A failed allocation that the reserve, once given back, could not make good either: nothing can
// go on that needs memory, so the run ends here, saying why, as a run that failed.
[[noreturn]] void ExitWithoutMemory() {
  SayOutOfMemory();
  (void)std::fflush(stdout);
  _exit(1);
}

void* Allocate(std::size_t size) {
  void* bytes = std::malloc(size == 0 ? 1 : size);
  if (bytes == nullptr) {
    NoteOutOfMemory();
    bytes = std::malloc(size == 0 ? 1 : size);
  }
  return bytes;
}

}  // namespace

void SayOutOfMemory() { std::puts("ERROR: Unable to allocate memory"); }

bool ReserveMemory() {
  if (Reserve.load() == nullptr) {
    Reserve.store(std::malloc(kReserve));
  }
  return Reserve.load() != nullptr;
}

void NoteOutOfMemory() {
  OutOfMemory.store(true);
  std::free(Reserve.exchange(nullptr));
}

// Every allocation of the standard library's containers comes here: instead of an exception the
// program could not catch, a failure marks the run short of memory and is made good from the
// reserve.
void* operator new(std::size_t size) {
  void* bytes = Allocate(size);
  if (bytes == nullptr) {
    ExitWithoutMemory();
  }
  return bytes;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* bytes) noexcept { std::free(bytes); }
void operator delete[](void* bytes) noexcept { std::free(bytes); }
void operator delete(void* bytes, std::size_t) noexcept { std::free(bytes); }
void operator delete[](void* bytes, std::size_t) noexcept { std::free(bytes); }
