// Tests for lcs.cpp: the bit-parallel LCS must equal the plain two-row dynamic programme
// (similarity_oracle.hpp) on every kind of pair, with every kernel the processor supports.
#include "lcs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "similarity_oracle.hpp"

namespace herdscan {
namespace {

using detail::LcsBanding;
using detail::LcsKernel;

// Every random text in these tests comes from this seed (plus a per-test offset); failure
// messages repeat it.
constexpr std::uint64_t kSeed = 0x68657264'73636e31;

std::string seed_note(std::uint64_t offset) {
  return "seed " + std::to_string(kSeed) + " + " + std::to_string(offset);
}

const char* kernel_name(LcsKernel kernel) {
  switch (kernel) {
    case LcsKernel::portable:
      return "portable";
    case LcsKernel::avx2:
      return "avx2";
    case LcsKernel::avx512:
      return "avx512";
  }
  return "?";
}

std::vector<LcsKernel> supported_kernels() {
  std::vector<LcsKernel> kernels;
  for (const LcsKernel kernel : {LcsKernel::portable, LcsKernel::avx2, LcsKernel::avx512})
    if (detail::lcs_kernel_supported(kernel)) kernels.push_back(kernel);
  return kernels;
}

// Texts for the tests, all from one seeded generator. Sizes and positions use plain modulo so
// that the texts are the same with any standard library.
class TextMaker {
 public:
  explicit TextMaker(std::uint64_t offset) : rng_(kSeed + offset) {}

  std::size_t below(std::size_t bound) { return bound == 0 ? 0 : rng_() % bound; }

  // Bytes drawn from `alphabet` values starting at `first` (wrapping past 255).
  std::string random(std::size_t size, unsigned alphabet, unsigned first = 0) {
    std::string text(size, '\0');
    for (char& c : text) c = byte(first + static_cast<unsigned>(below(alphabet)));
    return text;
  }

  // The text after `edits` random insertions, deletions and substitutions of bytes from the
  // same kind of alphabet.
  std::string edited(std::string text, std::size_t edits, unsigned alphabet, unsigned first = 0) {
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = below(text.size() + 1);
      const char c = byte(first + static_cast<unsigned>(below(alphabet)));
      switch (below(3)) {
        case 0:
          text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    return text;
  }

 private:
  static char byte(unsigned value) { return static_cast<char>(static_cast<unsigned char>(value)); }
  std::mt19937_64 rng_;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text.append(piece);
  return text;
}

// Which computations expect_lcs checks besides lcs_length itself.
enum class Paths {
  every,           // every supported kernel, with adaptive bands and at full width
  every_adaptive,  // every supported kernel with adaptive bands; the portable one at full width
};

// Expects `expected` from lcs_length in both argument orders and from the kernels `paths` names.
void expect_lcs(std::string_view a, std::string_view b, std::size_t expected,
                Paths paths = Paths::every) {
  EXPECT_EQ(lcs_length(a, b), expected) << "sizes " << a.size() << " and " << b.size();
  EXPECT_EQ(lcs_length(b, a), expected) << "arguments swapped";
  for (const LcsKernel kernel : supported_kernels()) {
    for (const LcsBanding banding : {LcsBanding::adaptive, LcsBanding::full_width}) {
      if (paths == Paths::every_adaptive && banding == LcsBanding::full_width &&
          kernel != LcsKernel::portable) {
        continue;
      }
      EXPECT_EQ(detail::lcs_length_with(a, b, kernel, banding), expected)
          << "kernel " << kernel_name(kernel) << ", "
          << (banding == LcsBanding::adaptive ? "adaptive bands" : "full width");
    }
  }
}

void expect_matches_oracle(std::string_view a, std::string_view b) {
  expect_lcs(a, b, oracle::lcs_length(a, b));
}

struct KnownCase {
  const char* name;
  std::string a;
  std::string b;
  std::size_t lcs;
};

TEST(LcsLength, KnownPairs) {
  const std::vector<KnownCase> cases = {
      {"both empty", "", "", 0},
      {"first empty", "", "abc", 0},
      {"second empty", "abc", "", 0},
      {"one byte equal", "a", "a", 1},
      {"one byte different", "a", "b", 0},
      {"abc abd", "abc", "abd", 2},
      {"ab ba", "ab", "ba", 1},
      {"textbook", "ABCBDAB", "BDCABA", 4},
      {"textbook 2", "AGGTAB", "GXTXAYB", 4},
      {"identical", "the quick brown fox", "the quick brown fox", 19},
      {"disjoint", "abcdef", "uvwxyz", 0},
      {"bytes above 0x7f", "\xff\x80\x01", "\x80\xff\x01", 2},
      {"NUL bytes", std::string("a\0b\0", 4), std::string("\0\0ab", 4), 2},
      {"case matters", "Cow", "cow", 2},
      {"64-byte subsequence", repeat("ab", 64), repeat("b", 64), 64},
      {"65 vs 1", std::string(65, 'x'), "x", 1},
      // The register kernel reads a short text's last word padded with zero bytes: those must
      // not match the other text's NUL bytes.
      {"NULs against a text ending mid-word", std::string(200, '\0'), std::string(40, '\0') + "ab",
       40},
      {"NULs against 9 words less a byte", std::string(700, '\0') + "z",
       std::string(575, '\0') + "z", 576},
  };
  for (const KnownCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(oracle::lcs_length(c.a, c.b), c.lcs) << "the oracle disagrees with the table";
    expect_lcs(c.a, c.b, c.lcs);
  }
}

TEST(LcsLength, LongRunsOfOneByte) {
  const std::vector<KnownCase> cases = {
      {"run inside a longer run", std::string(5000, 'a'), std::string(3000, 'a'), 3000},
      {"runs of different bytes", std::string(5000, 'a'), std::string(3000, 'b'), 0},
      {"two runs swapped", std::string(300, 'a') + std::string(200, 'b'),
       std::string(200, 'b') + std::string(300, 'a'), 300},
      {"one different byte in a run", std::string(1000, 'z'),
       std::string(500, 'z') + "y" + std::string(499, 'z'), 999},
      {"alternating against its shift", repeat("ab", 2000), repeat("ba", 2000), 3999},
      {"runs across word edges", repeat(std::string(64, 'a') + std::string(64, 'b'), 40),
       repeat(std::string(63, 'a') + std::string(65, 'b'), 40), 63 * 40 + 64 * 40},
      {"a run against mixed text", std::string(4096, 'o'), repeat("cow says moo, ", 400), 1200},
  };
  for (const KnownCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(oracle::lcs_length(c.a, c.b), c.lcs) << "the oracle disagrees with the table";
    expect_lcs(c.a, c.b, c.lcs);
  }
}

// Sizes on both sides of the 64-bit word edges, of the 4- and 8-word register edges, and of
// the edges between the short-text kernels (8 words in registers, 24 words with a table on the
// stack) and the kernels for longer texts.
TEST(LcsLength, SizesAroundWordEdges) {
  const std::vector<std::size_t> shorter_sizes = {
      1,   2,   63,  64,  65,  127, 128, 129,  191,  192,  193,  255,  256,  257,  511,
      512, 513, 575, 576, 577, 640, 641, 1023, 1024, 1025, 1535, 1536, 1537, 1600, 1601};
  const std::vector<std::size_t> longer_sizes = {63, 64, 65, 128, 129, 193, 700, 1025, 1537, 2049};
  TextMaker maker(1);
  for (const unsigned alphabet : {2u, 4u, 26u, 256u}) {
    for (const std::size_t m : shorter_sizes) {
      for (const std::size_t n : longer_sizes) {
        SCOPED_TRACE(seed_note(1) + ", alphabet " + std::to_string(alphabet) + ", sizes " +
                     std::to_string(n) + " x " + std::to_string(m));
        const std::string a = maker.random(n, alphabet, 'a');
        const std::string b = maker.random(m, alphabet, 'a');
        expect_matches_oracle(a, b);
      }
      // The same size on both sides, the second a few edits away from the first.
      SCOPED_TRACE(seed_note(1) + ", alphabet " + std::to_string(alphabet) + ", edited size " +
                   std::to_string(m));
      const std::string a = maker.random(m, alphabet);
      expect_matches_oracle(a, maker.edited(a, 1 + m / 50, alphabet));
    }
  }
}

// Texts a few edits apart: the narrow bands settle these, so they test the band certificate.
TEST(LcsLength, TextsAFewEditsApart) {
  TextMaker maker(2);
  for (const std::size_t size : {70u, 300u, 1000u, 3000u, 4500u}) {
    for (const double rate : {0.0, 0.003, 0.02, 0.1, 0.4}) {
      for (const unsigned alphabet : {4u, 96u}) {
        const auto edits =
            std::max<std::size_t>(1, static_cast<std::size_t>(rate * static_cast<double>(size)));
        SCOPED_TRACE(seed_note(2) + ", size " + std::to_string(size) + ", " +
                     std::to_string(edits) + " edits, alphabet " + std::to_string(alphabet));
        const std::string a = maker.random(size, alphabet, ' ');
        expect_matches_oracle(a, maker.edited(a, edits, alphabet, ' '));
      }
    }
  }
}

// Alike texts of very different lengths, and alike texts with a long foreign insertion: the
// band must follow the skew between the two lengths.
TEST(LcsLength, SkewedAlikeTexts) {
  TextMaker maker(3);
  for (int round = 0; round < 9; ++round) {
    SCOPED_TRACE(seed_note(3) + ", round " + std::to_string(round));
    const std::string a = maker.random(3000 + maker.below(2500), round % 2 == 0 ? 4 : 200);
    std::string b = maker.edited(a, maker.below(200), round % 2 == 0 ? 4 : 200);
    if (round % 3 == 0) b = b.substr(maker.below(b.size() / 2), b.size() / 2);
    if (round % 3 == 1) b.insert(maker.below(b.size()), maker.random(2500, 256));
    expect_matches_oracle(a, b);
  }
}

TEST(LcsLength, Utf8Text) {
  const std::string verse =
      "  _______\n< Grüße! >\n  -------\n        \\   ^__^\n         \\  (oo)\\_______\n"
      "            (__)\\       )\\/\\\n                ||----w |\n                ||     ||\n"
      "Ein Kuh-Bild, « une vache », корова, 牛 (うし), 🐄 — naïve café, ½ ≠ ¼.\n";
  // Edits that insert, delete and replace whole characters, including multi-byte ones.
  const std::vector<std::string> pieces = {"ü", "ß", "é", "牛", "🐄", "\n", " ", "o", "—"};
  TextMaker maker(4);
  std::string a = repeat(verse, 12);
  std::string b = a;
  for (int e = 0; e < 60; ++e) {
    const std::string& piece = pieces[maker.below(pieces.size())];
    const std::size_t at = b.find(piece, maker.below(b.size()));
    if (at == std::string::npos) continue;
    if (e % 2 == 0) {
      b.erase(at, piece.size());
    } else {
      b.insert(at, pieces[maker.below(pieces.size())]);
    }
  }
  SCOPED_TRACE(seed_note(4));
  expect_matches_oracle(a, b);
  expect_matches_oracle(verse, b);
  expect_matches_oracle("naïve café", "naive cafe");
  expect_matches_oracle("牛 (うし)", "うし 牛");
}

TEST(LcsLength, RandomPairsAgainstOracle) {
  TextMaker maker(5);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(seed_note(5) + ", round " + std::to_string(round));
    const auto alphabet = static_cast<unsigned>(1 + maker.below(round % 2 == 0 ? 4 : 256));
    const std::string a = maker.random(maker.below(1200), alphabet);
    std::string b;
    switch (round % 4) {
      case 0:  // unrelated
        b = maker.random(maker.below(1200), alphabet);
        break;
      case 1:  // alike
        b = maker.edited(a, maker.below(a.size() / 3 + 2), alphabet);
        break;
      case 2:  // a piece of the other
        b = a.substr(maker.below(a.size() + 1), maker.below(a.size() + 1));
        break;
      default:  // alike, with a shared prefix and suffix
        b = "prefix" + maker.edited(a, 3, alphabet) + "suffix";
        break;
    }
    expect_matches_oracle(a, b);
  }
}

TEST(LcsLength, CommonPrefixAndSuffixAddTheirLength) {
  TextMaker maker(6);
  SCOPED_TRACE(seed_note(6));
  const std::string a = maker.random(900, 8);
  const std::string b = maker.random(700, 8);
  const std::size_t core = oracle::lcs_length(a, b);
  const std::string prefix = maker.random(130, 8);
  const std::string suffix = maker.random(70, 8);
  expect_lcs(prefix + a + suffix, prefix + b + suffix, prefix.size() + core + suffix.size());
}

// A band may only claim a length it has proven. These pairs have their best alignments far
// from the main diagonal (a rotated text, a block moved to the other end), and each is tried
// with slacks from zero to the whole width: whatever a band claims must be the LCS.
TEST(LcsLength, BandsClaimOnlyProvenLengths) {
  TextMaker maker(10);
  std::size_t claimed = 0;
  std::size_t declined = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(seed_note(10) + ", round " + std::to_string(round));
    const unsigned alphabet = round % 2 == 0 ? 4 : 64;
    const std::string head = maker.random(200 + maker.below(1300), alphabet);
    const std::string tail = maker.random(2500 + maker.below(1000), alphabet);
    const std::string a = head + tail;
    const std::string b =
        round % 4 < 2 ? maker.edited(tail + head, 40, alphabet)
                      : maker.edited(tail.substr(0, 1200) + head + tail.substr(1200), 40, alphabet);
    const std::size_t expected = oracle::lcs_length(a, b);
    for (std::size_t slack = 0; slack <= b.size(); slack += 1 + slack / 8) {
      for (const LcsKernel kernel : supported_kernels()) {
        const auto found = detail::lcs_length_in_band(a, b, kernel, slack);
        if (!found) {
          ++declined;
          continue;
        }
        ++claimed;
        EXPECT_EQ(*found, expected) << "slack " << slack << ", kernel " << kernel_name(kernel);
      }
    }
  }
  EXPECT_GT(claimed, 0u);
  EXPECT_GT(declined, 0u);
}

// Near the 100000-byte limit. The oracle takes n × m steps, so it checks one pair with a short
// side; the others have an LCS known by construction.
TEST(LcsLength, TextsNearTheSizeLimit) {
  TextMaker maker(7);
  SCOPED_TRACE(seed_note(7));
  {
    const std::string a = maker.random(100000, 26, 'a');
    const std::string b = maker.random(1500, 26, 'a');
    expect_matches_oracle(a, b);
  }
  {
    // b is a with `removed` bytes deleted and bytes of a disjoint alphabet inserted: what
    // remains of a is a subsequence of it, and nothing else of b can match.
    const std::string a = maker.random(99999, 128);
    std::string b = a;
    std::size_t removed = 0;
    for (int e = 0; e < 3000; ++e) {
      const std::size_t at = maker.below(b.size());
      if (e % 2 == 0 && static_cast<unsigned char>(b[at]) < 128) {
        b.erase(at, 1);
        ++removed;
      } else {
        b.insert(at, maker.random(1, 128, 128));
      }
    }
    expect_lcs(a, b, a.size() - removed, Paths::every_adaptive);
  }
  {
    // 100000-byte texts whose outer parts use byte values the other text lacks: the shared
    // middle part is the whole LCS.
    const std::string middle = maker.random(5000, 200);
    const std::string a = maker.random(47000, 28, 200) + middle + maker.random(48000, 28, 200);
    const std::string b = maker.random(50000, 28, 228) + middle + maker.random(45000, 28, 228);
    expect_lcs(a, b, middle.size(), Paths::every_adaptive);
  }
}

// Unrelated and alike 100000-byte pairs, too big for the oracle: every kernel must agree with
// the portable one computing the full width.
TEST(LcsLength, KernelsAgreeOnLargePairs) {
  TextMaker maker(8);
  SCOPED_TRACE(seed_note(8));
  const std::string a = maker.random(100000, 256);
  const std::string unrelated = maker.random(100000, 256);
  const std::string alike = maker.edited(a, 4000, 256);
  for (const std::string* b : {&unrelated, &alike}) {
    const std::size_t expected =
        detail::lcs_length_with(a, *b, LcsKernel::portable, LcsBanding::full_width);
    EXPECT_EQ(lcs_length(*b, a), expected);
    for (const LcsKernel kernel : supported_kernels()) {
      EXPECT_EQ(detail::lcs_length_with(a, *b, kernel, LcsBanding::adaptive), expected)
          << kernel_name(kernel);
    }
  }
}

TEST(LcsLength, KernelsAgreeOnManyPairs) {
  if (!detail::lcs_kernel_supported(LcsKernel::avx2)) GTEST_SKIP() << "no AVX2 on this machine";
  TextMaker maker(9);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(seed_note(9) + ", round " + std::to_string(round));
    const auto alphabet = static_cast<unsigned>(1 + maker.below(round % 2 == 0 ? 3 : 256));
    const std::string a = maker.random(maker.below(5000), alphabet);
    const std::string b = round % 3 == 0 ? maker.random(maker.below(5000), alphabet)
                                         : maker.edited(a, maker.below(a.size() / 4 + 1), alphabet);
    const std::size_t expected = detail::lcs_length_portable(a, b);
    for (const LcsKernel kernel : supported_kernels()) {
      EXPECT_EQ(detail::lcs_length_with(a, b, kernel, LcsBanding::adaptive), expected)
          << kernel_name(kernel);
    }
    EXPECT_EQ(detail::lcs_length_with(a, b, LcsKernel::portable, LcsBanding::full_width), expected);
  }
}

TEST(LcsLength, DispatchUsesTheBestSupportedKernel) {
  const LcsKernel best = detail::lcs_best_kernel();
  EXPECT_TRUE(detail::lcs_kernel_supported(best));
  if (detail::lcs_kernel_supported(LcsKernel::avx512)) {
    EXPECT_EQ(best, LcsKernel::avx512);
  }
  EXPECT_TRUE(detail::lcs_kernel_supported(LcsKernel::portable));
}

}  // namespace
}  // namespace herdscan
