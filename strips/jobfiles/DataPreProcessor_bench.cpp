// The turn of one band of 1024 rows x 2500 bytes (20000 lines) on one core, beside a
// plain copy of the same bytes. Bytes processed are source bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "strips/jobfiles/BandTurn.h"
#include "strips/jobfiles/DataPreProcessor.h"

namespace {

// 2500 is 156 x 16 + 4, so the last tile column of the SSE2 kernel holds four real bytes and takes
// the zero-padded, partial path; the other 156 are whole tiles.
constexpr int kRowBytes = 2500;
constexpr int kLines = kRowBytes * 8;

// The fixed seed gives each benchmark the same bytes, so their times can be compared.
std::vector<uint8_t> Band() {
  std::vector<uint8_t> band(static_cast<size_t>(kRowBytes) * 1024);
  std::mt19937 rng(5);
  for (uint8_t& v : band) v = static_cast<uint8_t>(rng());
  return band;
}

void BM_TurnBand(benchmark::State& state) {
  const std::vector<uint8_t> band = Band();
  std::vector<uint8_t> dest(static_cast<size_t>(kLines) * 128);
  // Built from the argument, not from the registry, so the machine's setting has no influence on
  // the result.
  DataPreProcessor turner(state.range(0) != 0);
  int64_t count = 0;
  for (auto _ : state) {
    // The null pointer selects the kernel without counting, so the count argument shows what
    // counting costs.
    turner.turn90_clockwise_and_flip_vertical_768x1024(dest.data(), band.data(), kRowBytes, kLines, 0,
                                                       state.range(1) != 0 ? &count : nullptr);
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(band.size()));
}
BENCHMARK(BM_TurnBand)->ArgNames({"rotate", "count"})->Args({0, 0})->Args({1, 0})->Args({0, 1})->Args({1, 1});

void BM_TurnBandPortable(benchmark::State& state) {
  const std::vector<uint8_t> band = Band();
  std::vector<uint8_t> dest(static_cast<size_t>(kLines) * 128);
  for (auto _ : state) {
    band_turn::TurnPortable(dest.data(), band.data(), kRowBytes, kLines, 0, state.range(0) != 0);
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(band.size()));
}
BENCHMARK(BM_TurnBandPortable)->ArgName("rotate")->Arg(0)->Arg(1);

void BM_CopyBand(benchmark::State& state) {
  const std::vector<uint8_t> band = Band();
  // The turn writes 20000 x 128 = 2560000 bytes, as many as the 1024 x 2500 it reads, so this copy
  // moves the same amount both ways.
  std::vector<uint8_t> dest(band.size());
  for (auto _ : state) {
    std::memcpy(dest.data(), band.data(), band.size());
    benchmark::DoNotOptimize(dest.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(band.size()));
}
BENCHMARK(BM_CopyBand);

}  // namespace
