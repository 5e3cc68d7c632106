/*
 * Checks base64_encode and base64_decode against known vectors, against OpenSSL's encoder and
 * against malformed text. The vector table holds one form of each encoding, and as() derives the
 * other three from it, so that both alphabets and both paddings are tried on each row. Decoding
 * gives either the bytes or an error with an offset and a message, and the tests read both
 * outcomes.
 */
#include "encoding/base64.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>

namespace encoding {
namespace {

using namespace std::string_literals;

constexpr Alphabet kAlphabets[] = {Alphabet::standard, Alphabet::url_safe};
constexpr Padding kPaddings[] = {Padding::padded, Padding::unpadded};

struct Vector {
  // A std::string can hold NUL bytes. The row of three NULs needs its s suffix, because a plain
  // literal would end at the first one and give an empty string.
  std::string bytes;
  std::string standard_padded;  // the other forms follow from it
};

// RFC 4648's test vectors, and bytes whose encodings hold the two characters where the
// alphabets differ.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"\xfb\xff", "+/8="},
    {"\xfb\xef\xbe", "++++"},
    {"\xff\xff\xff\xff", "/////w=="},
    {"\0\0\0"s, "AAAA"},
    {"pw", "cHc="},
    {"client:s%40cret", "Y2xpZW50OnMlNDBjcmV0"},
};

// `standard_padded` in another alphabet and padding.
std::string as(std::string text, Alphabet alphabet, Padding padding) {
  // "Zg==" has its last other character at 1 and is cut from 2, leaving "Zg". For an empty text
  // the search gives npos, and npos + 1 wraps to 0, so the text stays empty.
  if (padding == Padding::unpadded) text.erase(text.find_last_not_of('=') + 1);
  if (alphabet == Alphabet::url_safe)
    for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

TEST(Base64, EncodesAndDecodesTheKnownVectorsInEveryForm) {
  for (const auto& v : kVectors) {
    for (const auto alphabet : kAlphabets) {
      for (const auto padding : kPaddings) {
        const std::string text = as(v.standard_padded, alphabet, padding);
        EXPECT_EQ(base64_encode(v.bytes, alphabet, padding), text) << v.standard_padded;
        const auto decoded = base64_decode(text, alphabet, padding);
        // Stops the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(decoded) << text << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, v.bytes) << text;
      }
    }
  }
}

// The standard padded form is what OpenSSL's EVP_EncodeBlock writes (Basic credentials and
// Secret data were written with it), and EVP_DecodeBlock reads what we write.
TEST(Base64, StandardPaddedMatchesOpenSsl) {
  // The fixed seed gives the same bytes on each run, so a failing length can be reproduced.
  std::mt19937 random(7);
  // The lengths cover each remainder modulo 3, and so the endings with no, one and two '='.
  for (std::size_t length = 0; length <= 100; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random() & 0xff);
    // Four characters for each started group of three bytes, and one for the NUL that
    // EVP_EncodeBlock appends: length 4 needs 4 * 2 + 1 = 9. The returned count leaves the NUL
    // out, so the resize drops it.
    std::string openssl(4 * ((length + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(openssl.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(length));
    openssl.resize(static_cast<std::size_t>(n));
    const std::string ours = base64_encode(bytes, Alphabet::standard, Padding::padded);
    EXPECT_EQ(ours, openssl) << length;
    for (const auto alphabet : kAlphabets) {
      for (const auto padding : kPaddings) {
        EXPECT_EQ(base64_decode(base64_encode(bytes, alphabet, padding), alphabet, padding), bytes)
            << length;
      }
    }
  }
}

TEST(Base64, IgnoresBitsPastTheLastByte) {
  // 'B' and 'R' leave non-zero bits after the last whole byte; the byte is the same.
  EXPECT_EQ(base64_decode("AB==", Alphabet::standard, Padding::padded), "\0"s);
  // The characters stand for 0, 0 and 17, which is 18 bits: the first 16 make 0x00 and 0x04, and
  // the last two, 01, are dropped.
  EXPECT_EQ(base64_decode("AAR", Alphabet::url_safe, Padding::unpadded), "\0\x04"s);
}

TEST(Base64, RefusesMalformedTextNamingTheOffset) {
  struct Case {
    std::string text;
    Alphabet alphabet;
    Padding padding;
    std::size_t offset;
    std::string message;
  };
  constexpr auto std_ = Alphabet::standard;
  constexpr auto url = Alphabet::url_safe;
  constexpr auto padded = Padding::padded;
  constexpr auto unpadded = Padding::unpadded;
  // In the padded rows the length is judged before the content: "Zm8==" is reported at 5, its
  // length, not at its extra '='. The row ending in NUL needs the s suffix, or it would be 7
  // characters long and fail on its length instead.
  const Case cases[] = {
      {"Zg", std_, padded, 2, "length not a multiple of 4 at offset 2"},
      {"Zm9vY", std_, padded, 5, "length not a multiple of 4 at offset 5"},
      {"Zm8==", std_, padded, 5, "length not a multiple of 4 at offset 5"},
      {"Z===", std_, padded, 1, "misplaced padding at offset 1"},
      {"====", std_, padded, 0, "misplaced padding at offset 0"},
      {"Zg=v", std_, padded, 2, "misplaced padding at offset 2"},
      {"Zg==Zg==", std_, padded, 2, "misplaced padding at offset 2"},
      {"Zm9v\nYg=", std_, padded, 4, "a byte outside the alphabet at offset 4"},
      {" Zg=", std_, padded, 0, "a byte outside the alphabet at offset 0"},
      {"-_8=", std_, padded, 0, "a byte outside the alphabet at offset 0"},
      {"+/8", url, unpadded, 0, "a byte outside the alphabet at offset 0"},
      {"Zm9v\xc3\xa9", url, unpadded, 4, "a byte outside the alphabet at offset 4"},
      {"Zm9vYmF\0"s, std_, padded, 7, "a byte outside the alphabet at offset 7"},
      {"Z", url, unpadded, 1, "a lone character in the last group at offset 1"},
      {"Zm9vY", url, unpadded, 5, "a lone character in the last group at offset 5"},
      {"Zg==", url, unpadded, 2, "misplaced padding at offset 2"},
      {"Zm8=", std_, unpadded, 3, "misplaced padding at offset 3"},
      {"not base64!", url, unpadded, 3, "a byte outside the alphabet at offset 3"},
  };
  for (const auto& c : cases) {
    const auto decoded = base64_decode(c.text, c.alphabet, c.padding);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().offset, c.offset) << c.text;
    EXPECT_EQ(decoded.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace encoding
