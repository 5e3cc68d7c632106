// UTF-8 helpers: checking, lossy decoding of a tool's bytes into text, walking code points,
// and quoting outside text for error messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keyward::detail {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The code point that starts at text[pos], advancing pos past it. Precondition: text is valid
// UTF-8 and pos < text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The text for an error message: bytes below 0x20, 0x7F and invalid UTF-8 are written as \xNN
// and a backslash as \\, so that a message stays one printable line.
std::string quote_for_message(std::string_view text);

}  // namespace keyward::detail
