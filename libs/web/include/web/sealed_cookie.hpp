// Sealed cookie values: small texts the server hands to a browser and reads back, encrypted
// and authenticated with AES-256-GCM, so that the browser can neither read nor change them.
// Used for a sign-in under way, which then needs no room on the server.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace web {

class CookieSealer {
 public:
  static constexpr std::size_t kKeyBytes = 32;

  // A sealer with a fresh random key: what it seals cannot be opened by another process.
  static CookieSealer with_random_key();
  // A sealer with the key written as 64 hexadecimal digits (shared by several instances).
  static std::expected<CookieSealer, std::string> from_hex(std::string_view hex);

  // `plaintext` sealed for `purpose` (say, the cookie's name), as unpadded base64url.
  std::string seal(std::string_view plaintext, std::string_view purpose) const;
  // The plaintext, or nothing when `sealed` was not made by this key for this purpose.
  std::optional<std::string> open(std::string_view sealed, std::string_view purpose) const;

 private:
  explicit CookieSealer(const std::array<unsigned char, kKeyBytes>& key) : key_(key) {}
  std::array<unsigned char, kKeyBytes> key_;
};

}  // namespace web
