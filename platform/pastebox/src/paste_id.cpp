// Paste identifiers from the web layer's random tokens.
#include "paste_id.hpp"

#include <algorithm>

#include "web/tokens.hpp"

namespace pastebox {
namespace {
constexpr std::size_t kIdBytes = 16;
constexpr std::size_t kIdChars = 22;  // ceil(16 * 8 / 6)
}  // namespace

std::string new_paste_id() { return web::random_token(kIdBytes); }

bool is_paste_id(std::string_view text) {
  auto base64url = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  if (text.size() != kIdChars || !std::all_of(text.begin(), text.end(), base64url)) return false;
  // 128 bits fill 21 characters and two bits of the 22nd, whose four low bits are zero.
  return std::string_view("AQgw").find(text.back()) != std::string_view::npos;
}

}  // namespace pastebox
