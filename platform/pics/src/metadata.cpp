// Walks JPEG segments, PNG chunks, GIF blocks and RIFF chunks; every read is checked against
// the end of the bytes.
#include "metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace pics {
namespace {

constexpr std::string_view kUnreadable = "unreadable";
constexpr std::string_view kTrailing = "trailing data";

// Bounds-checked reading over the file's bytes.
class Bytes {
 public:
  explicit Bytes(std::string_view bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size(); }
  bool has(std::size_t at, std::size_t count) const {
    return at <= bytes_.size() && count <= bytes_.size() - at;
  }
  std::uint8_t u8(std::size_t at) const { return static_cast<std::uint8_t>(bytes_[at]); }
  std::uint32_t be16(std::size_t at) const {
    return static_cast<std::uint32_t>(u8(at)) << 8 | u8(at + 1);
  }
  std::uint32_t be32(std::size_t at) const { return be16(at) << 16 | be16(at + 2); }
  std::uint32_t le32(std::size_t at) const {
    return static_cast<std::uint32_t>(u8(at)) | static_cast<std::uint32_t>(u8(at + 1)) << 8 |
           static_cast<std::uint32_t>(u8(at + 2)) << 16 |
           static_cast<std::uint32_t>(u8(at + 3)) << 24;
  }
  std::string_view view(std::size_t at, std::size_t count) const {
    return bytes_.substr(at, count);
  }

 private:
  std::string_view bytes_;
};

// Printable text for a block's name; anything else as \xNN.
std::string printable(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 0x20 && c < 0x7f)
      out += c;
    else
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
  }
  return out;
}

// JPEG: segments up to EOI; the entropy-coded data after SOS is skipped up to the next marker.
bool walk_jpeg(const Bytes& b, std::vector<std::string>& found) {
  if (!b.has(0, 2) || b.u8(0) != 0xFF || b.u8(1) != 0xD8) return false;
  std::size_t at = 2;
  while (true) {
    if (!b.has(at, 1) || b.u8(at) != 0xFF) return false;
    while (b.has(at, 1) && b.u8(at) == 0xFF) ++at;  // fill bytes
    if (!b.has(at, 1)) return false;
    const std::uint8_t marker = b.u8(at++);
    if (marker == 0xD9) {  // EOI
      if (at != b.size()) found.emplace_back(kTrailing);
      return true;
    }
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length
    if (marker == 0x00 || !b.has(at, 2)) return false;
    const std::size_t length = b.be16(at);
    if (length < 2 || !b.has(at, length)) return false;
    const std::string_view payload = b.view(at + 2, length - 2);
    at += length;
    const bool structural =
        (marker >= 0xC0 && marker <= 0xCF) || (marker >= 0xDA && marker <= 0xDF);
    // JFIF without its optional thumbnail; Adobe's colour transform (CMYK and YCCK need it).
    const bool plain_jfif = marker == 0xE0 && payload.size() == 14 &&
                            payload.starts_with(std::string_view("JFIF\0", 5));
    const bool adobe = marker == 0xEE && payload.size() == 12 && payload.starts_with("Adobe");
    if (marker == 0xFE) {
      found.emplace_back("COM");
    } else if (marker >= 0xE0 && marker <= 0xEF && !plain_jfif && !adobe) {
      found.push_back(fmt::format("APP{}", marker - 0xE0));
    } else if (!structural && !plain_jfif && !adobe) {
      found.push_back(fmt::format("marker 0x{:02X}", marker));
    }
    if (marker != 0xDA) continue;
    // Entropy-coded data ends at a marker: 0xFF followed by neither 0x00 (a stuffed 0xFF) nor
    // a restart marker.
    while (true) {
      if (!b.has(at, 2)) return false;
      const std::uint8_t next = b.u8(at + 1);
      if (b.u8(at) == 0xFF && next != 0x00 && !(next >= 0xD0 && next <= 0xD7)) break;
      ++at;
    }
  }
}

// PNG: length, type, data and CRC per chunk, up to IEND.
bool walk_png(const Bytes& b, std::vector<std::string>& found) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // The image's own chunks; text, EXIF, ICC, time and every private chunk are metadata.
  constexpr std::array<std::string_view, 11> kImage{"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA",
                                                    "cHRM", "sRGB", "sBIT", "bKGD", "pHYs"};
  if (!b.has(0, 8) || b.view(0, 8) != kSignature) return false;
  std::size_t at = 8;
  while (true) {
    if (!b.has(at, 8)) return false;
    const std::size_t length = b.be32(at);
    const std::string_view type = b.view(at + 4, 4);
    if (length > 0x7FFFFFFFu || !b.has(at + 8, length) || !b.has(at + 8 + length, 4)) return false;
    at += 12 + length;
    if (std::find(kImage.begin(), kImage.end(), type) == kImage.end())
      found.push_back(printable(type));
    if (type == "IEND") {
      if (at != b.size()) found.emplace_back(kTrailing);
      return true;
    }
  }
}

// Skips GIF data sub-blocks (size byte, then that many bytes) up to the empty one.
bool skip_sub_blocks(const Bytes& b, std::size_t& at) {
  while (true) {
    if (!b.has(at, 1)) return false;
    const std::size_t size = b.u8(at++);
    if (size == 0) return true;
    if (!b.has(at, size)) return false;
    at += size;
  }
}

// GIF: the screen descriptor and colour table, then extensions and images up to the trailer.
bool walk_gif(const Bytes& b, std::vector<std::string>& found) {
  if (!b.has(0, 13) || (b.view(0, 6) != "GIF87a" && b.view(0, 6) != "GIF89a")) return false;
  auto colour_table = [](std::uint8_t flags) -> std::size_t {
    return (flags & 0x80) ? std::size_t{3} << ((flags & 0x07) + 1) : 0;
  };
  std::size_t at = 13 + colour_table(b.u8(10));
  while (true) {
    if (!b.has(at, 1)) return false;
    const std::uint8_t introducer = b.u8(at++);
    if (introducer == 0x3B) {  // trailer
      if (at != b.size()) found.emplace_back(kTrailing);
      return true;
    }
    if (introducer == 0x2C) {  // image: descriptor, local colour table, LZW code size, data
      if (!b.has(at, 9)) return false;
      at += 9 + colour_table(b.u8(at + 8));
      if (!b.has(at, 1)) return false;
      ++at;
      if (!skip_sub_blocks(b, at)) return false;
      continue;
    }
    if (introducer != 0x21 || !b.has(at, 1)) return false;
    const std::uint8_t label = b.u8(at++);
    if (label == 0xFF) {  // application: an 11-byte identifier in its first sub-block
      if (!b.has(at, 12) || b.u8(at) != 11) return false;
      const std::string_view id = b.view(at + 1, 11);
      if (id != "NETSCAPE2.0" && id != "ANIMEXTS1.0")
        found.push_back("application " + printable(id));
    } else if (label == 0xFE) {
      found.emplace_back("comment");
    } else if (label == 0x01) {
      found.emplace_back("plain text");
    } else if (label != 0xF9) {  // graphic control: a frame's delay and transparency
      found.push_back(fmt::format("extension 0x{:02X}", label));
    }
    if (!skip_sub_blocks(b, at)) return false;
  }
}

// RIFF chunks from `at` to `end`: fourCC, little-endian length, data padded to even length.
// The chunks inside an animation frame (ANMF, after its 16-byte header) are walked too.
bool walk_riff_chunks(const Bytes& b, std::size_t at, std::size_t end,
                      std::vector<std::string>& found, bool in_frame) {
  constexpr std::array<std::string_view, 6> kImage{"VP8 ", "VP8L", "VP8X", "ALPH", "ANIM", "ANMF"};
  constexpr std::array<std::string_view, 3> kFrame{"VP8 ", "VP8L", "ALPH"};
  while (at < end) {
    if (at + 8 > end) return false;
    const std::string_view type = b.view(at, 4);
    const std::size_t length = b.le32(at + 4);
    const std::size_t data = at + 8;
    if (length > end - data) return false;
    const bool image = in_frame ? std::find(kFrame.begin(), kFrame.end(), type) != kFrame.end()
                                : std::find(kImage.begin(), kImage.end(), type) != kImage.end();
    if (!image) found.push_back(printable(type));
    if (type == "ANMF" && !in_frame) {
      if (length < 16) return false;
      if (!walk_riff_chunks(b, data + 16, data + length, found, true)) return false;
    }
    at = data + length + (length & 1);
  }
  return true;
}

// WebP: "RIFF", the length of what follows, "WEBP", then chunks.
bool walk_webp(const Bytes& b, std::vector<std::string>& found) {
  if (!b.has(0, 12) || b.view(0, 4) != "RIFF" || b.view(8, 4) != "WEBP") return false;
  const std::size_t riff_length = b.le32(4);
  if (riff_length < 4 || !b.has(8, riff_length)) return false;
  const std::size_t end = 8 + riff_length;
  if (!walk_riff_chunks(b, 12, end, found, false)) return false;
  if (end != b.size()) found.emplace_back(kTrailing);
  return true;
}

}  // namespace

std::vector<std::string> metadata_blocks(std::string_view mime, std::string_view bytes) {
  std::vector<std::string> found;
  const Bytes b(bytes);
  bool walked = false;
  if (mime == "image/jpeg")
    walked = walk_jpeg(b, found);
  else if (mime == "image/png")
    walked = walk_png(b, found);
  else if (mime == "image/gif")
    walked = walk_gif(b, found);
  else if (mime == "image/webp")
    walked = walk_webp(b, found);
  if (!walked) found.emplace_back(kUnreadable);
  return found;
}

}  // namespace pics
