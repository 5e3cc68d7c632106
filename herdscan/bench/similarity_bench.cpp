// Times herdscan::similarity against the plain two-row dynamic programme (the oracle) on
// pairs of 1 KB, 10 KB and 100 KB, each LCS kernel on its own, and compare_cows on identical
// texts; and, from the size of a cow.txt up to the 100000-byte limit, similarity and
// compare_cows on printable text next to a plain one-pass bit-vector LCS (the usual way of
// computing it: one pass over a full 256-row match table, no bands, no trimming).
// Prints figures only; nothing here is a test. On a busy machine run with
// --benchmark_repetitions=5: the "min" row is then the least disturbed figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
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

// Pairs of printable text (bytes 0x20 to 0x7e) of one size, the second with 10% of its bytes
// changed by random insertions, deletions and substitutions: what a cow.txt and a copy
// someone edited look like to the comparison.
constexpr std::size_t kTextPairs = 64;

std::vector<TextPair> make_text_pairs(std::size_t size) {
  std::mt19937_64 rng(0x74657874 + size);
  const auto printable = [&] { return static_cast<char>(0x20 + rng() % 95); };
  std::vector<TextPair> pairs(kTextPairs);
  for (TextPair& pair : pairs) {
    pair.a.resize(size);
    for (char& c : pair.a) c = printable();
    pair.b = pair.a;
    for (std::size_t e = 0; e < std::max<std::size_t>(1, size / 10); ++e) {
      const std::size_t at = rng() % pair.b.size();
      switch (rng() % 3) {
        case 0:
          pair.b.insert(at, 1, printable());
          break;
        case 1:
          pair.b.erase(at, 1);
          break;
        default:
          pair.b[at] = printable();
          break;
      }
    }
    if (pair.b.size() > herdscan::kSimilarityLimit) pair.b.resize(herdscan::kSimilarityLimit);
  }
  return pairs;
}

const std::vector<TextPair>& text_pairs_for(const benchmark::State& state) {
  static std::map<std::int64_t, std::vector<TextPair>> sets;
  auto it = sets.find(state.range(0));
  if (it == sets.end())
    it = sets.emplace(state.range(0), make_text_pairs(static_cast<std::size_t>(state.range(0))))
             .first;
  return it->second;
}

// The plain one-pass bit-vector LCS: a 256-row match table over the whole of b, then one pass
// over a with the carry running through every word of every row.
std::size_t bit_vector_lcs(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return 0;
  const std::size_t words = (b.size() + 63) / 64;
  std::vector<std::uint64_t> matches(256 * words, 0);
  for (std::size_t j = 0; j < b.size(); ++j)
    matches[static_cast<unsigned char>(b[j]) * words + j / 64] |= std::uint64_t{1} << (j % 64);
  std::vector<std::uint64_t> columns(words, ~std::uint64_t{0});
  for (const char c : a) {
    const std::uint64_t* row = &matches[static_cast<unsigned char>(c) * words];
    bool carry = false;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t u = columns[w] & row[w];
      std::uint64_t sum = 0;
      const bool carry_a = __builtin_add_overflow(columns[w], u, &sum);
      const bool carry_b = __builtin_add_overflow(sum, std::uint64_t{carry}, &sum);
      carry = carry_a || carry_b;
      columns[w] = sum | (columns[w] - u);
    }
  }
  std::size_t lcs = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t bits = std::min<std::size_t>(64, b.size() - 64 * w);
    const std::uint64_t used = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
    lcs += static_cast<std::size_t>(std::popcount(~columns[w] & used));
  }
  return lcs;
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

// Each iteration takes the next of the size's 64 pairs: the time shown is per pair.
void BM_TextSimilarity(benchmark::State& state) {
  const std::vector<TextPair>& pairs = text_pairs_for(state);
  std::size_t next = 0;
  for (auto _ : state) {
    const TextPair& pair = pairs[next++ % kTextPairs];
    benchmark::DoNotOptimize(herdscan::similarity(pair.a, pair.b));
  }
  state.SetLabel("printable, 10% changed");
}

void BM_TextBitVectorReference(benchmark::State& state) {
  const std::vector<TextPair>& pairs = text_pairs_for(state);
  std::size_t next = 0;
  for (auto _ : state) {
    const TextPair& pair = pairs[next++ % kTextPairs];
    const auto lcs = static_cast<double>(bit_vector_lcs(pair.a, pair.b));
    benchmark::DoNotOptimize(2.0 * lcs / static_cast<double>(pair.a.size() + pair.b.size()));
  }
  state.SetLabel("printable, 10% changed");
}

// One kernel on the same pairs: range(1) is the LcsKernel.
void BM_TextLcsKernel(benchmark::State& state) {
  const std::vector<TextPair>& pairs = text_pairs_for(state);
  const auto kernel = static_cast<LcsKernel>(state.range(1));
  if (!herdscan::detail::lcs_kernel_supported(kernel)) {
    state.SkipWithError("kernel not supported on this processor");
    return;
  }
  std::size_t next = 0;
  for (auto _ : state) {
    const TextPair& pair = pairs[next++ % kTextPairs];
    benchmark::DoNotOptimize(
        herdscan::detail::lcs_length_with(pair.a, pair.b, kernel, LcsBanding::adaptive));
  }
  state.SetLabel("printable, 10% changed");
}

// compare_cows on the same pairs: normalisation, fingerprints and similarity.
void BM_TextCompareCows(benchmark::State& state) {
  const std::vector<TextPair>& pairs = text_pairs_for(state);
  std::size_t next = 0;
  for (auto _ : state) {
    const TextPair& pair = pairs[next++ % kTextPairs];
    benchmark::DoNotOptimize(herdscan::compare_cows(pair.a, pair.b));
  }
  state.SetLabel("printable, 10% changed");
}

// From a small cow.txt up to the limit of similarity.
void text_sizes(benchmark::internal::Benchmark* bench) {
  bench->ArgName("bytes");
  for (const std::int64_t size : {16, 64, 150, 300, 600, 1200, 4096, 10000, 100000})
    bench->Arg(size);
  bench->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);
}

BENCHMARK(BM_TextSimilarity)->Apply(text_sizes);
BENCHMARK(BM_TextBitVectorReference)->Apply(text_sizes);
BENCHMARK(BM_TextCompareCows)->Apply(text_sizes);
BENCHMARK(BM_TextLcsKernel)
    ->ArgNames({"bytes", "kernel"})
    ->ArgsProduct({{150, 300, 600, 1200, 4096}, {0, 1, 2}})
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", fastest);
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
