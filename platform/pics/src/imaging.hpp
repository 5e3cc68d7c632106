// What the service does to an uploaded picture: decides its type from its bytes (libmagic and
// the libvips loader must agree), refuses pictures with too many pixels and estimates the memory
// that decoding takes, both from their header before any pixel is decoded, and makes the stored
// copy (same type, pixels and dimensions, no metadata) and a JPEG thumbnail. Blocking and
// CPU-bound: call it from worker threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pics {

struct ImageError {
  enum class Kind {
    unsupported,      // not a JPEG, PNG, GIF or WebP, or truncated or corrupt
    too_many_pixels,  // the header announces more pixels than allowed
    metadata_kept,    // a copy still carried metadata after stripping (our fault, not the file's)
  };
  Kind kind = Kind::unsupported;
  std::string message;  // for the log and the answer; names no file content
};

struct ProcessedImage {
  std::string content_type;  // image/jpeg, image/png, image/gif or image/webp
  int width = 0;
  int height = 0;
  std::string data;       // the stored copy, without metadata
  std::string thumbnail;  // JPEG within 256×256, aspect kept
};

inline constexpr int kThumbnailSize = 256;

// What the header tells before any pixel is decoded.
struct PictureHeader {
  std::string content_type;
  int width = 0;
  int height = 0;  // of one frame
  int frames = 1;
  std::uint64_t decode_bytes = 0;  // the memory converting it is estimated to take
};

// Starts libvips once per process; false when it cannot start. Call before anything below.
bool start_imaging();

// The picture's type from its leading bytes as libmagic sees it ("image/png"); empty when
// libmagic cannot tell.
std::string sniff_type(std::string_view bytes);

// Reads an upload's header only: its type (libmagic and the libvips loader must agree), its
// dimensions against `max_pixels` (every frame of an animation counts) and the memory that
// converting it will take (decode_memory.hpp).
std::expected<PictureHeader, ImageError> inspect_image(std::string_view bytes,
                                                       std::uint64_t max_pixels);

// Decodes an upload that inspect_image accepted and makes its stored copy and thumbnail.
std::expected<ProcessedImage, ImageError> convert_image(std::string_view bytes,
                                                        const PictureHeader& header);

// inspect_image, then convert_image.
std::expected<ProcessedImage, ImageError> process_image(std::string_view bytes,
                                                        std::uint64_t max_pixels);

}  // namespace pics
