// Normalisation, fingerprints and the similarity ratio of two cows.
#include "herdscan/compare.hpp"

#include <openssl/evp.h>

#include <array>
#include <vector>

#include "lcs.hpp"

namespace herdscan {
namespace {

bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim_end(std::string_view line) {
  while (!line.empty() && is_trailing_space(line.back())) line.remove_suffix(1);
  return line;
}

}  // namespace

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // One-shot EVP digest: cannot fail for SHA-256 on an in-memory buffer.
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

std::string normalize(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // A "\r" before "\n" belongs to the line end; trim_end removes it along with the rest.
    lines.push_back(trim_end(line));
  }
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;

  std::string out;
  for (std::size_t i = first; i < last; ++i) {
    if (i != first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

double similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  if (a.size() > kSimilarityLimit || b.size() > kSimilarityLimit) return a == b ? 1.0 : 0.0;
  const auto lcs = static_cast<double>(lcs_length(a, b));
  return 2.0 * lcs / static_cast<double>(a.size() + b.size());
}

CowComparison compare_cows(std::string_view reference, std::string_view candidate) {
  const std::string ref_norm = normalize(reference);
  const std::string cand_norm = normalize(candidate);
  if (sha256_hex(ref_norm) == sha256_hex(cand_norm)) return {1.0, true};
  return {similarity(ref_norm, cand_norm), false};
}

}  // namespace herdscan
