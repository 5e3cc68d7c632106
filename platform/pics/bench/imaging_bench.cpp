// Figures of upload handling without the network: how many 1 MB JPEG uploads per second one
// thread checks, re-encodes and thumbnails, and the peak memory of handling one 40-megapixel
// JPEG.
//   pics_imaging_bench throughput [SECONDS]
//   pics_imaging_bench make FILE      (writes an 8000×5000 JPEG)
//   pics_imaging_bench peak FILE      (handles it; run on its own so that nothing else counts)
#include <sys/resource.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "imaging.hpp"

namespace {

// A noisy picture (noise does not compress) saved as JPEG.
std::string make_jpeg(int width, int height, int quality) {
  VipsImage* noise = nullptr;
  VipsImage* rgb = nullptr;
  VipsImage* bands[3] = {};
  // Each band gets its own noise image; joined, the three form the colour channels.
  for (auto*& b : bands)
    if (vips_gaussnoise(&b, width, height, "mean", 128.0, "sigma", 40.0, nullptr) != 0)
      std::abort();
  if (vips_bandjoin(bands, &noise, 3, nullptr) != 0) std::abort();
  // The noise is floating point; the cast clips it to the 0 to 255 range of 8-bit samples.
  if (vips_cast_uchar(noise, &rgb, nullptr) != 0) std::abort();
  void* buf = nullptr;
  std::size_t len = 0;
  // libvips computes images on demand, so the pixels are mostly produced during this save. The
  // buffer it allocates belongs to the caller, hence the copy and g_free.
  if (vips_jpegsave_buffer(rgb, &buf, &len, "Q", quality, nullptr) != 0) std::abort();
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  for (auto* b : bands) g_object_unref(b);
  g_object_unref(noise);
  g_object_unref(rgb);
  return out;
}

// A high-water mark for the whole process, in KiB on Linux: it never falls, even after memory is
// freed.
long max_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  // Needed in every mode, since make_jpeg calls libvips too.
  if (!pics::start_imaging()) return 1;
  std::string_view mode = argc > 1 ? argv[1] : "throughput";
  if (mode == "throughput") {
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    // Built before the clock starts, so making the picture is not counted.
    std::string jpeg = make_jpeg(850, 850, 90);
    auto start = std::chrono::steady_clock::now();
    int count = 0;
    double elapsed = 0;
    // Time is checked after each whole upload, so the run can pass the requested seconds; the rate
    // therefore divides by the measured time.
    while (elapsed < seconds) {
      auto image = pics::process_image(jpeg, 40'000'000);
      if (!image) return std::fprintf(stderr, "%s\n", image.error().message.c_str()), 1;
      ++count;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    std::printf("1 MB JPEG (%zu bytes, 850x850): %.1f uploads/s on one thread (%d in %.1f s)\n",
                jpeg.size(), count / elapsed, count, elapsed);
    return 0;
  }
  if (mode == "make" && argc > 2) {
    // 8000 × 5000 is exactly 40,000,000 pixels, the same figure that peak mode passes to
    // process_image.
    std::string jpeg = make_jpeg(8000, 5000, 85);
    std::FILE* f = std::fopen(argv[2], "wb");
    // A short write counts as failure too, so a truncated picture is not reported as success.
    if (!f || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size()) return 1;
    std::fclose(f);
    return 0;
  }
  if (mode == "peak" && argc > 2) {
    std::string jpeg;
    std::FILE* f = std::fopen(argv[2], "rb");
    if (!f) return 1;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) jpeg.append(chunk, n);
    std::fclose(f);
    // Taken once the upload is in memory, so the difference from the final peak is what handling
    // added. Making the JPEG in this process would raise the mark beforehand and hide that, which
    // is why make is a separate mode.
    long before = max_rss_kib();
    auto start = std::chrono::steady_clock::now();
    auto image = pics::process_image(jpeg, 40'000'000);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!image) return std::fprintf(stderr, "%s\n", image.error().message.c_str()), 1;
    std::printf(
        "40-megapixel JPEG (%zu bytes, %dx%d): handled in %.2f s; peak RSS %ld MiB "
        "(%ld MiB with the upload read, before handling); stored %zu bytes, thumbnail "
        "%zu bytes\n",
        jpeg.size(), image->width, image->height, s, max_rss_kib() / 1024, before / 1024,
        image->data.size(), image->thumbnail.size());
    return 0;
  }
  // Also reached when make or peak lacks its FILE. Exit code 2 marks wrong usage, 1 a failed run.
  std::fprintf(stderr, "usage: %s throughput [SECONDS] | make FILE | peak FILE\n", argv[0]);
  return 2;
}
