// Streaming normalisation and fingerprinting of candidate bodies.
#include "body_digest.hpp"

#include <algorithm>
#include <array>
#include <new>

namespace herdscan {
namespace {

// normalize() drops these at the end of a line (a "\r" before "\n" among them).
bool is_trailing_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Held-back white space past this is hashed on a copy of the state instead of kept: once
// committed it makes the text longer than the similarity limit, so only its hash matters.
constexpr std::size_t kHeldSpaceLimit = kSimilarityLimit;
constexpr std::size_t kStagingLimit = 64 * 1024;

const std::string& newline_block() {
  static const std::string block(4096, '\n');
  return block;
}

std::string hex_of(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &size);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

BodyDigester::BodyDigester() : committed_(EVP_MD_CTX_new()) {
  if (!committed_ || EVP_DigestInit_ex(committed_.get(), EVP_sha256(), nullptr) != 1)
    throw std::bad_alloc();
}

void BodyDigester::flush() {
  if (staging_.empty()) return;
  EVP_DigestUpdate(committed_.get(), staging_.data(), staging_.size());
  staging_.clear();
}

void BodyDigester::emit(std::string_view bytes) {
  output_length_ += bytes.size();
  if (output_length_ <= kSimilarityLimit) {
    normalized_.append(bytes);
  } else if (!normalized_.empty()) {
    std::string().swap(normalized_);
  }
  staging_.append(bytes);
  if (staging_.size() >= kStagingLimit) flush();
}

// The held-back line ends and white space belong to the text after all.
void BodyDigester::commit_pending() {
  while (newlines_ > 0) {
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(newlines_, newline_block().size()));
    emit(std::string_view(newline_block()).substr(0, n));
    newlines_ -= n;
  }
  if (spaces_hashed_) {
    // The held space was hashed on a copy of the state: that copy becomes the state.
    flush();
    committed_ = std::move(spaces_hashed_);
    output_length_ += spaces_length_;  // past kSimilarityLimit: the text is no longer kept
    std::string().swap(normalized_);
  } else {
    emit(spaces_);
  }
  spaces_.clear();
  spaces_length_ = 0;
}

void BodyDigester::write(std::string_view text) {
  if (blank_ && !is_blank(text)) blank_ = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      // The current line ends: its trailing white space goes, and an empty line is held back
      // (dropped for good if no character follows, or at the very start).
      spaces_.clear();
      spaces_hashed_.reset();
      spaces_length_ = 0;
      if (started_) ++newlines_;
      ++i;
      continue;
    }
    if (is_trailing_space(c)) {
      std::size_t end = i + 1;
      while (end < text.size() && is_trailing_space(text[end])) ++end;
      const std::string_view run = text.substr(i, end - i);
      spaces_length_ += run.size();
      if (spaces_hashed_) {
        EVP_DigestUpdate(spaces_hashed_.get(), run.data(), run.size());
      } else {
        spaces_.append(run);
        if (spaces_.size() > kHeldSpaceLimit) {
          // Too much to hold: continue the fingerprint on a copy that assumes it stays.
          flush();
          Ctx copy(EVP_MD_CTX_new());
          if (!copy || EVP_MD_CTX_copy_ex(copy.get(), committed_.get()) != 1)
            throw std::bad_alloc();
          for (std::uint64_t left = newlines_; left > 0;) {
            const auto n =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, newline_block().size()));
            EVP_DigestUpdate(copy.get(), newline_block().data(), n);
            left -= n;
          }
          EVP_DigestUpdate(copy.get(), spaces_.data(), spaces_.size());
          spaces_hashed_ = std::move(copy);
          spaces_.clear();
        }
      }
      i = end;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && text[end] != '\n' && !is_trailing_space(text[end])) ++end;
    commit_pending();
    started_ = true;
    emit(text.substr(i, end - i));
    i = end;
  }
}

BodyDigest BodyDigester::finish() {
  flush();
  BodyDigest digest;
  digest.blank = blank_;
  digest.normalized_sha256 = hex_of(committed_.get());
  if (output_length_ <= kSimilarityLimit) digest.normalized = std::move(normalized_);
  return digest;
}

BodyDigest digest_text(std::string_view text) {
  BodyDigester digester;
  digester.write(text);
  return digester.finish();
}

void TextBodyDigester::write(std::string_view bytes) {
  text_.clear();
  decoder_.feed(bytes, text_);
  digester_.write(text_);
}

BodyDigest TextBodyDigester::finish() {
  text_.clear();
  decoder_.finish(text_);
  digester_.write(text_);
  return digester_.finish();
}

CowComparison compare_digest(std::string_view reference,
                             std::string_view reference_normalized_sha256,
                             const BodyDigest& candidate) {
  // normalize() leaves a normalised text unchanged, so comparing with it gives the verdict of
  // comparing with the body itself.
  if (candidate.normalized) return compare_cows(reference, *candidate.normalized);
  // Longer than the similarity limit: equal texts or nothing in common.
  if (candidate.normalized_sha256 == reference_normalized_sha256) return {1.0, true};
  return {0.0, false};
}

}  // namespace herdscan
