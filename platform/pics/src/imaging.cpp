// libvips and libmagic behind process_image.
#include "imaging.hpp"

#include <fmt/format.h>
#include <magic.h>
#include <vips/vips.h>
#include <webp/mux.h>

#include <algorithm>
#include <array>
#include <memory>

#include "metadata.hpp"

namespace pics {
namespace {

struct Format {
  const char* mime;
  const char* loader;  // the libvips loader's nickname
  const char* saver;
};

constexpr std::array<Format, 4> kFormats{{
    {"image/jpeg", "jpegload_buffer", "jpegsave_buffer"},
    {"image/png", "pngload_buffer", "pngsave_buffer"},
    {"image/gif", "gifload_buffer", "gifsave_buffer"},
    {"image/webp", "webpload_buffer", "webpsave_buffer"},
}};

const Format* format_of_mime(std::string_view mime) {
  for (const auto& f : kFormats)
    if (mime == f.mime) return &f;
  return nullptr;
}

struct Unref {
  void operator()(void* object) const { g_object_unref(object); }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};

// libvips keeps its error text per thread; take it and clear it.
std::string vips_message() {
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
  thread_local std::unique_ptr<std::remove_pointer_t<magic_t>, MagicClose> handle = [] {
    std::unique_ptr<std::remove_pointer_t<magic_t>, MagicClose> m(magic_open(
        MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS | MAGIC_NO_CHECK_TAR | MAGIC_NO_CHECK_ELF));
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
  const char* type = magic_buffer(m, bytes.data(), bytes.size());
  return type ? std::string(type) : std::string();
}

std::expected<ProcessedImage, ImageError> process_image(std::string_view bytes,
                                                        std::uint64_t max_pixels) {
  const Format* format = format_of_mime(sniff_type(bytes));
  if (!format)
    return std::unexpected(unsupported("only JPEG, PNG, GIF and WebP pictures are accepted"));

  // Only the header is read here; pixels are decoded when the copies are written.
  const bool animated = std::string_view(format->mime) == "image/gif" ||
                        std::string_view(format->mime) == "image/webp";
  VipsImage* raw = animated ? vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access",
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

  ProcessedImage result;
  result.content_type = format->mime;
  result.width = vips_image_get_width(image.get());
  // An animation is loaded as its frames stacked vertically.
  const int pages = std::max(1, vips_image_get_n_pages(image.get()));
  const int total_height = vips_image_get_height(image.get());
  result.height = animated ? vips_image_get_page_height(image.get()) : total_height;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(result.width) * static_cast<std::uint64_t>(total_height);
  if (result.width <= 0 || result.height <= 0)
    return std::unexpected(unsupported("the picture has no pixels"));
  if (pixels > max_pixels)
    return std::unexpected(ImageError{
        ImageError::Kind::too_many_pixels,
        fmt::format("the picture has {} pixels ({}x{}, {} frames); at most {} are accepted", pixels,
                    result.width, result.height, pages, max_pixels)});

  auto stored = save(image.get(), *format);
  if (!stored) return std::unexpected(stored.error());
  result.data = std::move(*stored);

  auto thumb = make_thumbnail(result.data);
  if (!thumb) return std::unexpected(thumb.error());
  result.thumbnail = std::move(*thumb);
  return result;
}

}  // namespace pics
