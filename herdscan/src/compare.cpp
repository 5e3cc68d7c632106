// Normalisation, fingerprints and the similarity ratio of two cows.
#include "herdscan/compare.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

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
  // The first kept line holds the first byte that is neither a line feed nor trailing white
  // space; the last kept line holds the last such byte, which also ends it. Everything before
  // and after is blank lines and white space.
  const auto blank = [](char c) { return c == '\n' || is_trailing_space(c); };
  const auto first = std::find_if_not(text.begin(), text.end(), blank);
  if (first == text.end()) return {};
  const auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  const std::size_t line_start = text.rfind('\n', static_cast<std::size_t>(first - text.begin()));
  text = std::string_view(
      line_start == std::string_view::npos ? text.begin() : text.begin() + line_start + 1, last);

  // The lines between, each without its trailing white space (a "\r" before "\n" included),
  // joined by single "\n": never longer than the text itself, so one allocation. Runs of lines
  // with nothing to trim are copied whole.
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t end = text.find('\n'); end != std::string_view::npos;
       end = text.find('\n', end + 1)) {
    if (end == 0 || !is_trailing_space(text[end - 1])) continue;
    // Trimming stops at the line feed before this line at the latest.
    out.append(trim_end(text.substr(copied, end - copied)));
    out.push_back('\n');
    copied = end + 1;
  }
  // The last line ends with the last kept byte: nothing to trim.
  out.append(text.substr(copied));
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
  // Equal SHA-256 fingerprints mean equal texts (no two different texts with one fingerprint
  // are known), so comparing the bytes gives the same verdict without hashing: at the size of
  // a cow.txt, hashing both would cost more than the similarity itself.
  if (ref_norm == cand_norm) return {1.0, true};
  return {similarity(ref_norm, cand_norm), false};
}

}  // namespace herdscan
