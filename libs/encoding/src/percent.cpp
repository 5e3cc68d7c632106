// Percent-encoding and -decoding, byte by byte.
#include "encoding/percent.hpp"

namespace encoding {
namespace {

// Both directions make one pass over the bytes and keep no state between calls. Encoding copies
// the allowed characters and escapes the rest, while decoding stops at the first malformed escape
// and returns its offset instead of partial output.
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_encode(std::string_view text, Unescaped unescaped) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that a byte of 0x80 or above cannot give a negative index into kHex.
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(ch) || (unescaped == Unescaped::unreserved_and_slash && ch == '/')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::expected<std::string, Error> percent_decode(std::string_view text, Plus plus) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" is truncated, "%41" passes.
      if (i + 2 >= text.size())
        return std::unexpected(Error{i, "truncated escape at offset " + std::to_string(i)});
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0)
        return std::unexpected(Error{i, "bad escape at offset " + std::to_string(i)});
      out += static_cast<char>(hi * 16 + lo);
      // With the loop's own step this passes the whole escape, so output is never decoded again:
      // "%2541" gives "%41".
      i += 2;
    } else if (c == '+' && plus == Plus::space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace encoding
