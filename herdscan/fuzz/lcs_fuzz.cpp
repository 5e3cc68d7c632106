// libFuzzer target for lcs.cpp: on any pair of texts the bit-parallel LCS must equal the
// plain two-row dynamic programme, and so must each kernel and banding mode, and a single
// band may only claim a length that is the LCS. Aborts on the first disagreement.
// Pairs too big for the n × m oracle to keep the fuzzer quick are held against the portable
// kernel at full width instead, which the oracle checks on every smaller pair. Each input
// checks the production path and one variant, chosen by its last byte, so that an execution
// costs a few LCS runs rather than ten and a long run reaches millions of pairs.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lcs.hpp"
#include "similarity_oracle.hpp"

namespace {

using herdscan::detail::LcsBanding;
using herdscan::detail::LcsKernel;

// Texts are cut to this size: large enough for the multi-word kernels (from 1,537 bytes) and
// for the adaptive bands to be tried and widened, small enough to keep the fuzzer quick.
constexpr std::size_t kMaxText = 2000;
// The oracle checks pairs up to this many table cells.
constexpr std::size_t kMaxOracleCells = 250'000;

struct TextPair {
  std::string a;
  std::string b;
  std::size_t slack = 0;  // for the single-band check
};

// Applies an edit script to `text`: each 3-byte step inserts, deletes or replaces one byte at
// a position read from the step.
std::string apply_edits(std::string text, std::string_view script) {
  for (std::size_t i = 0; i + 3 <= script.size(); i += 3) {
    const auto op = static_cast<unsigned char>(script[i]);
    const std::size_t where = static_cast<unsigned char>(script[i + 1]) * 256u +
                              static_cast<unsigned char>(script[i + 2]);
    const std::size_t at = text.empty() ? 0 : where % (text.size() + 1);
    switch (op % 3) {
      case 0:
        text.insert(at, 1, static_cast<char>(op));
        break;
      case 1:
        if (at < text.size()) text.erase(at, 1);
        break;
      default:
        if (at < text.size()) text[at] = static_cast<char>(op);
        break;
    }
  }
  return text;
}

// `times` copies of `piece`; when `varied`, copy r has its bytes XORed with a value drawn
// from r, so that the long text is not periodic.
std::string repeated(std::string_view piece, std::size_t times, bool varied) {
  std::string text;
  for (std::size_t r = 0; r < times && text.size() < kMaxText; ++r) {
    const auto mask = varied ? static_cast<unsigned char>((r * 0x9E3779B1u) >> 24) : 0u;
    for (const char c : piece)
      text.push_back(static_cast<char>(static_cast<unsigned char>(c) ^ mask));
  }
  return text;
}

// Input layout: byte 0 chooses how the pair is made, byte 1 where the rest is cut in two.
//   bit 0     fold every byte into a small alphabet (2 to 5 letters, bits 1-2)
//   bit 3     the second part is an edit script for a copy of the first, not a text
//   bits 4-6  repeat the parts 2^k times (k = 0 to 7): short inputs make long texts, so the
//             multi-word kernels and the adaptive bands are reached early in a run
//   bit 7     vary the copies, so that the long texts are not periodic
TextPair make_pair(const std::uint8_t* data, std::size_t size) {
  const unsigned mode = data[0];
  const unsigned cut_byte = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const std::size_t cut = rest.size() * cut_byte / 255;
  const std::size_t times = std::size_t{1} << ((mode >> 4) & 7u);
  const bool varied = (mode & 0x80u) != 0;
  TextPair pair;
  pair.a = repeated(rest.substr(0, cut), times, varied);
  if (mode & 8u) {
    pair.b = apply_edits(pair.a, rest.substr(cut));
  } else {
    pair.b = repeated(rest.substr(cut), times, varied);
  }
  if (mode & 1u) {
    const unsigned letters = ((mode >> 1) & 3u) + 2;
    for (std::string* text : {&pair.a, &pair.b})
      for (char& c : *text) c = static_cast<char>('a' + static_cast<unsigned char>(c) % letters);
  }
  if (pair.a.size() > kMaxText) pair.a.resize(kMaxText);
  if (pair.b.size() > kMaxText) pair.b.resize(kMaxText);
  pair.slack = cut_byte * pair.b.size() / 255;
  return pair;
}

const char* kernel_name(LcsKernel kernel) {
  switch (kernel) {
    case LcsKernel::portable:
      return "the portable kernel";
    case LcsKernel::avx2:
      return "the AVX2 kernel";
    case LcsKernel::avx512:
      return "the AVX-512 kernel";
  }
  return "a kernel";
}

[[noreturn]] void fail(const char* what, std::size_t got, std::size_t expected,
                       const TextPair& pair) {
  std::fprintf(stderr, "lcs_fuzz: %s gave %zu, the reference %zu (sizes %zu and %zu)\n", what, got,
               expected, pair.a.size(), pair.b.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const TextPair pair = make_pair(data, size);
  const std::size_t expected =
      pair.a.size() * pair.b.size() <= kMaxOracleCells
          ? herdscan::oracle::lcs_length(pair.a, pair.b)
          : herdscan::detail::lcs_length_with(pair.a, pair.b, LcsKernel::portable,
                                              LcsBanding::full_width);

  if (const auto got = herdscan::lcs_length(pair.a, pair.b); got != expected)
    fail("lcs_length", got, expected, pair);

  // One variant: the arguments swapped, a kernel with or without bands, or a single band.
  const unsigned variant = data[size - 1] % 8u;
  if (variant == 7) {
    if (const auto got = herdscan::lcs_length(pair.b, pair.a); got != expected)
      fail("lcs_length with the arguments swapped", got, expected, pair);
    return 0;
  }
  const LcsKernel kernel = variant / 3 == 0   ? LcsKernel::portable
                           : variant / 3 == 1 ? LcsKernel::avx2
                                              : LcsKernel::avx512;
  if (!herdscan::detail::lcs_kernel_supported(kernel)) return 0;
  switch (variant % 3) {
    case 0:
    case 1: {
      const LcsBanding banding = variant % 3 == 0 ? LcsBanding::adaptive : LcsBanding::full_width;
      if (const auto got = herdscan::detail::lcs_length_with(pair.a, pair.b, kernel, banding);
          got != expected) {
        fail(banding == LcsBanding::adaptive ? kernel_name(kernel) : "a kernel at full width", got,
             expected, pair);
      }
      break;
    }
    default: {
      const auto in_band = herdscan::detail::lcs_length_in_band(pair.a, pair.b, kernel, pair.slack);
      if (in_band && *in_band != expected) fail("a single band", *in_band, expected, pair);
      break;
    }
  }
  return 0;
}
