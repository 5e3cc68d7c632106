// The plain two-row dynamic programme for `similarity`, written as simply as possible and
// slow (n × m steps): the reference that tests, the fuzz target and the benchmark hold the fast
// LCS against.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

// In a fuzz build the reference is not what is being explored: without coverage hooks in its
// n × m loop the LCS fuzz target runs several times as many pairs.
#if defined(__clang__)
#define HERDSCAN_ORACLE_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define HERDSCAN_ORACLE_UNTRACED
#endif

namespace herdscan::oracle {

// LCS length by the two-row dynamic programme of m + 1 unsigned 32-bit counters.
HERDSCAN_ORACLE_UNTRACED inline std::size_t lcs_length(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  std::vector<std::uint32_t> prev(m + 1, 0);
  std::vector<std::uint32_t> curr(m + 1, 0);
  for (std::size_t i = 1; i <= n; ++i) {
    for (std::size_t j = 1; j <= m; ++j) {
      if (a[i - 1] == b[j - 1]) {
        curr[j] = prev[j - 1] + 1;
      } else {
        curr[j] = std::max(prev[j], curr[j - 1]);
      }
    }
    std::swap(prev, curr);
    std::fill(curr.begin(), curr.end(), 0u);
  }
  return prev[m];
}

// similarity(a, b) by the two-row programme. Texts over the 100000-byte limit are compared for
// equality, the same predicate as comparing their SHA-256 digests.
inline double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  constexpr std::size_t kLimit = 100000;
  if (a.size() > kLimit || b.size() > kLimit) return a == b ? 1.0 : 0.0;
  const auto lcs_len = static_cast<double>(lcs_length(a, b));
  return 2.0 * lcs_len / static_cast<double>(a.size() + b.size());
}

}  // namespace herdscan::oracle
