// The memory estimate's JPEG terms: the frame header read for the sampling factors, and the
// coefficient buffer libjpeg allocates for a JPEG of several scans.
#include "decode_memory.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pics {
namespace {

using namespace std::string_literals;

std::string segment(unsigned char marker, const std::string& payload) {
  const std::size_t length = payload.size() + 2;
  return "\xFF"s + static_cast<char>(marker) + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF) + payload;
}

// A frame header (SOF2) of 8000×5000 with components of the given sampling bytes (0xHV).
std::string frame(const std::string& sampling) {
  std::string payload = "\x08\x13\x88\x1F\x40"s + static_cast<char>(sampling.size());
  for (std::size_t i = 0; i < sampling.size(); ++i)
    payload += std::string{static_cast<char>(i + 1), sampling[i], '\0'};
  return segment(0xC2, payload);
}

TEST(DecodeMemory, ReadsTheSamplingFactorsFromTheFrameHeader) {
  const std::string soi = "\xFF\xD8", app0 = segment(0xE0, "JFIF\0"s);
  const std::string tables = segment(0xDB, std::string(65, '\1')) + segment(0xC4, "\0\1"s);
  const std::string scan = segment(0xDA, "\1\1\0\0\x3F\0"s);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<JpegComponent> expected;
  };
  const Case cases[] = {
      {"4:2:0", soi + app0 + tables + frame("\x22\x11\x11"), {{2, 2}, {1, 1}, {1, 1}}},
      {"CMYK after fill bytes",
       soi + "\xFF\xFF"s + tables + frame("\x11\x11\x11\x11"),
       {{1, 1}, {1, 1}, {1, 1}, {1, 1}}},
      {"grey", soi + frame("\x11"), {{1, 1}}},
      {"a scan before any frame", soi + app0 + scan + frame("\x11"), {}},
      {"truncated frame", soi + frame("\x22\x11\x11").substr(0, 12), {}},
      {"a segment longer than the file", soi + "\xFF\xE1\x40\x00"s + "Exif", {}},
      {"not a JPEG", "\x89PNG\r\n\x1a\n"s + frame("\x11"), {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(jpeg_components(c.bytes), c.expected) << c.name;
}

// libjpeg keeps 128 bytes per 8×8 block of each component, the blocks rounded up to whole
// MCUs: 8000×5000 in 4:2:0 is 1000×626 luma blocks and twice 500×313 chroma blocks.
TEST(DecodeMemory, SeveralScansAddLibjpegsCoefficientBuffer) {
  PictureShape shape;
  shape.type = PictureType::jpeg;
  shape.width = 8000;
  shape.frame_height = 5000;
  shape.jpeg_components = {{2, 2}, {1, 1}, {1, 1}};
  const auto baseline = decode_memory_bytes(shape);
  shape.whole_picture = true;
  EXPECT_EQ(decode_memory_bytes(shape) - baseline, (1000u * 626 + 2 * 500 * 313) * 128);
  // Without the frame header, every band counts as a full-size component (CMYK here).
  shape.jpeg_components.clear();
  shape.bands = 4;
  EXPECT_EQ(decode_memory_bytes(shape) - baseline, 4u * 1000 * 625 * 128);
}

}  // namespace
}  // namespace pics
