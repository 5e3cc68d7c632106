// The metadata walk over hand-made files: every kind of block is named, image structure (JPEG
// entropy data with stuffed bytes and restarts, animation frames) is not, and what cannot be
// walked is said to be so.
#include "metadata.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pics {
namespace {

using namespace std::string_literals;
using Blocks = std::vector<std::string>;

// Most significant byte first, as JPEG and PNG store numbers. Bits above the low 16 are masked
// away, which lets be32 pass n >> 16 without trimming it: 0x12345 becomes 00 01 and then 23 45.
std::string be16(std::size_t n) {
  return {static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}
std::string be32(std::size_t n) { return be16(n >> 16) + be16(n & 0xFFFF); }
// RIFF sizes run the other way, least significant byte first: 1000 (0x3E8) becomes E8 03 00 00.
std::string le32(std::size_t n) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out;
}

// The length field counts its own two bytes and the payload but not the marker, so a payload of 65
// bytes is announced as 67. A payload over 65,533 bytes would wrap the field.
std::string segment(unsigned char marker, const std::string& payload) {
  return "\xFF"s + static_cast<char>(marker) + be16(payload.size() + 2) + payload;
}

// SOI, `before` segments, a frame and one scan whose data holds a stuffed 0xFF and a restart
// marker, EOI.
std::string jpeg(const std::string& before) {
  // The last two payload bytes are the thumbnail's width and height. Both are zero here, so this
  // APP0 is plain structure; the thumbnail case below sets them to 1 and expects APP0 to be named.
  const std::string jfif = segment(0xE0, "JFIF\0\x01\x02\0\0\x01\0\x01\0\0"s);
  // The scan data tempts a careless walk: with the stuffed 00 dropped, FF E1 would read as APP1,
  // and with the restart's D0 dropped, FF FE would read as a comment.
  return "\xFF\xD8"s + jfif + before + segment(0xDB, std::string(65, '\x01')) +
         segment(0xC0, "\x08\0\x10\0\x10\x01\x01\x11\0"s) + segment(0xDA, "\x01\x01\0\0\x3F\0"s) +
         "\x12\xFF\x00\xE1\xFF\xD0\xFE\x34"s + "\xFF\xD9"s;
}

// The length covers the data alone, not the type or the CRC: "Comment\0home" is announced as 12
// bytes and the whole chunk takes 24.
std::string png_chunk(const std::string& type, const std::string& data) {
  return be32(data.size()) + type + data + "\0\0\0\0"s;  // the CRC is not the walk's concern
}
std::string png(const std::string& before_data) {
  return "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", std::string(13, '\x01')) +
         png_chunk("pHYs", std::string(9, '\0')) + before_data + png_chunk("IDAT", "xyz") +
         png_chunk("IEND", "");
}

// Both frames have their own control block, and `extensions` lands between the loop block and the
// first of them. The loop is itself an application extension, so a walk has to tell it from the
// XMP one by its identifier, not by the block's label.
std::string gif(const std::string& extensions) {
  const std::string screen = "GIF89a\x02\0\x02\0\x80\0\0"s + std::string(6, '\0');  // 2 colours
  const std::string loop = "\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0"s;
  const std::string control = "\x21\xF9\x04\0\x0A\0\0\0"s;
  const std::string image = "\x2C\0\0\0\0\x02\0\x02\0\0\x02\x02\x44\x01\0"s;
  return screen + loop + extensions + control + image + control + image + "\x3B";
}

// A chunk of odd length gets a pad byte that its size does not count: "abcde" is announced as 5
// bytes but takes 14 with type, size and padding.
std::string riff_chunk(const std::string& type, const std::string& data) {
  return type + le32(data.size()) + data + (data.size() % 2 ? "\0"s : ""s);
}
// The RIFF size leaves out the first eight bytes ("RIFF" and the size itself), hence 4 for "WEBP"
// plus the chunks.
std::string webp(const std::string& chunks) {
  return "RIFF" + le32(4 + chunks.size()) + "WEBP" + chunks;
}
// An ANMF payload starts with 16 bytes of frame parameters, and its nested chunks follow. A walk
// must step over those bytes to find an EXIF chunk inside a frame.
std::string frame(const std::string& inner) {
  return riff_chunk("ANMF", std::string(16, '\0') + inner);
}

TEST(MetadataBlocks, NamesEveryMetadataBlockAndNothingElse) {
  const std::string vp8 = riff_chunk("VP8 ", "abcde");
  struct Case {
    const char* name;
    const char* mime;
    std::string bytes;
    Blocks expected;
  };
  // Expected names come in file order and repeats are kept: Exif and XMP both travel in APP1, so
  // it appears twice. Adobe's APP14 is expected to go unnamed, as its transform byte decides how
  // the colours are decoded.
  const Case cases[] = {
      {"plain JPEG", "image/jpeg", jpeg(""), {}},
      {"JPEG with Adobe's colour transform",
       "image/jpeg",
       jpeg(segment(0xEE, "Adobe\0\x64\0\0\0\0\x02"s)),
       {}},
      {"JPEG metadata",
       "image/jpeg",
       jpeg(segment(0xE1, "Exif\0\0GPS"s) + segment(0xE1, "http://ns.adobe.com/xap/1.0/\0"s) +
            segment(0xE2, "ICC_PROFILE\0"s) + segment(0xED, "Photoshop 3.0\0"s) +
            segment(0xFE, "at home") + segment(0xEF, "maker")),
       {"APP1", "APP1", "APP2", "APP13", "COM", "APP15"}},
      {"JFIF with a thumbnail",
       "image/jpeg",
       jpeg(segment(0xE0, "JFIF\0\x01\x02\0\0\x01\0\x01\x01\x01\x10\x20\x30"s)),
       {"APP0"}},
      {"plain PNG", "image/png", png(""), {}},
      {"PNG metadata",
       "image/png",
       png(png_chunk("tEXt", "Comment\0home"s) + png_chunk("zTXt", "k\0\0z"s) +
           png_chunk("iTXt", "XML:com.adobe.xmp\0\0\0\0\0<x/>"s) + png_chunk("eXIf", "MM") +
           png_chunk("iCCP", "p\0\0z"s) + png_chunk("tIME", "1234567") + png_chunk("prVt", "x")),
       {"tEXt", "zTXt", "iTXt", "eXIf", "iCCP", "tIME", "prVt"}},
      {"animated GIF", "image/gif", gif(""), {}},
      {"GIF metadata",
       "image/gif",
       gif("\x21\xFE\x07"
           "at home\0"s +
           "\x21\xFF\x0BXMP DataXMP\x04<x/>\0"s + "\x21\x01\x0C"s + std::string(12, 'a') + "\0"s),
       {"comment", "application XMP DataXMP", "plain text"}},
      {"still WebP", "image/webp", webp(vp8), {}},
      {"animated WebP",
       "image/webp",
       webp(riff_chunk("VP8X", std::string(10, '\0')) + riff_chunk("ANIM", "123456") +
            frame(riff_chunk("ALPH", "a") + vp8) + frame(vp8)),
       {}},
      {"WebP metadata",
       "image/webp",
       webp(riff_chunk("VP8X", std::string(10, '\0')) + riff_chunk("ICCP", "icc") + vp8 +
            riff_chunk("EXIF", "Exif\0\0"s) + riff_chunk("XMP ", "<x/>")),
       {"ICCP", "EXIF", "XMP "}},
      {"metadata inside an animation frame",
       "image/webp",
       webp(riff_chunk("VP8X", std::string(10, '\0')) + frame(vp8 + riff_chunk("EXIF", "e"))),
       {"EXIF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata_blocks(c.mime, c.bytes), c.expected) << c.name;
}

TEST(MetadataBlocks, WhatCannotBeWalkedIsNotClean) {
  const std::string files[][2] = {{"image/jpeg", jpeg("")},
                                  {"image/png", png("")},
                                  {"image/gif", gif("")},
                                  {"image/webp", webp(riff_chunk("VP8 ", "abcde"))}};
  for (const auto& [mime, bytes] : files) {
    EXPECT_EQ(metadata_blocks(mime, bytes + "GPS"), Blocks{"trailing data"}) << mime;
    // The cuts are an empty file, a single byte, half the file and all but the last byte. That
    // last cut takes half of the JPEG's end marker, the GIF's trailer, a CRC byte of IEND, or the
    // WebP's pad byte. Only the last entry is compared, so blocks named before the cut would not
    // fail the test.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 1})
      EXPECT_EQ(metadata_blocks(mime, bytes.substr(0, cut)).back(), "unreadable")
          << mime << " cut at " << cut;
  }
  EXPECT_EQ(metadata_blocks("image/bmp", "BM"), Blocks{"unreadable"});
  // A chunk whose length runs past the file.
  EXPECT_EQ(metadata_blocks("image/webp", webp("EXIF" + le32(1000) + "x")), Blocks{"unreadable"});
}

}  // namespace
}  // namespace pics
