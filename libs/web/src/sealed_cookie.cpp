// AES-256-GCM through OpenSSL's EVP interface: value = base64url(iv || ciphertext || tag),
// with the purpose as additional authenticated data.
#include "web/sealed_cookie.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "encoding/base64.hpp"

namespace web {
namespace {

// Seals short texts into cookie values that only the holder of the key can read or alter, and
// opens them again. A CookieSealer gets its 32-byte key at random or from hexadecimal text, and
// seal and open then use that key without changing it. Both work on the same layout, so a change
// to the order or size of its parts must be made in both. A failure of the library while sealing
// ends the process, while open answers every failure with an empty optional.
constexpr std::size_t kIvBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMaxSealedBytes = 4096;  // a cookie is never larger

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

[[noreturn]] void crypto_failed() {
  std::fputs("the cryptographic library failed while sealing a cookie\n", stderr);
  std::abort();
}

}  // namespace

// The random key is not stored anywhere by this code, so cookies sealed with it cannot be opened
// after a restart or by another process.
CookieSealer CookieSealer::with_random_key() {
  std::array<unsigned char, kKeyBytes> key{};
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) crypto_failed();
  return CookieSealer(key);
}

std::expected<CookieSealer, std::string> CookieSealer::from_hex(std::string_view hex) {
  if (hex.size() != kKeyBytes * 2)
    return std::unexpected("the key must be 64 hexadecimal digits (32 bytes)");
  std::array<unsigned char, kKeyBytes> key{};
  for (std::size_t i = 0; i < kKeyBytes; ++i) {
    int hi = hex_digit(hex[2 * i]);
    int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected("the key must be 64 hexadecimal digits");
    // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163.
    key[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return CookieSealer(key);
}

std::string CookieSealer::seal(std::string_view plaintext, std::string_view purpose) const {
  // Sized for all three parts at once, since GCM ciphertext is as long as its plaintext: 10 bytes
  // of text need 12 + 10 + 16 = 38 bytes, which become 51 characters.
  std::string out(kIvBytes + plaintext.size() + kTagBytes, '\0');
  auto* iv = reinterpret_cast<unsigned char*>(out.data());
  // Each call draws a new IV, because GCM loses its protection when one key meets the same IV
  // twice.
  if (RAND_bytes(iv, static_cast<int>(kIvBytes)) != 1) crypto_failed();
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  auto* cipher = iv + kIvBytes;
  // The update with a null output feeds in the purpose, which is authenticated but not stored. The
  // tag exists only after the final step, so it is fetched last.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), iv) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(purpose), static_cast<int>(purpose.size())) !=
          1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &n, bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes),
                          cipher + plaintext.size()) != 1)
    crypto_failed();
  return encoding::base64_encode(out, encoding::Alphabet::url_safe, encoding::Padding::unpadded);
}

std::optional<std::string> CookieSealer::open(std::string_view sealed,
                                              std::string_view purpose) const {
  if (sealed.size() > kMaxSealedBytes) return std::nullopt;
  auto raw =
      encoding::base64_decode(sealed, encoding::Alphabet::url_safe, encoding::Padding::unpadded);
  // An empty plaintext still has an IV and a tag, so 28 bytes is the least that can be valid, and
  // the subtraction below cannot wrap around.
  if (!raw || raw->size() < kIvBytes + kTagBytes) return std::nullopt;
  std::size_t length = raw->size() - kIvBytes - kTagBytes;
  const auto* iv = bytes(*raw);
  const auto* cipher = iv + kIvBytes;
  std::string tag = raw->substr(kIvBytes + length);
  std::string plain(length, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  int tail = 0;
  // The final step compares the tag, so it must be set before that. Until then the decrypted bytes
  // are unverified, and on a mismatch, such as another purpose or key, they are dropped.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), iv) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(purpose), static_cast<int>(purpose.size())) !=
          1 ||
      EVP_DecryptUpdate(ctx.get(), out, &n, cipher, static_cast<int>(length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace web
