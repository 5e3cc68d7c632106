// Base64: three bytes to four characters of the alphabet, and back.
#include "encoding/base64.hpp"

#include <cstdint>

namespace encoding {
namespace {

// Encoding splits each three bytes into four 6-bit indexes into a character table; decoding
// collects those 6-bit values and emits a byte whenever eight bits are pending. The two tables
// differ only in their last two characters, and the caller picks one per call. Decoding checks the
// length before any character, and its first fault ends it with an offset into the text.
constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view characters(Alphabet alphabet) {
  return alphabet == Alphabet::standard ? kStandard : kUrlSafe;
}

// The value of `c` in the alphabet, or -1.
int value_of(char c, Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  const std::string_view chars = characters(alphabet);
  if (c == chars[62]) return 62;
  if (c == chars[63]) return 63;
  return -1;
}

std::unexpected<Error> error(std::size_t offset, std::string what) {
  return std::unexpected(Error{offset, what + " at offset " + std::to_string(offset)});
}

}  // namespace

std::string base64_encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  const std::string_view chars = characters(alphabet);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  auto at = [&](std::size_t i) -> std::uint32_t { return static_cast<unsigned char>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += chars[(group >> 18) & 63];
    out += chars[(group >> 12) & 63];
    out += chars[(group >> 6) & 63];
    out += chars[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits: "M" (77) gives indexes 19 and 16, so "TQ", then "==" when
  // padded.
  const std::uint32_t group = (at(i) << 16) | (rest == 2 ? at(i + 1) << 8 : 0);
  out += chars[(group >> 18) & 63];
  out += chars[(group >> 12) & 63];
  if (rest == 2) out += chars[(group >> 6) & 63];
  if (padding == Padding::padded) out.append(3 - rest, '=');
  return out;
}

std::expected<std::string, Error> base64_decode(std::string_view text, Alphabet alphabet,
                                                Padding padding) {
  std::string_view data = text;
  if (padding == Padding::padded) {
    if (text.size() % 4 != 0) return error(text.size(), "length not a multiple of 4");
    // At most two '=', and only at the end; the loop below refuses any other '='.
    for (int k = 0; k < 2 && !data.empty() && data.back() == '='; ++k) data.remove_suffix(1);
  }
  // One character holds only 6 bits, less than a byte. Padded text never fails here: a multiple of
  // 4 less at most two characters leaves remainder 0, 3 or 2.
  if (data.size() % 4 == 1) return error(data.size(), "a lone character in the last group");
  std::string out;
  // The 2 covers a short last group: two characters give one byte, three give two.
  out.reserve(data.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int pending = 0;  // bits in `bits` not yet written out
  for (std::size_t i = 0; i < data.size(); ++i) {
    const int v = value_of(data[i], alphabet);
    if (v < 0)
      return error(i, data[i] == '=' ? "misplaced padding" : "a byte outside the alphabet");
    // At most 12 bits are still unwritten here, so the mask drops only bits already output. For
    // "TWE", 19 and 22 make 1238; shifted right by 4 that is 77, "M", and the low 4 bits wait for
    // the next character.
    bits = ((bits << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xff);
    }
  }
  return out;
}

}  // namespace encoding
