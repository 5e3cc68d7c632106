// Picture ids from the operating system's cryptographic source.
#include "picture_id.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace pics {

// Makes random ids and turns an id into its two object keys, where both key functions first test
// the form with is_picture_id and give nullopt when it fails.
std::string new_picture_id() {
  std::array<unsigned char, 16> bytes{};
  // No safe fallback exists for a failing random source.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (unsigned char b : bytes) {
    // The high four bits come first: the byte 0xA7 becomes "a7", so 16 bytes always give 32
    // digits.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

bool is_picture_id(std::string_view text) {
  // Upper-case digits fail too, so an id has a single spelling.
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string> picture_key(std::string_view id) {
  if (!is_picture_id(id)) return std::nullopt;
  return "pictures/" + std::string(id);
}

std::optional<std::string> thumbnail_key(std::string_view id) {
  if (!is_picture_id(id)) return std::nullopt;
  return "thumbnails/" + std::string(id) + ".jpg";
}

}  // namespace pics
