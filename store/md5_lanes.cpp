#include "store/md5_lanes.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>

#include "store/crc32.h"
#include "store/md5.h"
#include "store/md5_lanes_group.h"

namespace {

// The contract: each lane on its own, through the single-stream code.
void UpdateLanesPortable(LaneState& state, const LanePiece pieces[kMaxLanes]) {
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
    if (pieces[lane].length != 0) {
      Crc32AndMD5Update(state.crc[lane], state.md5[lane], pieces[lane].bytes, pieces[lane].length);
    }
  }
}

// Adds length bytes to the bit count, modulo 2^64, exactly as MD5Update does.
void AddToBitCount(MD5_CTX& md5, std::uint32_t length) {
  const std::uint32_t oldLow = md5.count[0];
  md5.count[0] = oldLow + (length << 3);
  if (md5.count[0] < oldLow) {
    ++md5.count[1];
  }
  md5.count[1] += length >> 29;
}

// What is left of one lane's piece for the whole-block stage.
struct BlockRun {
  const std::byte* at = nullptr;
  std::size_t blocks = 0;
  std::uint32_t tail = 0;  // bytes after the blocks, fewer than 64
};

// Counts the piece, completes a waiting block from its first bytes (folding those into the CRC) and
// says where the piece's whole blocks lie.
BlockRun StartPiece(LaneState& state, std::size_t lane, const LanePiece& piece) {
  MD5_CTX& md5 = state.md5[lane];
  const std::uint32_t waiting = (md5.count[0] >> 3) & 63u;
  AddToBitCount(md5, piece.length);
  const std::byte* at = piece.bytes;
  std::uint32_t left = piece.length;
  if (waiting != 0) {
    const std::uint32_t take = left < 64 - waiting ? left : 64 - waiting;
    std::memcpy(md5.buffer + waiting, at, take);
    Crc32Update(state.crc[lane], at, take);
    at += take;
    left -= take;
    if (waiting + take < 64) {
      return {};
    }
    MD5Transform(md5.state, md5.buffer);
  }
  return {at, left / 64, left % 64};
}

// The bytes after the whole blocks wait in the lane's block buffer for the next piece or the end.
void FinishPiece(LaneState& state, std::size_t lane, const BlockRun& run) {
  if (run.tail != 0) {
    Crc32Update(state.crc[lane], run.at, run.tail);
    std::memcpy(state.md5[lane].buffer, run.at, run.tail);
  }
}

}  // namespace

void UpdateLaneGroups(const SegmentKernel& kernel, LaneState& state, const LanePiece pieces[kMaxLanes]) {
  BlockRun runs[kMaxLanes];
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
    if (pieces[lane].length != 0) {
      runs[lane] = StartPiece(state, lane, pieces[lane]);
    }
  }
  // Segments: the busy lanes with the most blocks left fill a group, which runs until the first of
  // them is done. Taking the longest first keeps the groups full for as long as there is work for
  // a whole group.
  for (;;) {
    std::size_t busy[kMaxLanes];
    std::size_t busyCount = 0;
    for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
      if (runs[lane].blocks == 0) {
        continue;
      }
      std::size_t at = busyCount++;
      for (; at > 0 && runs[busy[at - 1]].blocks < runs[lane].blocks; --at) {
        busy[at] = busy[at - 1];
      }
      busy[at] = lane;
    }
    if (busyCount == 0 || busyCount < kernel.fewestBusy) {
      break;
    }
    const std::size_t slots = busyCount < kernel.lanes ? busyCount : kernel.lanes;
    const std::size_t blocks = runs[busy[slots - 1]].blocks;
    LaneGroup group;
    for (std::size_t slot = 0; slot < kernel.lanes; ++slot) {
      const std::size_t lane = busy[slot < slots ? slot : 0];
      group.at[slot] = runs[lane].at;
      group.crc[slot] = state.crc[lane];
      for (std::size_t word = 0; word < 4; ++word) {
        group.chain[word][slot] = state.md5[lane].state[word];
      }
    }
    kernel.segment(group, blocks);
    for (std::size_t slot = 0; slot < slots; ++slot) {
      const std::size_t lane = busy[slot];
      runs[lane].at = group.at[slot];
      runs[lane].blocks -= blocks;
      state.crc[lane] = group.crc[slot];
      for (std::size_t word = 0; word < 4; ++word) {
        state.md5[lane].state[word] = group.chain[word][slot];
      }
    }
  }
  // Too few lanes for a group: the single-stream code takes their blocks, from a context whose
  // block buffer is empty, so that it compresses them in place.
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
    BlockRun& run = runs[lane];
    if (run.blocks != 0) {
      MD5_CTX whole;
      std::memcpy(whole.state, state.md5[lane].state, sizeof whole.state);
      whole.count[0] = 0;
      whole.count[1] = 0;
      const auto length = static_cast<std::uint32_t>(run.blocks * 64);
      Crc32AndMD5Update(state.crc[lane], whole, run.at, length);
      std::memcpy(state.md5[lane].state, whole.state, sizeof whole.state);
      run.at += length;
      run.blocks = 0;
    }
  }
  for (std::size_t lane = 0; lane < kMaxLanes; ++lane) {
    if (pieces[lane].length != 0) {
      FinishPiece(state, lane, runs[lane]);
    }
  }
}

namespace {

// The variants this CPU can run, narrowest first; found once.
struct Variants {
  LaneKernel list[kMaxLaneKernels];
  std::size_t count = 0;
};

Variants FindVariants() {
  Variants found;
  found.list[found.count++] = {"portable", 1, UpdateLanesPortable};
#if defined(KRELBY_X86_64_LANES)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) {
    found.list[found.count++] = {"avx2", 8, UpdateLanesAvx2};
  }
  if (__builtin_cpu_supports("avx512f")) {
    found.list[found.count++] = {"avx512", 16, UpdateLanesAvx512};
  }
#endif
  return found;
}

const Variants& Runnable() {
  static const Variants variants = FindVariants();
  return variants;
}

// The measuring: every busy lane takes kTrialPiece bytes per call, each at its own place in one
// small buffer that stays in the cache, so that what is timed is the hashing, not the memory. Each
// variant has kTrialRounds turns of at least kTrialTurn seconds, the variants taking turns in an
// order that rotates from round to round; a turn that was interrupted or slowed by other work is
// outdone by another. In all about kTrialRounds * kTrialTurn per variant: under 5 ms for three.
constexpr std::uint32_t kTrialPiece = 4096;
constexpr std::size_t kTrialRounds = 6;
constexpr double kTrialTurn = 250e-6;

double Seconds() {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);  // cannot fail for this clock
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One turn of `kernel`: bytes per second, all its busy lanes together.
double TimeTurn(const LaneKernel& kernel, LaneState& state, const LanePiece pieces[kMaxLanes]) {
  const double start = Seconds();
  double elapsed = 0;
  std::size_t calls = 0;
  do {
    kernel.update(state, pieces);
    ++calls;
    elapsed = Seconds() - start;
  } while (elapsed < kTrialTurn);
  return static_cast<double>(calls * kernel.lanes * kTrialPiece) / elapsed;
}

std::atomic<bool> ChoiceMade{false};

const LaneKernel& Chosen() {
  static const LaneKernel* const chosen = &Runnable().list[LaneKernelChoice().chosen];
  return *chosen;
}

}  // namespace

LaneKernelTrial MeasureLaneKernels() {
  LaneKernelTrial trial;
  const std::span<const LaneKernel> kernels = RunnableLaneKernels();
  if (kernels.size() == 1) {
    return trial;
  }
  const double start = Seconds();
  // Pseudo-random bytes: the values do not change the work, but the CRC's table lookups then
  // spread over their tables as they do for real content.
  alignas(64) std::byte sample[kTrialPiece + 64 * kMaxLanes];
  std::uint64_t seed = 0x9E3779B97F4A7C15u;
  for (std::byte& b : sample) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    b = static_cast<std::byte>(seed >> 56);
  }
  LaneState state;
  LanePiece pieces[kMaxLaneKernels][kMaxLanes] = {};
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    for (std::size_t lane = 0; lane < kernels[k].lanes; ++lane) {
      StartLane(state, lane);
      pieces[k][lane] = {sample + 64 * lane, kTrialPiece};
    }
  }
  // One untimed call each first: code and tables into the caches, the vector units awake.
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    kernels[k].update(state, pieces[k]);
  }
  for (std::size_t round = 0; round < kTrialRounds; ++round) {
    for (std::size_t turn = 0; turn < kernels.size(); ++turn) {
      const std::size_t k = (round + turn) % kernels.size();
      trial.bytesPerSecond[k] = std::max(trial.bytesPerSecond[k], TimeTurn(kernels[k], state, pieces[k]));
    }
  }
  for (std::size_t k = 1; k < kernels.size(); ++k) {
    if (trial.bytesPerSecond[k] > trial.bytesPerSecond[trial.chosen]) {
      trial.chosen = k;
    }
  }
  trial.seconds = Seconds() - start;
  return trial;
}

const LaneKernelTrial& LaneKernelChoice() {
  static const LaneKernelTrial choice = [] {
    const LaneKernelTrial measured = MeasureLaneKernels();
    ChoiceMade.store(true, std::memory_order_release);
    return measured;
  }();
  return choice;
}

bool LaneKernelChosen() {
  return ChoiceMade.load(std::memory_order_acquire);
}

void StartLane(LaneState& state, std::size_t lane) {
  assert(lane < kMaxLanes);
  state.crc[lane] = kCrc32Start;
  MD5Init(state.md5[lane]);
}

void UpdateLanes(LaneState& state, const LanePiece pieces[kMaxLanes]) {
  Chosen().update(state, pieces);
}

void FinishLane(LaneState& state, std::size_t lane, std::uint32_t& crc, std::uint8_t digest[16]) {
  assert(lane < kMaxLanes);
  crc = state.crc[lane] ^ kCrc32Final;
  MD5Final(digest, state.md5[lane]);
}

std::size_t LaneCount() {
  return Chosen().lanes;
}

std::span<const LaneKernel> RunnableLaneKernels() {
  return {Runnable().list, Runnable().count};
}
