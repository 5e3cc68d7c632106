// The estimate's terms per type and mode; the README's "Memory" table shows them beside what
// was measured.
#include "decode_memory.hpp"

#include <algorithm>

namespace pics {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// libvips's pipeline, line buffers and the thumbnail's working set, whatever the picture.
constexpr std::uint64_t kFixed = 16 * kMiB;

std::uint64_t div_round_up(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

// libjpeg's whole-image coefficient buffer: every component's 8×8 blocks (64 coefficients of
// 2 bytes), rounded up to whole MCUs as the library allocates them.
std::uint64_t jpeg_coefficient_bytes(const PictureShape& s) {
  std::vector<JpegComponent> components = s.jpeg_components;
  if (components.empty()) components.assign(std::max(1u, s.bands), JpegComponent{});
  unsigned max_h = 1;
  unsigned max_v = 1;
  for (const auto& c : components) {
    max_h = std::max(max_h, c.horizontal);
    max_v = std::max(max_v, c.vertical);
  }
  std::uint64_t blocks = 0;
  for (const auto& c : components) {
    const std::uint64_t h = std::max(1u, c.horizontal);
    const std::uint64_t v = std::max(1u, c.vertical);
    const std::uint64_t across = div_round_up(s.width * h, std::uint64_t{8} * max_h);
    const std::uint64_t down = div_round_up(s.frame_height * v, std::uint64_t{8} * max_v);
    blocks += div_round_up(across, h) * h * div_round_up(down, v) * v;
  }
  return blocks * 128;
}

// The encoded copy while it is written and copied out: the saver's growing buffer and ours,
// about twice the copy. Re-encoding (JPEG at quality 92, WebP at 90) can make a file of a low
// quality up to about six times larger (a noisy CMYK JPEG: 5.2); lossless types stay near
// their size.
std::uint64_t output_bytes(const PictureShape& s) {
  const bool lossy = s.type == PictureType::jpeg || s.type == PictureType::webp;
  return (lossy ? 12 : 4) * s.file_bytes;
}

}  // namespace

std::uint64_t decode_memory_bytes(const PictureShape& s) {
  const std::uint64_t frame = s.width * s.frame_height;
  const std::uint64_t all = frame * std::max<std::uint64_t>(1, s.frames);
  const std::uint64_t sample_bytes = std::uint64_t{std::max(1u, s.bands)} * s.bytes_per_sample;
  std::uint64_t pixels_cost = 0;
  switch (s.type) {
    case PictureType::jpeg:
      // Decoded in strips of lines; with several scans every coefficient is kept.
      pixels_cost = frame + (s.whole_picture ? jpeg_coefficient_bytes(s) : 0);
      break;
    case PictureType::png:
      // Decoded in strips; an alpha channel makes the thumbnail work on premultiplied floats;
      // an interlaced picture is decoded whole.
      pixels_cost = frame * sample_bytes / 4 + (s.has_alpha ? frame * 5 / 2 : 0) +
                    (s.whole_picture ? frame * sample_bytes : 0);
      break;
    case PictureType::gif:
      // Each frame is composed, quantised and compared whole, in RGBA.
      pixels_cost = s.frames > 1 ? frame * 22 + all : frame * 16;
      break;
    case PictureType::webp:
      // libwebp decodes and encodes whole frames; the alpha plane is encoded losslessly, and an
      // animation's encoder keeps several canvases.
      if (s.frames > 1)
        pixels_cost = s.has_alpha ? frame * 56 + all * 2 : frame * 30 + all * 4;
      else
        pixels_cost = frame * (s.has_alpha ? 34 : 15);
      break;
  }
  return kFixed + pixels_cost + output_bytes(s);
}

std::vector<JpegComponent> jpeg_components(std::string_view jpeg) {
  auto byte = [&](std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(jpeg[at]));
  };
  if (jpeg.size() < 2 || byte(0) != 0xFF || byte(1) != 0xD8) return {};
  std::size_t at = 2;
  // Tables and application segments come before the frame header; no entropy-coded data does.
  while (at + 4 <= jpeg.size()) {
    if (byte(at) != 0xFF) return {};
    const unsigned marker = byte(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const std::size_t length = byte(at + 2) << 8 | byte(at + 3);
    if (length < 2 || length > jpeg.size() - at - 2) return {};
    const std::size_t payload = at + 4;
    const bool frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Precision, height, width, then the count of components and 3 bytes for each.
      if (length < 8) return {};
      const std::size_t count = byte(payload + 5);
      if (length < 8 + 3 * count) return {};
      std::vector<JpegComponent> components;
      for (std::size_t i = 0; i < count; ++i) {
        const unsigned factors = byte(payload + 6 + 3 * i + 1);
        components.push_back({factors >> 4, factors & 0x0F});
      }
      return components;
    }
    if (marker == 0xDA || marker == 0xD9) return {};
    at += 2 + length;
  }
  return {};
}

}  // namespace pics
