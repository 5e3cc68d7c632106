// Byte-text helpers shared by the archive readers: UTF-8 checks, lossy decoding, trimming.
#pragma once

#include <string>
#include <string_view>

namespace herdscan {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// utf8_lossy over bytes that arrive in pieces: the concatenated output equals utf8_lossy of
// the concatenated input, and every output piece ends on a character boundary. Holds at most
// three bytes of an unfinished sequence between pieces.
class Utf8LossyStream {
 public:
  // Appends the text of `bytes` (and of the bytes held from before) to `out`.
  void feed(std::string_view bytes, std::string& out);
  // Appends what the held bytes stand for at the end of the input.
  void finish(std::string& out);

 private:
  std::string held_;
};

// True when the text is empty or holds only white space (ASCII space, tab, line feed,
// carriage return, vertical tab, form feed, and the Unicode white space characters).
bool is_blank(std::string_view text);

}  // namespace herdscan
