// Aggregate throughput of the lane kernel (CRC-32 and MD5 of many streams side by side) beside
// OpenSSL's single-stream MD5, over the same 64 MiB of pseudo-random bytes. Each variant this CPU
// runs hashes as many streams as it has lanes (16 with AVX-512, 8 with AVX2, 1 portable), every
// stream an equal share of the bytes, fed one 64 KiB piece per lane per call, as the scan pipeline
// feeds it. The run ends with the ratios of the medians measured in it: each variant / OpenSSL MD5,
// and with the variant the kernel chose by its own short measurement, which runs first, on a quiet
// process, as in a scan, and then a few times more to show how steady the choice is.
// Defaults: 9 repetitions in random interleaving, aggregates only; later flags override them.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "bench/median_reporter.h"
#include "store/crc32.h"
#include "store/md5.h"
#include "store/md5_lanes.h"

namespace {

constexpr std::size_t kBufferSize = std::size_t{64} << 20;
constexpr std::uint32_t kPieceSize = 65536;

// The same bytes for every benchmark and every run: splitmix64 from a fixed seed.
const std::vector<std::byte>& Buffer() {
  static const std::vector<std::byte> bytes = [] {
    std::vector<std::byte> b(kBufferSize);
    std::uint64_t seed = 0x9E3779B97F4A7C15u;
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint64_t z = (seed += 0x9E3779B97F4A7C15u);
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
      z ^= z >> 31;
      std::memcpy(b.data() + i, &z, 8);
    }
    return b;
  }();
  return bytes;
}

struct Sums {
  std::uint32_t crc;
  std::uint8_t md5[16];
};

// Stream k of `streams` is the k-th equal share of the buffer.
std::vector<Sums> HashWithLanes(const LaneKernel& kernel, std::size_t streams) {
  const std::byte* bytes = Buffer().data();
  const std::size_t share = kBufferSize / streams;
  LaneState state;
  for (std::size_t lane = 0; lane < streams; ++lane) {
    StartLane(state, lane);
  }
  LanePiece pieces[kMaxLanes];
  for (std::size_t at = 0; at < share; at += kPieceSize) {
    for (std::size_t lane = 0; lane < streams; ++lane) {
      pieces[lane] = {bytes + lane * share + at, kPieceSize};
    }
    kernel.update(state, pieces);
  }
  std::vector<Sums> sums(streams);
  for (std::size_t lane = 0; lane < streams; ++lane) {
    FinishLane(state, lane, sums[lane].crc, sums[lane].md5);
  }
  return sums;
}

Sums OpenSslMd5(EVP_MD_CTX* context, const std::byte* bytes, std::size_t length) {
  Sums sums{};
  unsigned int size = 0;
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  for (std::size_t at = 0; at < length; at += kPieceSize) {
    EVP_DigestUpdate(context, bytes + at, kPieceSize);
  }
  EVP_DigestFinal_ex(context, sums.md5, &size);
  return sums;
}

void Count(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBufferSize));
}

void BM_Md5OpenSsl(benchmark::State& state) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  for (auto _ : state) {
    Sums sums = OpenSslMd5(context, Buffer().data(), kBufferSize);
    benchmark::DoNotOptimize(sums);
  }
  EVP_MD_CTX_free(context);
  Count(state);
}

std::string BenchmarkName(const LaneKernel& kernel) {
  return std::string("BM_Lanes_") + kernel.name;
}

// A variant whose sums differ from the single-stream code's (and OpenSSL's MD5) measures nothing.
bool ResultsAgree(const LaneKernel& kernel) {
  const std::size_t share = kBufferSize / kernel.lanes;
  const std::vector<Sums> sums = HashWithLanes(kernel, kernel.lanes);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool agree = true;
  for (std::size_t lane = 0; lane < kernel.lanes; ++lane) {
    const std::byte* bytes = Buffer().data() + lane * share;
    std::uint32_t crc = kCrc32Start;
    Crc32Update(crc, bytes, static_cast<std::uint32_t>(share));
    const Sums reference = OpenSslMd5(context, bytes, share);
    if (sums[lane].crc != (crc ^ kCrc32Final) || std::memcmp(sums[lane].md5, reference.md5, 16) != 0) {
      std::printf("%s: lane %zu differs from the single-stream sums\n", kernel.name, lane);
      agree = false;
    }
  }
  EVP_MD_CTX_free(context);
  return agree;
}

// "name rate MB/s, ..." of every runnable variant, as one measurement found them.
std::string Rates(const LaneKernelTrial& trial) {
  std::string text;
  for (std::size_t k = 0; k < RunnableLaneKernels().size(); ++k) {
    char one[64];
    std::snprintf(one, sizeof one, "%s%s %.0f MB/s", k == 0 ? "" : ", ", RunnableLaneKernels()[k].name,
                  trial.bytesPerSecond[k] / 1e6);
    text += one;
  }
  return text;
}

// The kernel's own measurement, repeated: how often each variant wins, each one's median rate and
// the longest measurement.
void PrintRepeatedChoice(std::size_t times) {
  const auto kernels = RunnableLaneKernels();
  std::vector<std::vector<double>> rates(kernels.size());
  std::vector<std::size_t> wins(kernels.size());
  double longest = 0;
  for (std::size_t i = 0; i < times; ++i) {
    const LaneKernelTrial trial = MeasureLaneKernels();
    ++wins[trial.chosen];
    longest = std::max(longest, trial.seconds);
    for (std::size_t k = 0; k < kernels.size(); ++k) {
      rates[k].push_back(trial.bytesPerSecond[k]);
    }
  }
  std::printf("The same measurement %zu times more (longest %.1f ms):\n", times, longest * 1e3);
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    std::sort(rates[k].begin(), rates[k].end());
    std::printf("  %-10s chosen %zu times, median %.0f MB/s (%.0f to %.0f)\n", kernels[k].name, wins[k],
                rates[k][times / 2] / 1e6, rates[k].front() / 1e6, rates[k].back() / 1e6);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!InitializeBenchmarks(argc, argv)) {
    return 1;
  }
  const LaneKernelTrial& choice = LaneKernelChoice();  // first, on a quiet process, as in a scan
  benchmark::RegisterBenchmark("BM_Md5OpenSsl", BM_Md5OpenSsl)->Unit(benchmark::kMillisecond);
  for (const LaneKernel& kernel : RunnableLaneKernels()) {
    if (!ResultsAgree(kernel)) {
      return 1;
    }
    benchmark::RegisterBenchmark(BenchmarkName(kernel).c_str(), [&kernel](benchmark::State& state) {
      for (auto _ : state) {
        std::vector<Sums> sums = HashWithLanes(kernel, kernel.lanes);
        benchmark::DoNotOptimize(sums.data());
      }
      Count(state);
    })->Unit(benchmark::kMillisecond);
  }
  // Colour only on a terminal, so that a saved run reads as plain text.
  MedianReporter reporter(isatty(STDOUT_FILENO) != 0 ? benchmark::ConsoleReporter::OO_ColorTabular
                                                     : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nAggregate CRC-32 + MD5 of all lanes / OpenSSL's single-stream MD5, ratios of the medians\n");
  std::printf("(1 MB = 10^6 bytes):\n");
  for (const LaneKernel& kernel : RunnableLaneKernels()) {
    const std::string what =
        std::string(kernel.name) + ", " + std::to_string(kernel.lanes) + (kernel.lanes == 1 ? " stream" : " streams");
    PrintRatio(reporter.Medians, what.c_str(), BenchmarkName(kernel), "BM_Md5OpenSsl");
  }
  std::printf("\nThe variant chosen by measuring, as a scan chooses it: %s, %zu lanes\n",
              RunnableLaneKernels()[choice.chosen].name, LaneCount());
  std::printf("(measured in %.1f ms at the start of this run: %s)\n", choice.seconds * 1e3, Rates(choice).c_str());
  PrintRepeatedChoice(9);
  return 0;
}
