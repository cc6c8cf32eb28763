#pragma once

// CRC-32 and MD5 of up to kMaxLanes independent streams at once. Each stream lives in a lane of a
// LaneState; one UpdateLanes call folds the current piece of every busy lane into that lane's two
// checksums. The results are exactly those of Crc32Update and MD5Init/MD5Update/MD5Final over the
// same bytes, whatever the lengths and however a stream is split into pieces.
//
// Typical use: StartLane(state, k) for a new stream; per round, fill pieces[k] for the busy lanes
// (length 0 for the others) and call UpdateLanes once; FinishLane(state, k, ...) when stream k has
// had all its bytes. A lane may be restarted at any time, also in the middle of a stream (to drop
// what it has absorbed). The kernel allocates nothing and keeps no state of its own but the variant
// it chose (see LaneCount): the caller owns the LaneState and the bytes.

#include <cstddef>
#include <cstdint>
#include <span>

#include "store/md5.h"

inline constexpr std::size_t kMaxLanes = 16;

// One lane's bytes for one UpdateLanes call. Length 0 leaves the lane untouched (idle), whatever
// bytes points at. Any length is accepted; the kernel is fastest when most lanes bring equally long
// pieces of many 64-byte blocks, such as 65536 bytes each.
struct LanePiece {
  const std::byte* bytes = nullptr;
  std::uint32_t length = 0;
};

// Plain data: a zero-filled or uninitialised LaneState is fine, as long as each lane is started
// before its first piece. A lane holds exactly what a running CRC and an MD5_CTX hold.
struct LaneState {
  std::uint32_t crc[kMaxLanes];  // running CRC-32, not yet inverted
  MD5_CTX md5[kMaxLanes];        // chaining value, bit count and incomplete block of each lane
};

// Begins a new, empty stream in lane `lane` (< kMaxLanes), discarding whatever it held.
void StartLane(LaneState& state, std::size_t lane);

// Folds pieces[k] into lane k, for every k < kMaxLanes with a non-zero length; other lanes keep
// their state. Pieces may have different lengths, and may lie anywhere, even in the same buffer.
void UpdateLanes(LaneState& state, const LanePiece pieces[kMaxLanes]);

// The final CRC-32 (inverted, as stored) and the 16-byte MD5 digest of lane `lane`'s stream. The
// lane must be started again before it takes another piece. An empty stream gives CRC 0 and the
// MD5 of empty input.
void FinishLane(LaneState& state, std::size_t lane, std::uint32_t& crc, std::uint8_t digest[16]);

// How many lanes the chosen variant hashes side by side in one pass: 16 for AVX-512, 8 for AVX2, 1
// for the portable code. Every variant accepts all kMaxLanes lanes; keeping LaneCount() lanes busy
// is what makes it fast, and more give no further speed.
//
// The variant is chosen by measuring, once, at the first call of UpdateLanes or LaneCount: a
// process that never hashes never pays for it. Which variant is fastest is not a matter of the
// instruction set alone: a CPU may run 512-bit instructions on 256-bit units, so that 16 lanes
// give less in all than 8.
std::size_t LaneCount();

// The variants, for tests and benchmarks: each one's UpdateLanes and lane count.
struct LaneKernel {
  const char* name;
  std::size_t lanes;
  void (*update)(LaneState& state, const LanePiece pieces[kMaxLanes]);
};

inline constexpr std::size_t kMaxLaneKernels = 3;

// Every variant this CPU can run, the portable one first, then by number of lanes. Asking does not
// choose.
std::span<const LaneKernel> RunnableLaneKernels();

// What a measurement of the runnable variants found: each one's best rate in bytes per second,
// all its lanes together, in the order of RunnableLaneKernels(); the fastest of them; and the time
// the measuring took (0 when there was only one variant to take).
struct LaneKernelTrial {
  double bytesPerSecond[kMaxLaneKernels] = {};
  std::size_t chosen = 0;  // index into RunnableLaneKernels()
  double seconds = 0;
};

// Hashes a few milliseconds in every runnable variant, the variants taking turns so that a
// disturbance hits them alike, and keeps the best turn of each.
LaneKernelTrial MeasureLaneKernels();

// The measurement behind UpdateLanes and LaneCount; it chooses, when nothing has chosen yet.
const LaneKernelTrial& LaneKernelChoice();

// For tests: whether this process has chosen its variant yet.
bool LaneKernelChosen();
