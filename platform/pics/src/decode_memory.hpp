// How much memory handling one upload takes (decoding, re-encoding and the thumbnail, as
// imaging does them with libvips 8.14), estimated from the picture's header before any pixel is
// decoded. The memory grows with pixels, not with the file's size: a 1 MB progressive CMYK JPEG
// of 40 megapixels needs over 300 MiB. The figures are upper bounds of what
// `pics_imaging_bench peak` measured per type and mode (README, "Memory"). Pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pics {

enum class PictureType { jpeg, png, gif, webp };

// A JPEG component's sampling factors (1 to 4 each).
struct JpegComponent {
  unsigned horizontal = 1;
  unsigned vertical = 1;
  bool operator==(const JpegComponent&) const = default;
};

// What the header tells about the decoding work.
struct PictureShape {
  PictureType type = PictureType::jpeg;
  std::uint64_t width = 0;
  std::uint64_t frame_height = 0;  // of one frame
  std::uint64_t frames = 1;
  unsigned bands = 3;             // once decoded, alpha included (1 to 4)
  unsigned bytes_per_sample = 1;  // 2 for a 16-bit PNG
  bool has_alpha = false;
  // The decoder keeps the whole picture at once: a JPEG with several scans (progressive, or
  // components in separate scans) keeps every DCT coefficient, an interlaced PNG every pixel.
  bool whole_picture = false;
  std::vector<JpegComponent> jpeg_components;  // empty: `bands` components, none subsampled
  std::uint64_t file_bytes = 0;
};

// The estimated peak of memory, in bytes, that handling a picture of this shape adds to the
// process (the upload's own bytes not counted).
std::uint64_t decode_memory_bytes(const PictureShape& shape);

// The sampling factors of a JPEG's components, from its frame header (SOFn); empty when the
// segments before it cannot be walked or it has none.
std::vector<JpegComponent> jpeg_components(std::string_view jpeg);

}  // namespace pics
