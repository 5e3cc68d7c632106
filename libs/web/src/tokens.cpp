// Tokens from OpenSSL's random generator.
#include "web/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "encoding/base64.hpp"

namespace web {

// Makes random tokens as URL-safe text, 43 characters for 32 bytes, and compares secrets; if the
// generator fails, the process ends rather than hand out a predictable token.
std::string random_token(std::size_t bytes) {
  std::vector<unsigned char> buffer(bytes);
  if (RAND_bytes(buffer.data(), static_cast<int>(buffer.size())) != 1) {
    std::fputs("the cryptographic random source failed\n", stderr);
    std::abort();
  }
  return encoding::base64_encode(
      std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size()),
      encoding::Alphabet::url_safe, encoding::Padding::unpadded);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp takes one length for both, so the sizes must agree first.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace web
