// Bit-parallel longest common subsequence (Allison–Dix, Hyyrö): one bit per column of the
// dynamic programme, rows advanced a machine word, an AVX2 or an AVX-512 register at a time.
// Four things keep it fast and exact: the common prefix and suffix are set aside; short texts
// (a cow.txt) take a path with no allocation, the whole row in registers; longer alike texts
// are first computed only in a narrow diagonal band, whose result is kept only when it proves
// itself optimal; and the vector kernels advance eight rows at once, skewed so that they overlap.
#include "lcs.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define HERDSCAN_LCS_X86 1
#endif

namespace herdscan {
namespace {

// How the bit vector works: bit j of `columns` is 0 exactly where the table row's value rises
// between column j and column j + 1, so the row's last value (the LCS so far) is the number of
// zero bits. With `matches` the columns holding the row's byte, one row is
//   u = columns & matches;  columns = (columns + u) | (columns & ~matches)
// where the addition carries from word to word across the whole row.
#define HERDSCAN_INLINE __attribute__((always_inline)) inline

using Word = std::uint64_t;
constexpr std::size_t kWordBits = 64;
// Words per AVX-512 register. Rows of the match table are padded to a multiple of it and
// every sweep covers whole multiples of it, so that each kernel works on whole registers.
constexpr std::size_t kBlockWords = 8;
// Rows advanced together in one sweep over the words: the column words stay in registers
// and the rows' carry chains are independent, so they overlap in the processor.
constexpr std::size_t kRowsPerSweep = 8;

using RowMatches = std::array<const Word*, kRowsPerSweep>;
// Advances `columns` by the rows whose match rows are given, over words [first_word, end_word),
// both multiples of kBlockWords; no carry enters first_word and the one out of end_word is lost.
using Sweep = void (*)(Word* columns, const RowMatches& matches, std::size_t first_word,
                       std::size_t end_word);

std::size_t round_up(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// One row's step over one word; `carry` (0 or 1) comes in from the word below and goes out to
// the word above.
inline Word advance_word(Word columns, Word matches, unsigned char& carry) {
  const Word u = columns & matches;
#if HERDSCAN_LCS_X86
  unsigned long long sum = 0;
  carry = _addcarry_u64(carry, columns, u, &sum);
#else
  const Word partial = columns + u;
  const Word sum = partial + carry;
  carry = static_cast<unsigned char>((partial < columns) | (sum < partial));
#endif
  return sum | (columns & ~matches);
}

void sweep_portable(Word* columns, const RowMatches& matches, std::size_t first_word,
                    std::size_t end_word) {
  std::array<unsigned char, kRowsPerSweep> carry{};
  for (std::size_t w = first_word; w < end_word; ++w) {
    Word v = columns[w];
#pragma GCC unroll 8
    for (std::size_t r = 0; r < kRowsPerSweep; ++r) v = advance_word(v, matches[r][w], carry[r]);
    columns[w] = v;
  }
}

#if HERDSCAN_LCS_X86

// The vector kernels add the words of a register without carries between them, then resolve
// the carries as a carry-lookahead adder does, on bit masks with one bit per lane: a lane
// generates a carry when its own sum overflowed and propagates one when its sum is all ones.
// A lane never does both, so the resolving addition never carries twice into one bit.
//
// They sweep skewed: row r of a sweep works on register step t - r, taking as input what row
// r - 1 produced one step earlier, so the rows of one step do not wait for each other.

#define HERDSCAN_AVX2 __attribute__((target("avx2")))
#define HERDSCAN_AVX512 __attribute__((target("avx512f")))

// For each 4-bit pattern of lanes that receive a carry: -1 in those lanes (subtracting adds 1).
struct alignas(32) LaneIncrements {
  std::int64_t lanes[16][4];
};
constexpr LaneIncrements make_lane_increments() {
  LaneIncrements table{};
  for (unsigned pattern = 0; pattern < 16; ++pattern)
    for (unsigned lane = 0; lane < 4; ++lane)
      table.lanes[pattern][lane] = (pattern >> lane) & 1u ? -1 : 0;
  return table;
}
constexpr LaneIncrements kLaneIncrements = make_lane_increments();

HERDSCAN_AVX2 HERDSCAN_INLINE __m256i advance_avx2(__m256i columns, __m256i matches,
                                                   unsigned& carry) {
  const __m256i all_ones = _mm256_set1_epi64x(-1);
  const __m256i u = _mm256_and_si256(columns, matches);
  __m256i sum = _mm256_add_epi64(columns, u);
  // Carry out of bit 63 of columns + u, given u ⊆ columns: u63 | (columns63 & ~sum63).
  const __m256i overflow = _mm256_or_si256(u, _mm256_andnot_si256(sum, columns));
  const auto generate = static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(overflow)));
  const auto propagate = static_cast<unsigned>(
      _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(sum, all_ones))));
  const unsigned resolved = ((generate << 1) | carry) + propagate;
  carry = resolved >> 4;
  const unsigned receiving = (resolved ^ propagate) & 15u;
  sum = _mm256_sub_epi64(
      sum, _mm256_load_si256(reinterpret_cast<const __m256i*>(kLaneIncrements.lanes[receiving])));
  return _mm256_or_si256(sum, _mm256_andnot_si256(matches, columns));
}

// Row r's work at register step t of an AVX2 sweep.
HERDSCAN_AVX2 HERDSCAN_INLINE void step_avx2(Word* columns, const RowMatches& matches,
                                             std::size_t first_word, std::size_t t, std::size_t r,
                                             __m256i (&pipe)[kRowsPerSweep],
                                             std::array<unsigned, kRowsPerSweep>& carry) {
  const std::size_t w = first_word + 4 * (t - r);
  const __m256i in =
      r == 0 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(columns + w)) : pipe[r];
  const __m256i match = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(matches[r] + w));
  const __m256i out = advance_avx2(in, match, carry[r]);
  if (r + 1 == kRowsPerSweep) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(columns + w), out);
  } else {
    pipe[r + 1] = out;
  }
}

HERDSCAN_AVX2 void sweep_avx2(Word* columns, const RowMatches& matches, std::size_t first_word,
                              std::size_t end_word) {
  constexpr std::size_t kRows = kRowsPerSweep;
  const std::size_t steps = (end_word - first_word) / 4;
  std::array<unsigned, kRows> carry{};
  __m256i pipe[kRows]{};
  for (std::size_t t = 0; t + 1 < steps + kRows; ++t) {
    if (t + 1 >= kRows && t < steps) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kRows; ++k)
        step_avx2(columns, matches, first_word, t, kRows - 1 - k, pipe, carry);
    } else {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kRows; ++k) {
        const std::size_t r = kRows - 1 - k;
        if (t >= r && t - r < steps) step_avx2(columns, matches, first_word, t, r, pipe, carry);
      }
    }
  }
}

HERDSCAN_AVX512 HERDSCAN_INLINE __m512i advance_avx512(__m512i columns, __m512i matches,
                                                       unsigned& carry) {
  const __m512i all_ones = _mm512_set1_epi64(-1);
  const __m512i u = _mm512_and_si512(columns, matches);
  __m512i sum = _mm512_add_epi64(columns, u);
  const unsigned generate = _mm512_cmplt_epu64_mask(sum, columns);
  const unsigned propagate = _mm512_cmpeq_epi64_mask(sum, all_ones);
  const unsigned resolved = ((generate << 1) | carry) + propagate;
  carry = resolved >> 8;
  const auto receiving = static_cast<__mmask8>(resolved ^ propagate);
  sum = _mm512_mask_sub_epi64(sum, receiving, sum, all_ones);
  // 0xF4: sum | (columns & ~matches).
  return _mm512_ternarylogic_epi64(sum, columns, matches, 0xF4);
}

// Row r's work at register step t of an AVX-512 sweep.
HERDSCAN_AVX512 HERDSCAN_INLINE void step_avx512(Word* columns, const RowMatches& matches,
                                                 std::size_t first_word, std::size_t t,
                                                 std::size_t r, __m512i (&pipe)[kRowsPerSweep],
                                                 std::array<unsigned, kRowsPerSweep>& carry) {
  const std::size_t w = first_word + 8 * (t - r);
  const __m512i in = r == 0 ? _mm512_loadu_si512(columns + w) : pipe[r];
  const __m512i out = advance_avx512(in, _mm512_loadu_si512(matches[r] + w), carry[r]);
  if (r + 1 == kRowsPerSweep) {
    _mm512_storeu_si512(columns + w, out);
  } else {
    pipe[r + 1] = out;
  }
}

HERDSCAN_AVX512 void sweep_avx512(Word* columns, const RowMatches& matches, std::size_t first_word,
                                  std::size_t end_word) {
  constexpr std::size_t kRows = kRowsPerSweep;
  const std::size_t steps = (end_word - first_word) / 8;
  std::array<unsigned, kRows> carry{};
  __m512i pipe[kRows]{};
  for (std::size_t t = 0; t + 1 < steps + kRows; ++t) {
    if (t + 1 >= kRows && t < steps) {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kRows; ++k)
        step_avx512(columns, matches, first_word, t, kRows - 1 - k, pipe, carry);
    } else {
#pragma GCC unroll 8
      for (std::size_t k = 0; k < kRows; ++k) {
        const std::size_t r = kRows - 1 - k;
        if (t >= r && t - r < steps) step_avx512(columns, matches, first_word, t, r, pipe, carry);
      }
    }
  }
}

#endif  // HERDSCAN_LCS_X86

// The match bits of the shorter text: for each byte value it holds, a row with bit j set where
// byte j equals that value. Byte values it does not hold share one all-zero row.
class MatchTable {
 public:
  explicit MatchTable(std::string_view text)
      : words_(round_up((text.size() + kWordBits - 1) / kWordBits, kBlockWords)) {
    std::size_t rows = 1;  // row 0: the all-zero row
    for (const char c : text) {
      auto& slot = slot_[static_cast<unsigned char>(c)];
      if (slot == 0) slot = static_cast<std::uint16_t>(rows++);
    }
    masks_.assign(rows * words_, 0);
    for (std::size_t j = 0; j < text.size(); ++j)
      masks_[slot_[static_cast<unsigned char>(text[j])] * words_ + j / kWordBits] |=
          Word{1} << (j % kWordBits);
  }

  std::size_t words() const { return words_; }
  bool occurs(char c) const { return slot_[static_cast<unsigned char>(c)] != 0; }
  const Word* row(char c) const {
    return masks_.data() + slot_[static_cast<unsigned char>(c)] * words_;
  }
  const Word* zero_row() const { return masks_.data(); }

 private:
  std::size_t words_;
  std::array<std::uint16_t, 256> slot_{};
  std::vector<Word> masks_;
};

// Short texts. When the shorter text fits in a few words the row stays in registers and the
// work around the rows decides the time, so these kernels allocate nothing, pad nothing and try
// no bands: one pass over the longer text, the carry running through the unrolled words.
// Up to 24 words (1536 bytes): a match table of 48 KiB on the stack at most.
constexpr std::size_t kSmallWords = 24;

// The LCS from the final column words: the zero bits among the first `bits` columns.
template <std::size_t K>
std::size_t zero_columns(const std::array<Word, K>& columns, std::size_t bits) {
  std::size_t zeros = 0;
#pragma GCC unroll 24
  for (std::size_t w = 0; w + 1 < K; ++w)
    zeros += static_cast<std::size_t>(std::popcount(~columns[w]));
  // Columns past the end of the text (the top of the last word) are ignored: carries only
  // move upwards, so they never disturb the columns below them.
  const std::size_t last_bits = bits - (K - 1) * kWordBits;
  const Word used = last_bits == kWordBits ? ~Word{0} : (Word{1} << last_bits) - 1;
  return zeros + static_cast<std::size_t>(std::popcount(~columns[K - 1] & used));
}

#if HERDSCAN_LCS_X86
// x[0..G) += u[0..G) as one number of G words (1 to 4), plus the carry in when `carried`; the
// carry out is left in `carry` when `carry_out`. Written out because the compiler moves a
// carry between words through a register, two more instructions per word.
template <std::size_t G, bool carried, bool carry_out>
struct AddWords;

#define HERDSCAN_ADD_IN_false "addq %[u0], %[x0]\n\t"
#define HERDSCAN_ADD_IN_true "addb $0xff, %b[c]\n\tadcq %[u0], %[x0]\n\t"
#define HERDSCAN_ADD_OUT_false ""
#define HERDSCAN_ADD_OUT_true "setc %b[c]"
#define HERDSCAN_ADC_1 ""
#define HERDSCAN_ADC_2 "adcq %[u1], %[x1]\n\t"
#define HERDSCAN_ADC_3 HERDSCAN_ADC_2 "adcq %[u2], %[x2]\n\t"
#define HERDSCAN_ADC_4 HERDSCAN_ADC_3 "adcq %[u3], %[x3]\n\t"
#define HERDSCAN_X_1 [x0] "+r"(x[0])
#define HERDSCAN_X_2 HERDSCAN_X_1, [x1] "+r"(x[1])
#define HERDSCAN_X_3 HERDSCAN_X_2, [x2] "+r"(x[2])
#define HERDSCAN_X_4 HERDSCAN_X_3, [x3] "+r"(x[3])
#define HERDSCAN_U_1 [u0] "r"(u[0])
#define HERDSCAN_U_2 HERDSCAN_U_1, [u1] "r"(u[1])
#define HERDSCAN_U_3 HERDSCAN_U_2, [u2] "r"(u[2])
#define HERDSCAN_U_4 HERDSCAN_U_3, [u3] "r"(u[3])
#define HERDSCAN_ADD_WORDS(G, carried, carry_out)                                   \
  template <>                                                                       \
  struct AddWords<G, carried, carry_out> {                                          \
    HERDSCAN_INLINE static void add(Word* x, const Word* u, unsigned char& carry) { \
      asm(HERDSCAN_ADD_IN_##carried HERDSCAN_ADC_##G HERDSCAN_ADD_OUT_##carry_out   \
          : HERDSCAN_X_##G, [c] "+q"(carry)                                         \
          : HERDSCAN_U_##G                                                          \
          : "cc");                                                                  \
    }                                                                               \
  };
HERDSCAN_ADD_WORDS(1, false, false)
HERDSCAN_ADD_WORDS(1, false, true)
HERDSCAN_ADD_WORDS(1, true, false)
HERDSCAN_ADD_WORDS(1, true, true)
HERDSCAN_ADD_WORDS(2, false, false)
HERDSCAN_ADD_WORDS(2, false, true)
HERDSCAN_ADD_WORDS(2, true, false)
HERDSCAN_ADD_WORDS(2, true, true)
HERDSCAN_ADD_WORDS(3, false, false)
HERDSCAN_ADD_WORDS(3, false, true)
HERDSCAN_ADD_WORDS(3, true, false)
HERDSCAN_ADD_WORDS(3, true, true)
HERDSCAN_ADD_WORDS(4, false, false)
HERDSCAN_ADD_WORDS(4, false, true)
HERDSCAN_ADD_WORDS(4, true, false)
HERDSCAN_ADD_WORDS(4, true, true)
#undef HERDSCAN_ADD_WORDS
#else
// x[0..G) += u[0..G) + carry, the carry (0 or 1) updated.
template <std::size_t G, bool carried, bool carry_out>
struct AddWords {
  static void add(Word* x, const Word* u, unsigned char& carry) {
    for (std::size_t g = 0; g < G; ++g) {
      const Word partial = x[g] + u[g];
      const Word sum = partial + carry;
      carry = static_cast<unsigned char>((partial < u[g]) | (sum < partial));
      x[g] = sum;
    }
  }
};
#endif  // HERDSCAN_LCS_X86

// Words [w, w + G) of advance_row, the carry coming in from word w - 1.
template <std::size_t K, std::size_t w, std::size_t G>
HERDSCAN_INLINE void advance_words(std::array<Word, K>& columns, const Word* matches,
                                   unsigned char& carry) {
  std::array<Word, G> u;
  std::array<Word, G> keep;
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) {
    u[g] = columns[w + g] & matches[w + g];
    keep[g] = columns[w + g] & ~matches[w + g];
  }
  AddWords<G, (w > 0), (w + G < K)>::add(columns.data() + w, u.data(), carry);
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) {
    columns[w + g] |= keep[g];
    // Keeps the word in a register of its own: the vectoriser would otherwise pack some words
    // into a vector register through memory, a stalled store and reload on every row.
    asm("" : "+r"(columns[w + g]));
  }
}

// Advances K column words by one row whose match words are given: the one-word step
// (columns + u) | (columns & ~matches), u = columns & matches, with the addition carrying
// through all K words. Up to four words run as one chain of additions; longer rows go two
// words at a time, so that few registers hold values besides the columns.
template <std::size_t K, std::size_t w = 0>
HERDSCAN_INLINE void advance_row(std::array<Word, K>& columns, const Word* matches,
                                 unsigned char carry = 0) {
  if constexpr (w < K) {
    constexpr std::size_t G = K <= 4 ? K : std::min<std::size_t>(2, K - w);
    advance_words<K, w, G>(columns, matches, carry);
    advance_row<K, w + G>(columns, matches, carry);
  }
}

// K words from a full match table: 256 rows of K words on the stack, cleared as one block
// (cheaper for a few words than finding the alphabet first).
template <std::size_t K>
HERDSCAN_INLINE std::size_t small_table_body(std::string_view longer, std::string_view shorter) {
  alignas(64) std::array<std::array<Word, K>, 256> matches;
  std::memset(matches.data(), 0, sizeof matches);
  for (std::size_t j = 0; j < shorter.size(); ++j)
    matches[static_cast<unsigned char>(shorter[j])][j / kWordBits] |= Word{1} << (j % kWordBits);
  std::array<Word, K> columns;
#pragma GCC unroll 24
  for (Word& word : columns) word = ~Word{0};
  for (const char c : longer) {
    advance_row<K>(columns, matches[static_cast<unsigned char>(c)].data());
  }
  return zero_columns(columns, shorter.size());
}

template <std::size_t K>
std::size_t lcs_small_table(std::string_view longer, std::string_view shorter) {
  return small_table_body<K>(longer, shorter);
}

using SmallLcs = std::size_t (*)(std::string_view longer, std::string_view shorter);

template <std::size_t... Ks>
constexpr std::array<SmallLcs, sizeof...(Ks)> small_table_kernels(
    std::index_sequence<Ks...> /*words minus one*/) {
  return {&lcs_small_table<Ks + 1>...};
}
// Entry k - 1 handles shorter texts of k words.
constexpr auto kSmallTableKernels = small_table_kernels(std::make_index_sequence<kSmallWords>{});

#if HERDSCAN_LCS_X86
// The same with the instructions every processor with AVX2 has: and-not, a popcount.
template <std::size_t K>
__attribute__((target("bmi,bmi2,popcnt"))) std::size_t lcs_small_table_bmi(
    std::string_view longer, std::string_view shorter) {
  return small_table_body<K>(longer, shorter);
}

template <std::size_t... Ks>
constexpr std::array<SmallLcs, sizeof...(Ks)> small_table_bmi_kernels(
    std::index_sequence<Ks...> /*words minus one*/) {
  return {&lcs_small_table_bmi<Ks + 1>...};
}
constexpr auto kSmallTableBmiKernels =
    small_table_bmi_kernels(std::make_index_sequence<kSmallWords>{});
#endif

#if HERDSCAN_LCS_X86
#define HERDSCAN_AVX512BW __attribute__((target("avx512f,avx512bw,bmi,bmi2,popcnt")))

// K words with no match table at all: the shorter text sits in K registers of 64 bytes, and
// one byte comparison per register gives a row's match word directly. Up to eight words this
// beats clearing a table; beyond, the text's registers no longer fit beside the columns.
constexpr std::size_t kSmallCompareWords = 8;

template <std::size_t K>
HERDSCAN_AVX512BW std::size_t lcs_small_compare(std::string_view longer, std::string_view shorter) {
  __m512i text[K];
#pragma GCC unroll 24
  for (std::size_t w = 0; w < K; ++w) {
    // Bytes past the end read as zero and may match; they only touch columns past the end.
    const std::size_t bytes = std::min(kWordBits, shorter.size() - w * kWordBits);
    const __mmask64 load = bytes == kWordBits ? ~__mmask64{0} : (__mmask64{1} << bytes) - 1;
    text[w] = _mm512_maskz_loadu_epi8(load, shorter.data() + w * kWordBits);
  }
  std::array<Word, K> columns;
#pragma GCC unroll 24
  for (Word& word : columns) word = ~Word{0};
  for (const char c : longer) {
    const __m512i needle = _mm512_set1_epi8(c);
    std::array<Word, K> matches;
#pragma GCC unroll 24
    for (std::size_t w = 0; w < K; ++w) {
      matches[w] = _mm512_cmpeq_epi8_mask(text[w], needle);
      // Left alone, the compiler folds `columns & matches` into a masked comparison, which puts
      // the comparison and two mask moves on the path from one row to the next.
      asm("" : "+r"(matches[w]));
    }
    advance_row<K>(columns, matches.data());
  }
  return zero_columns(columns, shorter.size());
}

template <std::size_t... Ks>
constexpr std::array<SmallLcs, sizeof...(Ks)> small_compare_kernels(
    std::index_sequence<Ks...> /*words minus one*/) {
  return {&lcs_small_compare<Ks + 1>...};
}
constexpr auto kSmallCompareKernels =
    small_compare_kernels(std::make_index_sequence<kSmallCompareWords>{});
#endif  // HERDSCAN_LCS_X86

// Diagonal bands. Rows i = 1..n walk the longer text, columns j = 1..m the shorter, and
// skew = n - m. A common subsequence of length L leaves m - L bytes of the shorter text
// unmatched; an alignment with at most `slack` of them never leaves the cells with
// i - skew - slack <= j <= i + slack. Computing only those cells (a superset in whole words)
// and leaving the rest of the bit vector untouched yields the length of some common
// subsequence: a lower bound, and the exact LCS when an optimal alignment lies in the band,
// which is certain when the bound itself leaves at most `slack` bytes unmatched.
class BandedLcs {
 public:
  BandedLcs(std::string_view longer, std::string_view shorter, Sweep sweep)
      : longer_(longer), shorter_size_(shorter.size()), table_(shorter), sweep_(sweep) {}

  std::size_t skew() const { return longer_.size() - shorter_size_; }
  std::size_t words() const { return table_.words(); }
  // Any slack this large makes the band the whole table.
  std::size_t full_slack() const { return shorter_size_; }

  // Words per row a band of this slack touches, roughly.
  std::size_t band_words(std::size_t slack) const {
    return (skew() + 2 * slack) / kWordBits + 2 * kBlockWords;
  }

  struct Outcome {
    // The LCS, when the band certified it.
    std::optional<std::size_t> lcs;
    // Otherwise the slack that would be enough: exact when the band ran to the end, an
    // extrapolation when it stopped early.
    std::size_t slack_wanted = 0;
  };

  Outcome run(std::size_t slack) const {
    std::vector<Word> columns(table_.words(), ~Word{0});
    RowMatches rows{};
    std::size_t pending = 0;
    std::size_t first_row = 0;
    std::size_t last_row = 0;
    // Words below the band are never touched again; each one bit in them is a byte of the
    // shorter text that every alignment inside the band leaves unmatched.
    std::size_t frozen_words = 0;
    std::size_t frozen_unmatched = 0;
    const auto sweep = [&] {
      for (std::size_t r = pending; r < kRowsPerSweep; ++r) rows[r] = table_.zero_row();
      const std::size_t reach_below = skew() + slack + 1;
      const std::size_t low_bit = first_row > reach_below ? first_row - reach_below : 0;
      const std::size_t high_bit = std::min(shorter_size_ - 1, last_row + slack - 1);
      const std::size_t first_word = low_bit / kWordBits / kBlockWords * kBlockWords;
      const std::size_t end_word =
          std::min(table_.words(), round_up(high_bit / kWordBits + 1, kBlockWords));
      for (; frozen_words < first_word; ++frozen_words)
        frozen_unmatched += static_cast<std::size_t>(std::popcount(columns[frozen_words]));
      sweep_(columns.data(), rows, first_word, end_word);
      pending = 0;
    };
    for (std::size_t i = 1; i <= longer_.size(); ++i) {
      const char c = longer_[i - 1];
      // A byte the shorter text lacks leaves the row unchanged.
      if (!table_.occurs(c)) continue;
      if (pending == 0) first_row = i;
      last_row = i;
      rows[pending++] = table_.row(c);
      if (pending == kRowsPerSweep) {
        sweep();
        if (frozen_unmatched > slack) {
          // Hopeless: extrapolate the unmatched share of the frozen columns to all of them.
          const std::size_t estimate =
              frozen_unmatched * shorter_size_ / (frozen_words * kWordBits);
          return {std::nullopt, estimate + estimate / 4};
        }
      }
    }
    if (pending != 0) sweep();
    std::size_t zeros = 0;
    for (const Word w : columns) zeros += static_cast<std::size_t>(std::popcount(~w));
    const std::size_t unmatched = shorter_size_ - zeros;
    if (unmatched <= slack) return {zeros, 0};
    return {std::nullopt, unmatched};
  }

 private:
  std::string_view longer_;
  std::size_t shorter_size_;
  MatchTable table_;
  Sweep sweep_;
};

// The LCS of texts with no common prefix or suffix, longer.size() >= shorter.size() > 64.
std::size_t lcs_multi_word(std::string_view longer, std::string_view shorter, Sweep sweep,
                           detail::LcsBanding banding) {
  const BandedLcs band(longer, shorter, sweep);
  const auto full = [&] { return *band.run(band.full_slack()).lcs; };
  if (banding == detail::LcsBanding::full_width) return full();
  // Start narrow (about 1% of the full width): alike texts finish here. A failed band
  // stops as soon as it cannot succeed and says how wide the next must be; widen at least 4×
  // so that failed attempts cost at most a third of the last one.
  std::size_t slack = 2 * kWordBits + shorter.size() / 128;
  while (2 * band.band_words(slack) < band.words()) {
    const BandedLcs::Outcome outcome = band.run(slack);
    if (outcome.lcs) return *outcome.lcs;
    slack = std::max(outcome.slack_wanted, 4 * slack);
  }
  // A band this wide saves little.
  return full();
}

Sweep sweep_for(detail::LcsKernel kernel) {
  if (!detail::lcs_kernel_supported(kernel)) return sweep_portable;
  switch (kernel) {
#if HERDSCAN_LCS_X86
    case detail::LcsKernel::avx512:
      return sweep_avx512;
    case detail::LcsKernel::avx2:
      return sweep_avx2;
#endif
    default:
      return sweep_portable;
  }
}

// The texts with their common prefix and suffix set aside (they are part of some LCS), the
// longer one first.
struct Trimmed {
  std::string_view longer;
  std::string_view shorter;
  std::size_t common = 0;
};

Word load_word(const char* bytes) {
  Word word = 0;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Bits before the first (last) differing byte of two words loaded from memory.
int first_in_memory(Word diff) {
  return std::endian::native == std::endian::little ? std::countr_zero(diff)
                                                    : std::countl_zero(diff);
}
int last_in_memory(Word diff) {
  return std::endian::native == std::endian::little ? std::countl_zero(diff)
                                                    : std::countr_zero(diff);
}

// The length of the common prefix of a and b, compared eight bytes at a time.
std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t size = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + sizeof(Word) <= size; i += sizeof(Word)) {
    const Word diff = load_word(a.data() + i) ^ load_word(b.data() + i);
    if (diff != 0) return i + static_cast<std::size_t>(first_in_memory(diff)) / 8;
  }
  while (i < size && a[i] == b[i]) ++i;
  return i;
}

// The length of the common suffix of a and b, compared eight bytes at a time.
std::size_t common_suffix(std::string_view a, std::string_view b) {
  const std::size_t size = std::min(a.size(), b.size());
  const char* a_end = a.data() + a.size();
  const char* b_end = b.data() + b.size();
  std::size_t i = 0;
  for (; i + sizeof(Word) <= size; i += sizeof(Word)) {
    const Word diff = load_word(a_end - i - sizeof(Word)) ^ load_word(b_end - i - sizeof(Word));
    if (diff != 0) return i + static_cast<std::size_t>(last_in_memory(diff)) / 8;
  }
  while (i < size &&
         a_end[-1 - static_cast<std::ptrdiff_t>(i)] == b_end[-1 - static_cast<std::ptrdiff_t>(i)]) {
    ++i;
  }
  return i;
}

Trimmed trim(std::string_view a, std::string_view b) {
  const std::size_t prefix = common_prefix(a, b);
  a.remove_prefix(prefix);
  b.remove_prefix(prefix);
  const std::size_t suffix = common_suffix(a, b);
  a.remove_suffix(suffix);
  b.remove_suffix(suffix);
  if (a.size() < b.size()) std::swap(a, b);
  return {a, b, prefix + suffix};
}

// The LCS of trimmed texts whose shorter one has 1 to kSmallWords words.
std::size_t lcs_small(const Trimmed& t, detail::LcsKernel kernel) {
  const std::size_t words = (t.shorter.size() + kWordBits - 1) / kWordBits;
#if HERDSCAN_LCS_X86
  if (kernel != detail::LcsKernel::portable && detail::lcs_kernel_supported(kernel)) {
    if (kernel == detail::LcsKernel::avx512 && words <= kSmallCompareWords)
      return kSmallCompareKernels[words - 1](t.longer, t.shorter);
    return kSmallTableBmiKernels[words - 1](t.longer, t.shorter);
  }
#endif
  return kSmallTableKernels[words - 1](t.longer, t.shorter);
}

}  // namespace

namespace detail {

bool lcs_kernel_supported(LcsKernel kernel) {
#if HERDSCAN_LCS_X86
  // __builtin_cpu_supports also checks that the operating system saves the wide registers.
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  // The AVX-512 kernel compares bytes too (AVX-512BW), as every AVX-512 processor since the
  // first server ones can.
  static const bool avx512 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512bw") != 0;
  }();
#else
  constexpr bool avx2 = false;
  constexpr bool avx512 = false;
#endif
  switch (kernel) {
    case LcsKernel::portable:
      return true;
    case LcsKernel::avx2:
      return avx2;
    case LcsKernel::avx512:
      return avx512;
  }
  return false;
}

LcsKernel lcs_best_kernel() {
  static const LcsKernel best = [] {
    for (const LcsKernel kernel : {LcsKernel::avx512, LcsKernel::avx2})
      if (lcs_kernel_supported(kernel)) return kernel;
    return LcsKernel::portable;
  }();
  return best;
}

std::size_t lcs_length_with(std::string_view a, std::string_view b, LcsKernel kernel,
                            LcsBanding banding) {
  const Trimmed t = trim(a, b);
  if (t.shorter.empty()) return t.common;
  if (t.shorter.size() <= kSmallWords * kWordBits) return t.common + lcs_small(t, kernel);
  return t.common + lcs_multi_word(t.longer, t.shorter, sweep_for(kernel), banding);
}

std::optional<std::size_t> lcs_length_in_band(std::string_view a, std::string_view b,
                                              LcsKernel kernel, std::size_t slack) {
  const Trimmed t = trim(a, b);
  if (t.shorter.empty()) return t.common;
  if (t.shorter.size() <= kWordBits) return t.common + lcs_small(t, kernel);
  const auto found = BandedLcs(t.longer, t.shorter, sweep_for(kernel)).run(slack).lcs;
  if (!found) return std::nullopt;
  return t.common + *found;
}

std::size_t lcs_length_portable(std::string_view a, std::string_view b) {
  return lcs_length_with(a, b, LcsKernel::portable, LcsBanding::adaptive);
}

}  // namespace detail

std::size_t lcs_length(std::string_view a, std::string_view b) {
  return detail::lcs_length_with(a, b, detail::lcs_best_kernel(), detail::LcsBanding::adaptive);
}

}  // namespace herdscan
