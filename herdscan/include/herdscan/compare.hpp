// Deciding whether a retrieved cow.txt is the reference cow: normalisation, fingerprints and
// the byte-level similarity ratio. Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace herdscan {

// Texts longer than this many bytes are compared for equality only (see similarity).
inline constexpr std::size_t kSimilarityLimit = 100000;

// The SHA-256 digest of the text's bytes as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view text);

// The text with line ends made uniform: lines end at "\n" (a "\r" just before it goes with
// it), trailing ASCII white space (space, tab, CR, VT, FF) is removed from every line, lines
// left empty are dropped from the start and the end, and the rest is joined with single
// "\n" and no final line end. One pass; the result is never longer than the text.
std::string normalize(std::string_view text);

// 2 × LCS(a, b) / (|a| + |b|) over bytes, from 0.0 to 1.0: 1.0 when both are empty, 0.0 when
// only one is. When either text exceeds kSimilarityLimit bytes, 1.0 for equal texts and 0.0
// otherwise. Exact; symmetric in its arguments.
double similarity(std::string_view a, std::string_view b);

struct CowComparison {
  double similarity = 0.0;  // 0.0 to 1.0; 1.0 when exact
  bool exact = false;       // the normalised texts are identical
};

// Normalises both texts and compares them: exact when the normalised texts are equal (that
// is, when their fingerprints are), otherwise the similarity of the normalised texts.
CowComparison compare_cows(std::string_view reference, std::string_view candidate);

}  // namespace herdscan
