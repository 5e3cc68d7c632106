// libvips and libmagic behind process_image.
#include "imaging.hpp"

#include <fmt/format.h>
#include <magic.h>
#include <malloc.h>
#include <vips/vips.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <memory>

#include "decode_memory.hpp"
#include "metadata.hpp"

namespace pics {
namespace {

struct Format {
  const char* mime;
  PictureType type;
  const char* loader;  // the libvips loader's nickname
  bool animated;       // may have several frames
};

constexpr std::array<Format, 4> kFormats{{
    {"image/jpeg", PictureType::jpeg, "jpegload_buffer", false},
    {"image/png", PictureType::png, "pngload_buffer", false},
    {"image/gif", PictureType::gif, "gifload_buffer", true},
    {"image/webp", PictureType::webp, "webpload_buffer", true},
}};

// The result points into kFormats and stays valid for the whole run. An empty or unlisted type,
// such as "image/tiff", gives nullptr.
const Format* format_of_mime(std::string_view mime) {
  for (const auto& f : kFormats)
    if (mime == f.mime) return &f;
  return nullptr;
}

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// libvips allocates the buffers its savers return with GLib, so they must go back through g_free,
// not delete or free.
struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// libvips keeps its error text per thread; take it and clear it.
std::string vips_message() {
  // Copied before the clear, because vips_error_buffer returns a pointer into libvips's own
  // buffer. Without the clear, the next failure's message would start with this one.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

ImageError unsupported(std::string message) {
  return ImageError{ImageError::Kind::unsupported, std::move(message)};
}

struct MagicClose {
  void operator()(magic_t m) const { magic_close(m); }
};

// One libmagic handle per thread: handles are not safe to share.
magic_t thread_magic() {
  // The lambda runs on a thread's first call only. If it fails, the null handle is kept, and
  // sniff_type answers with an empty type on that thread from then on.
  thread_local std::unique_ptr<std::remove_pointer_t<magic_t>, MagicClose> handle = [] {
    std::unique_ptr<std::remove_pointer_t<magic_t>, MagicClose> m(magic_open(
        MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR | MAGIC_NO_CHECK_ELF));
    // A null path loads libmagic's default database. A handle without a database can't name types,
    // so it is closed here and reported as null.
    if (m && magic_load(m.get(), nullptr) != 0) m.reset();
    return m;
  }();
  return handle.get();
}

// The fields an animation needs to be saved as one; every other field is metadata.
constexpr std::array<std::string_view, 6> kAnimationFields{
    "page-height", "n-pages", "delay", "loop", "gif-delay", "gif-loop",
};

ImageError metadata_kept(std::string message) {
  return ImageError{ImageError::Kind::metadata_kept, std::move(message)};
}

// A copy of `image` with the same pixels and no metadata fields. The savers' "strip" is not
// enough: libvips 8.14's WebP saver ignores it, and savers rebuild EXIF from the exif-ifd*
// fields.
std::expected<ImagePtr, ImageError> without_metadata(VipsImage* image) {
  VipsImage* out = nullptr;
  if (vips_copy(image, &out, nullptr) != 0)
    return std::unexpected(unsupported("the picture could not be decoded: " + vips_message()));
  ImagePtr copy(out);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> fields(vips_image_get_fields(copy.get()),
                                                        &g_strfreev);
  for (gchar** field = fields.get(); field && *field; ++field) {
    const std::string_view name = *field;
    // Removing a header field (width, bands...) does nothing; only metadata goes.
    if (std::find(kAnimationFields.begin(), kAnimationFields.end(), name) == kAnimationFields.end())
      vips_image_remove(copy.get(), *field);
  }
  return copy;
}

// Refuses to hand out bytes that still carry a metadata block, whatever libvips did.
std::expected<std::string, ImageError> checked_clean(std::string bytes, std::string_view mime,
                                                     std::string_view what) {
  auto blocks = metadata_blocks(mime, bytes);
  if (blocks.empty()) return bytes;
  std::string names;
  for (const auto& block : blocks) names += (names.empty() ? "" : ", ") + block;
  return std::unexpected(metadata_kept(
      fmt::format("the {} still carries metadata ({}) after stripping", what, names)));
}

// The WebP container without its EXIF, XMP and ICC chunks: libvips 8.14's WebP saver writes
// an EXIF chunk of its own even for an image without metadata fields.
std::expected<std::string, ImageError> without_webp_metadata(std::string_view webp) {
  const WebPData in{reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size()};
  std::unique_ptr<WebPMux, decltype(&WebPMuxDelete)> mux(WebPMuxCreate(&in, 0), &WebPMuxDelete);
  if (!mux) return std::unexpected(metadata_kept("the re-encoded WebP could not be read back"));
  for (const char* chunk : {"EXIF", "XMP ", "ICCP"}) {
    const WebPMuxError rc = WebPMuxDeleteChunk(mux.get(), chunk);
    if (rc != WEBP_MUX_OK && rc != WEBP_MUX_NOT_FOUND)
      return std::unexpected(metadata_kept(fmt::format("the WebP's {} chunk stayed", chunk)));
  }
  WebPData out{};
  if (WebPMuxAssemble(mux.get(), &out) != WEBP_MUX_OK) {
    WebPDataClear(&out);
    return std::unexpected(metadata_kept("the WebP could not be written without its metadata"));
  }
  std::string bytes(reinterpret_cast<const char*>(out.bytes), out.size);
  WebPDataClear(&out);
  return bytes;
}

std::expected<std::string, ImageError> save(VipsImage* original, const Format& format) {
  auto stripped = without_metadata(original);
  if (!stripped) return std::unexpected(stripped.error());
  VipsImage* image = stripped->get();
  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = -1;
  std::string_view mime = format.mime;
  if (mime == "image/jpeg") {
    rc = vips_jpegsave_buffer(image, &buffer, &length, "Q", 92, "strip", TRUE, nullptr);
  } else if (mime == "image/png") {
    rc = vips_pngsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
  } else if (mime == "image/gif") {
    rc = vips_gifsave_buffer(image, &buffer, &length, "strip", TRUE, nullptr);
  } else {
    rc = vips_webpsave_buffer(image, &buffer, &length, "Q", 90, "strip", TRUE, nullptr);
  }
  std::unique_ptr<void, GFree> owned(buffer);
  if (rc != 0)
    return std::unexpected(unsupported("the picture could not be decoded: " + vips_message()));
  std::string bytes(static_cast<const char*>(buffer), length);
  owned.reset();
  if (mime == "image/webp") {
    auto clean = without_webp_metadata(bytes);
    if (!clean) return std::unexpected(clean.error());
    bytes = std::move(*clean);
  }
  return checked_clean(std::move(bytes), mime, "stored copy");
}

// From the stored copy's first frame; JPEG and WebP shrink while they load.
std::expected<std::string, ImageError> make_thumbnail(std::string_view stored) {
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(const_cast<char*>(stored.data()), stored.size(), &out, kThumbnailSize,
                            "height", kThumbnailSize, "size", VIPS_SIZE_DOWN, nullptr) != 0)
    return std::unexpected(unsupported("no thumbnail: " + vips_message()));
  ImagePtr thumb(out);
  if (vips_image_hasalpha(thumb.get())) {
    VipsImage* flat = nullptr;
    VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
    int rc = vips_flatten(thumb.get(), &flat, "background", white, nullptr);
    vips_area_unref(VIPS_AREA(white));
    if (rc != 0) return std::unexpected(unsupported("no thumbnail: " + vips_message()));
    thumb.reset(flat);
  }
  void* buffer = nullptr;
  std::size_t length = 0;
  int rc = vips_jpegsave_buffer(thumb.get(), &buffer, &length, "Q", 85, "strip", TRUE, nullptr);
  std::unique_ptr<void, GFree> owned(buffer);
  if (rc != 0) return std::unexpected(unsupported("no thumbnail: " + vips_message()));
  return checked_clean(std::string(static_cast<const char*>(buffer), length), "image/jpeg",
                       "thumbnail");
}

}  // namespace

bool start_imaging() {
  if (VIPS_INIT("pics") != 0) return false;
  // Each upload is decoded by one worker thread; the operation cache would keep pictures of
  // earlier uploads in memory.
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  return true;
}

std::string sniff_type(std::string_view bytes) {
  magic_t m = thread_magic();
  if (!m) return {};
  // The returned text belongs to the handle and lasts only until its next use, so it is copied
  // into a string.
  const char* type = magic_buffer(m, bytes.data(), bytes.size());
  return type ? std::string(type) : std::string();
}

namespace {

constexpr std::uint64_t kTrimAfterBytes = std::uint64_t{64} << 20;

struct OpenedPicture {
  const Format* format = nullptr;
  ImagePtr image;
};

// The picture's type from its bytes, and its header as the type's own loader reads it; no
// pixel is decoded until the image is written.
std::expected<OpenedPicture, ImageError> open_picture(std::string_view bytes) {
  const Format* format = format_of_mime(sniff_type(bytes));
  if (!format)
    return std::unexpected(unsupported("only JPEG, PNG, GIF and WebP pictures are accepted"));
  VipsImage* raw = format->animated
                       ? vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                                    VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                                    VIPS_FAIL_ON_TRUNCATED, "n", -1, nullptr)
                       : vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
                                                    VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                                    VIPS_FAIL_ON_TRUNCATED, nullptr);
  if (!raw) return std::unexpected(unsupported("the picture could not be read: " + vips_message()));
  ImagePtr image(raw);
  const char* loader = nullptr;
  if (vips_image_get_string(image.get(), "vips-loader", &loader) != 0 || !loader ||
      std::string_view(loader) != format->loader) {
    vips_error_clear();
    return std::unexpected(unsupported("the picture's content does not match its type"));
  }
  return OpenedPicture{format, std::move(image)};
}

bool int_field(VipsImage* image, const char* name) {
  int value = 0;
  return vips_image_get_typeof(image, name) != 0 && vips_image_get_int(image, name, &value) == 0 &&
         value != 0;
}

}  // namespace

std::expected<PictureHeader, ImageError> inspect_image(std::string_view bytes,
                                                       std::uint64_t max_pixels) {
  auto opened = open_picture(bytes);
  if (!opened) return std::unexpected(opened.error());
  VipsImage* image = opened->image.get();
  const Format& format = *opened->format;

  PictureHeader header;
  header.content_type = format.mime;
  header.width = vips_image_get_width(image);
  // An animation is loaded as its frames stacked vertically.
  header.frames = std::max(1, vips_image_get_n_pages(image));
  const int total_height = vips_image_get_height(image);
  header.height = format.animated ? vips_image_get_page_height(image) : total_height;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(total_height);
  if (header.width <= 0 || header.height <= 0)
    return std::unexpected(unsupported("the picture has no pixels"));
  if (pixels > max_pixels)
    return std::unexpected(ImageError{
        ImageError::Kind::too_many_pixels,
        fmt::format("the picture has {} pixels ({}x{}, {} frames); at most {} are accepted", pixels,
                    header.width, header.height, header.frames, max_pixels)});

  PictureShape shape;
  shape.type = format.type;
  shape.width = static_cast<std::uint64_t>(header.width);
  shape.frame_height = static_cast<std::uint64_t>(header.height);
  shape.frames = static_cast<std::uint64_t>(header.frames);
  shape.bands = static_cast<unsigned>(std::max(1, vips_image_get_bands(image)));
  shape.bytes_per_sample = static_cast<unsigned>(vips_format_sizeof(vips_image_get_format(image)));
  shape.has_alpha = vips_image_hasalpha(image) != 0;
  // libvips marks a JPEG that libjpeg decodes from several scans and an interlaced PNG.
  shape.whole_picture = int_field(image, "jpeg-multiscan") || int_field(image, "interlaced");
  if (format.type == PictureType::jpeg) shape.jpeg_components = jpeg_components(bytes);
  shape.file_bytes = bytes.size();
  header.decode_bytes = decode_memory_bytes(shape);
  return header;
}

std::expected<ProcessedImage, ImageError> convert_image(std::string_view bytes,
                                                        const PictureHeader& header) {
  auto opened = open_picture(bytes);
  if (!opened) return std::unexpected(opened.error());
  if (header.content_type != opened->format->mime)
    return std::unexpected(unsupported("the picture's content does not match its type"));

  ProcessedImage result;
  result.content_type = header.content_type;
  result.width = header.width;
  result.height = header.height;
  auto stored = save(opened->image.get(), *opened->format);
  if (!stored) return std::unexpected(stored.error());
  result.data = std::move(*stored);
  opened->image.reset();

  auto thumb = make_thumbnail(result.data);
  if (!thumb) return std::unexpected(thumb.error());
  result.thumbnail = std::move(*thumb);
  // After a large decode, what it freed goes back to the system: glibc keeps freed buffers of
  // up to 32 MiB in the thread's arena, where they would add to the next large decode on another
  // worker thread. (Not after small ones: trimming costs a quarter of a small upload's time.)
  if (header.decode_bytes >= kTrimAfterBytes) malloc_trim(0);
  return result;
}

std::expected<ProcessedImage, ImageError> process_image(std::string_view bytes,
                                                        std::uint64_t max_pixels) {
  auto header = inspect_image(bytes, max_pixels);
  if (!header) return std::unexpected(header.error());
  return convert_image(bytes, *header);
}

}  // namespace pics
