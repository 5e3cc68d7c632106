// Base64 (RFC 4648) with the standard or the URL-safe alphabet, with or without '=' padding.
// Pure functions, thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "encoding/error.hpp"

namespace encoding {

enum class Alphabet {
  standard,  // A-Z a-z 0-9 + /  (section 4): Basic credentials, Kubernetes Secret data
  url_safe,  // A-Z a-z 0-9 - _  (section 5): tokens, cookie values, JOSE
};

enum class Padding {
  padded,    // the last group is filled with '=' to 4 characters
  unpadded,  // no '=': the text's length is 4n, 4n+2 or 4n+3
};

// `bytes` (any bytes) in base64, on one line.
std::string base64_encode(std::string_view bytes, Alphabet alphabet, Padding padding);

// Strict decoding of what base64_encode writes with the same alphabet and padding: only the
// alphabet's characters, no white space or line breaks (strip them first where a format
// allows them). Padded: the length is a multiple of 4 and only the last one or two
// characters may be '='. Unpadded: no '=' at all, and a length of 4n+1 is an error. Bits
// past the last whole byte are ignored, not required to be zero. The empty text decodes to
// the empty string.
std::expected<std::string, Error> base64_decode(std::string_view text, Alphabet alphabet,
                                                Padding padding);

}  // namespace encoding
