// Figures of upload handling without the network: how many 1 MB JPEG uploads per second one
// thread checks, re-encodes and thumbnails, and the peak memory of handling one picture beside
// the memory estimated from its header (bench/memory_figures.py runs it over every type and
// mode).
//   pics_imaging_bench throughput [SECONDS]
//   pics_imaging_bench make FILE      (writes an 8000×5000 JPEG)
//   pics_imaging_bench peak FILE      (handles any picture; run on its own so that nothing else
//                                      counts)
//   pics_imaging_bench interlace PNG OUT  (writes PNG again, interlaced, which Pillow cannot)
#include <vips/vips.h>

#include <chrono>
#include <cstdint>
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

// The peak resident memory of this process (VmHWM). Not getrusage's ru_maxrss: that one
// survives exec, so a parent's peak (a script that just made a large picture) would show.
long max_rss_kib() {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  long kib = 0;
  char line[256];
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(status);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  if (!pics::start_imaging()) return 1;
  std::string_view mode = argc > 1 ? argv[1] : "throughput";
  if (mode == "throughput") {
    double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
    std::string jpeg = make_jpeg(850, 850, 90);
    auto start = std::chrono::steady_clock::now();
    int count = 0;
    double elapsed = 0;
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
    std::string jpeg = make_jpeg(8000, 5000, 85);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || std::fwrite(jpeg.data(), 1, jpeg.size(), f) != jpeg.size()) return 1;
    std::fclose(f);
    return 0;
  }
  if (mode == "peak" && argc > 2) {
    std::string bytes;
    std::FILE* f = std::fopen(argv[2], "rb");
    if (!f) return 1;
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
    long before = max_rss_kib();
    auto start = std::chrono::steady_clock::now();
    auto header = pics::inspect_image(bytes, std::uint64_t{1} << 40);
    if (!header) return std::fprintf(stderr, "%s\n", header.error().message.c_str()), 1;
    auto image = pics::convert_image(bytes, *header);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!image) return std::fprintf(stderr, "%s\n", image.error().message.c_str()), 1;
    // The upload's own bytes are held by the request (and counted as upload memory), so the
    // figure to compare with the estimate is the growth over them.
    std::printf(
        "%s %dx%d, %d frames, %zu bytes: handled in %.2f s; peak RSS %ld MiB, %ld MiB over the "
        "%ld MiB before handling; estimated %llu MiB; stored %zu bytes, thumbnail %zu bytes\n",
        image->content_type.c_str(), header->width, header->height, header->frames, bytes.size(), s,
        max_rss_kib() / 1024, (max_rss_kib() - before) / 1024, before / 1024,
        static_cast<unsigned long long>(header->decode_bytes >> 20), image->data.size(),
        image->thumbnail.size());
    return 0;
  }
  if (mode == "interlace" && argc > 3) {
    VipsImage* in = vips_image_new_from_file(argv[2], nullptr);
    if (!in || vips_pngsave(in, argv[3], "interlace", TRUE, nullptr) != 0) return 1;
    g_object_unref(in);
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s throughput [SECONDS] | make FILE | peak FILE | interlace PNG OUT\n",
               argv[0]);
  return 2;
}
