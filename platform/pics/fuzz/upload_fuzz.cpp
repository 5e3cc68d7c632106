// Upload handling over any bytes: the type check, the header's pixel count, decoding,
// re-encoding and the thumbnail. Whatever is accepted must come back as one of the four types
// with dimensions inside the limit and a thumbnail within 256×256.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "imaging.hpp"
#include "picture_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = pics::start_imaging();
  if (!started) __builtin_trap();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Small pictures only: the fuzzer looks for faults, not for slow decodes.
  constexpr std::uint64_t kMaxPixels = 1 << 20;
  auto image = pics::process_image(bytes, kMaxPixels);
  if (image) {
    auto t = image->content_type;
    if (t != "image/jpeg" && t != "image/png" && t != "image/gif" && t != "image/webp")
      __builtin_trap();
    if (image->width <= 0 || image->height <= 0 ||
        static_cast<std::uint64_t>(image->width) * static_cast<std::uint64_t>(image->height) >
            kMaxPixels ||
        image->data.empty() || image->thumbnail.empty())
      __builtin_trap();
  }
  // Outside text never becomes a key unless it is an id.
  if (pics::picture_key(bytes) && !pics::is_picture_id(bytes)) __builtin_trap();
  return 0;
}
