// SHA-256 through OpenSSL, written in lower-case hexadecimal.
#include "encoding/sha256.hpp"

#include <openssl/evp.h>

namespace encoding {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of the byte comes first, so 0x0a is written as "0a" with its zero kept;
    // SHA-256's 32 bytes always give 64 characters.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace encoding
