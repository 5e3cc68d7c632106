// What the comparison needs of a candidate body, gathered while the body streams by: whether it
// is blank, the fingerprint of its normalised text, and that text itself only while it is small
// enough for the similarity ratio. Memory stays bounded by kSimilarityLimit, whatever the size
// of the body.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "herdscan/compare.hpp"
#include "text.hpp"

namespace herdscan {

struct BodyDigest {
  bool blank = true;              // is_blank(body)
  std::string normalized_sha256;  // sha256_hex(normalize(body))
  // normalize(body) when it is at most kSimilarityLimit bytes long; nothing when it is longer
  // (the ratio then only tells equal texts from different ones, which the fingerprint does).
  std::optional<std::string> normalized;

  bool operator==(const BodyDigest&) const = default;
};

// Takes a body's text in pieces (each piece valid UTF-8 that ends on a character boundary) and
// gives its digest. normalize() is applied on the fly: trailing white space and empty edge lines
// are held back as counts until a later character shows they belong to the text.
class BodyDigester {
 public:
  BodyDigester();
  BodyDigester(BodyDigester&&) noexcept = default;
  BodyDigester& operator=(BodyDigester&&) noexcept = default;
  ~BodyDigester() = default;

  void write(std::string_view text);
  BodyDigest finish();

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  using Ctx = std::unique_ptr<EVP_MD_CTX, CtxFree>;

  void emit(std::string_view bytes);  // normalised output, in order
  void flush();
  void commit_pending();

  bool blank_ = true;
  bool started_ = false;        // a character other than white space has been seen
  std::uint64_t newlines_ = 0;  // line ends held back since the last such character
  std::string spaces_;          // white space held back on the current line (bounded)
  Ctx spaces_hashed_;           // when spaces_ grew too long: committed text + held space
  std::uint64_t spaces_length_ = 0;
  Ctx committed_;        // fingerprint state of the normalised text so far
  std::string staging_;  // output not yet hashed
  std::uint64_t output_length_ = 0;
  std::string normalized_;  // the output while it fits kSimilarityLimit
};

// The digest of a whole text (valid UTF-8).
BodyDigest digest_text(std::string_view text);

// The digest of bytes that arrive in pieces, read as UTF-8 with invalid sequences replaced.
class TextBodyDigester {
 public:
  void write(std::string_view bytes);
  BodyDigest finish();

 private:
  Utf8LossyStream decoder_;
  BodyDigester digester_;
  std::string text_;  // decoded piece, reused
};

// compare_cows(reference, body) for the body the digest was made from: the same verdict.
// reference_normalized_sha256 is sha256_hex(normalize(reference)).
CowComparison compare_digest(std::string_view reference,
                             std::string_view reference_normalized_sha256,
                             const BodyDigest& candidate);

}  // namespace herdscan
