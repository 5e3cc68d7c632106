// Byte-text helpers shared by the archive readers: UTF-8 checks, lossy decoding, trimming.
#pragma once

#include <string>
#include <string_view>

namespace herdscan {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the text is empty or holds only white space (ASCII space, tab, line feed,
// carriage return, vertical tab, form feed, and the Unicode white space characters).
bool is_blank(std::string_view text);

}  // namespace herdscan
