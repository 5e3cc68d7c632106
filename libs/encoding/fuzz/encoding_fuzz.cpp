// The decoders on any input: they never crash, and whatever decodes re-encodes to a text that
// decodes to the same bytes. The first byte picks the decoder and its options.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "encoding/base64.hpp"
#include "encoding/percent.hpp"

using namespace encoding;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned pick = data[0];
  if (pick & 1) {
    const auto alphabet = (pick & 2) ? Alphabet::url_safe : Alphabet::standard;
    const auto padding = (pick & 4) ? Padding::unpadded : Padding::padded;
    const auto decoded = base64_decode(text, alphabet, padding);
    if (decoded) {
      if (decoded->size() > text.size() / 4 * 3 + 2) __builtin_trap();
      if (base64_decode(base64_encode(*decoded, alphabet, padding), alphabet, padding) != *decoded)
        __builtin_trap();
    } else if (decoded.error().offset > text.size()) {
      __builtin_trap();
    }
    if (base64_decode(base64_encode(text, alphabet, padding), alphabet, padding) != text)
      __builtin_trap();
  } else {
    const auto plus = (pick & 2) ? Plus::space : Plus::literal;
    const auto unescaped = (pick & 4) ? Unescaped::unreserved_and_slash : Unescaped::unreserved;
    const auto decoded = percent_decode(text, plus);
    if (decoded && decoded->size() > text.size()) __builtin_trap();
    if (!decoded && decoded.error().offset >= text.size()) __builtin_trap();
    if (percent_decode(percent_encode(text, unescaped), plus) != text) __builtin_trap();
  }
  return 0;
}
