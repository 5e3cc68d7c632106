// The exact length of a longest common subsequence of two byte strings, computed bit-parallel
// (64 columns of the dynamic programme per machine word): the core of `similarity` (compare.hpp).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace herdscan {

// The length of a longest common subsequence of a and b, bytes compared as unsigned char.
// Exact for any sizes; 0 when either text is empty; symmetric in its arguments. Imposes no size
// limit of its own (similarity applies the 100000-byte rule before calling it).
// Time: at most about n·m/64 word steps (n, m the lengths after the common prefix and suffix
// are removed), far fewer when the texts are alike. Memory: when the shorter text (after that
// trimming) has at most 1536 bytes, nothing on the heap and at most 48 KiB of stack; otherwise
// one bit per byte of the shorter text for each distinct byte value it holds, plus two more
// such rows; never an n × m table.
// Chooses an AVX-512 or AVX2 kernel at run time when the processor has one. Pure; safe from any
// thread.
std::size_t lcs_length(std::string_view a, std::string_view b);

namespace detail {

// Which kernel advances the rows: plain 64-bit words, or AVX2 (4 words) or AVX-512 (8 words)
// registers; for short texts, plain words with and-not (AVX2, AVX-512) and byte comparisons
// in place of a match table (AVX-512, which here means AVX-512F and BW). All give identical
// results; tests compare them.
enum class LcsKernel { portable, avx2, avx512 };

// Whether lcs_length may first try narrow diagonal bands of the table (each result is certified
// exact or the band is widened) or must always compute every column of every row.
enum class LcsBanding { adaptive, full_width };

// True when this processor and operating system can run the kernel (always for portable).
bool lcs_kernel_supported(LcsKernel kernel);

// The fastest supported kernel: the one lcs_length uses.
LcsKernel lcs_best_kernel();

// lcs_length with the kernel and banding chosen by the caller. An unsupported kernel falls
// back to the portable one.
std::size_t lcs_length_with(std::string_view a, std::string_view b, LcsKernel kernel,
                            LcsBanding banding);

// One band of the adaptive strategy, for tests. After the common prefix and suffix are set
// aside: the LCS when the cells that alignments leaving at most `slack` bytes of the shorter
// text unmatched can visit are enough to prove it, otherwise nothing.
std::optional<std::size_t> lcs_length_in_band(std::string_view a, std::string_view b,
                                              LcsKernel kernel, std::size_t slack);

// lcs_length forced onto the portable kernel.
std::size_t lcs_length_portable(std::string_view a, std::string_view b);

}  // namespace detail
}  // namespace herdscan
