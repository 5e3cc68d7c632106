// UTF-8 validation and lossy decoding after the Unicode standard's "maximal subpart" rule.
#include "text.hpp"

#include <cstdint>

namespace herdscan {
namespace {

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when invalid. When invalid,
// `bad` receives the length of the maximal invalid subpart to replace (at least 1).
std::size_t sequence_length(std::string_view bytes, std::size_t i, std::size_t& bad) {
  const auto b0 = static_cast<std::uint8_t>(bytes[i]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return 0;
    const auto b = static_cast<std::uint8_t>(bytes[i + k]);
    const std::uint8_t min = k == 1 ? lo : 0x80;
    const std::uint8_t max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    bad = k + 1;  // should a later byte break the sequence, this prefix is replaced as one
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Decodes bytes[0, end) into out, or only its decided part when `final` is false: a sequence
// cut off by the end of the bytes is left undecoded, and its start is returned.
std::size_t decode_lossy(std::string_view bytes, bool final, std::string& out) {
  std::size_t bad = 0;
  std::size_t i = 0;
  std::size_t valid_from = 0;  // valid bytes are copied in runs, not one sequence at a time
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n != 0) {
      i += n;
      continue;
    }
    if (!final && i + bad >= bytes.size()) break;  // the next piece may complete it
    out.append(bytes.substr(valid_from, i - valid_from));
    out.append(kReplacement);
    i += bad;
    valid_from = i;
  }
  out.append(bytes.substr(valid_from, i - valid_from));
  return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  // Measured first, so that the text is allocated once at its final size.
  std::size_t size = 0;
  std::size_t bad = 0;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = sequence_length(bytes, i, bad);
    size += n != 0 ? n : kReplacement.size();
    i += n != 0 ? n : bad;
  }
  std::string out;
  out.reserve(size);
  decode_lossy(bytes, true, out);
  return out;
}

void Utf8LossyStream::feed(std::string_view bytes, std::string& out) {
  // Complete the held sequence with the first bytes of this piece (at most three are needed).
  while (!held_.empty() && !bytes.empty()) {
    held_.push_back(bytes.front());
    bytes.remove_prefix(1);
    const std::size_t used = decode_lossy(held_, false, out);
    held_.erase(0, used);
    if (held_.size() > 3) {  // cannot happen: a sequence is at most four bytes
      decode_lossy(held_, true, out);
      held_.clear();
    }
  }
  const std::size_t used = decode_lossy(bytes, false, out);
  held_.append(bytes.substr(used));
}

void Utf8LossyStream::finish(std::string& out) {
  decode_lossy(held_, true, out);
  held_.clear();
}

bool is_blank(std::string_view text) {
  // Decoded bodies are valid UTF-8, so a code point's bytes can be matched directly.
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    bool matched = false;
    for (std::string_view w : kWide) {
      if (text.substr(i, w.size()) == w) {
        i += w.size();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  return true;
}

}  // namespace herdscan
