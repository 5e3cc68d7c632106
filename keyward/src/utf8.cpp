/*
 * Checks, repairs, decodes and quotes UTF-8 text. sequence_length holds the rules of
 * well-formedness, and the validating, lossy and quoting functions walk their input with it,
 * moving on by the sequence length or by the size of the invalid part. next_code_point does no
 * checking and relies on text that has already been validated.
 */
#include "utf8.hpp"

#include <array>

namespace keyward::detail {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at bytes[pos], or 0 when the bytes there
// are not one; *maximal_invalid gets the length of the maximal invalid subpart to replace.
std::size_t sequence_length(std::string_view bytes, std::size_t pos, std::size_t* maximal_invalid) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(pos);
  *maximal_invalid = 1;
  if (lead < 0x80) return 1;
  std::size_t need = 0;
  // The range allowed for the second byte. Narrowing it for some leads shuts out overlongs (E0,
  // F0), surrogates (ED) and values past U+10FFFF (F4).
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // Input cut off in mid-sequence: F0 9F 98 at the end returns 0 with *maximal_invalid at 3, so
    // the fragment is replaced as one unit.
    if (pos + i >= bytes.size()) return 0;
    const unsigned char b = byte(pos + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    // The offending byte is not counted as part of the invalid piece, since it may start a valid
    // sequence itself. In C3 41 just C3 is invalid and 41 is read next as "A".
    if (b < lo || b > hi) return 0;
    *maximal_invalid = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t invalid = 0;
    const std::size_t n = sequence_length(bytes, pos, &invalid);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t invalid = 0;
    const std::size_t n = sequence_length(bytes, pos, &invalid);
    if (n == 0) {
      out += kReplacement;
      // invalid is at least 1, so the loop moves forward on every pass.
      pos += invalid;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i]));
  };
  const char32_t lead = byte(pos);
  if (lead < 0x80) {
    pos += 1;
    return lead;
  }
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead: the mask is 1F, 0F or 07 for lengths 2, 3 and 4. For C3 A9
  // the lead gives 3, and (3 << 6) | 29 hex is E9, U+00E9.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (byte(pos + i) & 0x3F);
  pos += length;
  return value;
}

std::string quote_for_message(std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};
  const auto escape = [&](std::string& out, unsigned char b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  };
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t invalid = 0;
    const std::size_t n = sequence_length(text, pos, &invalid);
    const auto b = static_cast<unsigned char>(text[pos]);
    if (n == 0) {
      // Escapes each byte of the invalid part by itself, so the original bytes can be read back
      // from the message.
      for (std::size_t i = 0; i < invalid; ++i)
        escape(out, static_cast<unsigned char>(text[pos + i]));
      pos += invalid;
    } else if (n == 1 && (b < 0x20 || b == 0x7F)) {
      escape(out, b);
      pos += 1;
    } else if (b == '\\') {
      // Doubling a real backslash keeps it distinct from the start of a \xNN escape.
      out += "\\\\";
      pos += 1;
    } else {
      out.append(text.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

}  // namespace keyward::detail
