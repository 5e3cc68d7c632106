// Times herdscan::similarity against the plain two-row dynamic programme (the oracle) on
// pairs of 1 KB, 10 KB and 100 KB, each LCS kernel on its own, and compare_cows on identical
// texts. Prints figures only; nothing here is a test. On a busy machine run with
// --benchmark_repetitions=5: the "min" row is then the least disturbed figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "herdscan/compare.hpp"
#include "lcs.hpp"
#include "similarity_oracle.hpp"

namespace {

using herdscan::detail::LcsBanding;
using herdscan::detail::LcsKernel;

enum class PairKind : std::int64_t {
  unrelated = 0,  // two independent texts of random bytes
  alike = 1,      // random bytes and a copy with 3% of its length in random edits
};

struct TextPair {
  std::string a;
  std::string b;
};

TextPair make_pair(std::size_t size, PairKind kind) {
  std::mt19937_64 rng(0x636f77 + size);
  const auto random_byte = [&] { return static_cast<char>(static_cast<unsigned char>(rng())); };
  TextPair pair;
  pair.a.resize(size);
  for (char& c : pair.a) c = random_byte();
  if (kind == PairKind::unrelated) {
    pair.b.resize(size);
    for (char& c : pair.b) c = random_byte();
    return pair;
  }
  pair.b = pair.a;
  for (std::size_t e = 0; e < size * 3 / 100; ++e) {
    const std::size_t at = rng() % pair.b.size();
    switch (rng() % 3) {
      case 0:
        pair.b.insert(at, 1, random_byte());
        break;
      case 1:
        pair.b.erase(at, 1);
        break;
      default:
        pair.b[at] = random_byte();
        break;
    }
  }
  // The limit of similarity is 100000 bytes a side; keep the edited copy within it.
  if (pair.b.size() > herdscan::kSimilarityLimit) pair.b.resize(herdscan::kSimilarityLimit);
  return pair;
}

// Pairs are made once, outside the timed loops.
const TextPair& pair_for(const benchmark::State& state) {
  static std::map<std::pair<std::int64_t, std::int64_t>, TextPair> pairs;
  const auto key = std::make_pair(state.range(0), state.range(1));
  auto it = pairs.find(key);
  if (it == pairs.end()) {
    it = pairs
             .emplace(key, make_pair(static_cast<std::size_t>(state.range(0)),
                                     static_cast<PairKind>(state.range(1))))
             .first;
  }
  return it->second;
}

// A statistic for repeated runs: the fastest is the one least disturbed by other work.
double fastest(const std::vector<double>& runs) {
  return *std::min_element(runs.begin(), runs.end());
}

void label(benchmark::State& state) {
  state.SetLabel(static_cast<PairKind>(state.range(1)) == PairKind::unrelated ? "random bytes"
                                                                              : "3% edits");
}

void BM_Similarity(benchmark::State& state) {
  const TextPair& pair = pair_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(herdscan::similarity(pair.a, pair.b));
  label(state);
}

void BM_OracleSimilarity(benchmark::State& state) {
  const TextPair& pair = pair_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(herdscan::oracle::similarity(pair.a, pair.b));
  label(state);
}

// One kernel, full width (no bands): range(2) is the LcsKernel.
void BM_LcsKernelFullWidth(benchmark::State& state) {
  const TextPair& pair = pair_for(state);
  const auto kernel = static_cast<LcsKernel>(state.range(2));
  if (!herdscan::detail::lcs_kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported on this processor");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        herdscan::detail::lcs_length_with(pair.a, pair.b, kernel, LcsBanding::full_width));
  }
  label(state);
}

// compare_cows on identical texts: normalisation and fingerprints only, no similarity.
void BM_CompareCowsIdentical(benchmark::State& state) {
  const std::string text = pair_for(state).a;
  const std::string copy = text;
  for (auto _ : state) benchmark::DoNotOptimize(herdscan::compare_cows(text, copy));
  label(state);
}

BENCHMARK(BM_Similarity)
    ->ArgNames({"bytes", "kind"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_OracleSimilarity)
    ->ArgNames({"bytes", "kind"})
    ->ArgsProduct({{1000, 10000, 100000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_LcsKernelFullWidth)
    ->ArgNames({"bytes", "kind", "kernel"})
    ->ArgsProduct({{100000}, {0}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);
BENCHMARK(BM_CompareCowsIdentical)
    ->ArgNames({"bytes", "kind"})
    ->ArgsProduct({{1000, 10000, 100000}, {0}})
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

}  // namespace
