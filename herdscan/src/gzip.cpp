// gzip decoding through zlib's inflate with gzip framing (window bits 16 + 15).
#include "gzip.hpp"

#include <zlib.h>

#include <array>

namespace herdscan {

std::optional<std::string> gunzip_first_member(std::string_view data, std::size_t max_output) {
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  // zlib's interface is C: it takes a non-const input pointer but does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));

  std::string out;
  std::array<char, 64 * 1024> chunk{};
  std::size_t remaining = data.size();
  int rc = Z_OK;
  while (rc == Z_OK) {
    // avail_in is 32-bit; feed huge inputs in slices.
    if (stream.avail_in == 0 && remaining > 0) {
      const auto slice = static_cast<uInt>(std::min<std::size_t>(remaining, 1u << 30));
      stream.avail_in = slice;
      remaining -= slice;
    }
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    rc = inflate(&stream, Z_NO_FLUSH);
    const std::size_t produced = chunk.size() - stream.avail_out;
    if (out.size() + produced > max_output) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(chunk.data(), produced);
    // Input exhausted before the member ended: truncated.
    if (rc == Z_BUF_ERROR || (rc == Z_OK && stream.avail_in == 0 && remaining == 0 &&
                              stream.avail_out != 0)) {
      rc = Z_DATA_ERROR;
      break;
    }
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace herdscan
