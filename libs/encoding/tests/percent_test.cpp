/*
 * Checks percent_encode and percent_decode with tables of text and expected result, and by sending
 * every byte value through both. Encoding varies with the set of characters left as they are,
 * decoding with how a '+' is read. Malformed escapes must give an error with an offset and a
 * message, the same under either reading of '+'.
 */
#include "encoding/percent.hpp"

#include <gtest/gtest.h>

#include <string>

namespace encoding {
namespace {

using namespace std::string_literals;

TEST(PercentEncode, EscapesAllButTheChosenCharacters) {
  struct Case {
    std::string text;
    Unescaped unescaped;
    std::string encoded;
  };
  const Case cases[] = {
      {"", Unescaped::unreserved, ""},
      {"a-b_c.d~e", Unescaped::unreserved, "a-b_c.d~e"},
      {"app in (a,b)", Unescaped::unreserved, "app%20in%20%28a%2Cb%29"},
      {"x=1&y/z?", Unescaped::unreserved, "x%3D1%26y%2Fz%3F"},
      {"a b/c", Unescaped::unreserved, "a%20b%2Fc"},
      // A form field: a space is "%20" and '+' is escaped, so that '+' never reads as a space.
      {"a+b c", Unescaped::unreserved, "a%2Bb%20c"},
      {"user@example.org:p%ss", Unescaped::unreserved, "user%40example.org%3Ap%25ss"},
      {"\0\x1f\x7f"s, Unescaped::unreserved, "%00%1F%7F"},
      {"caf\xc3\xa9", Unescaped::unreserved, "caf%C3%A9"},
      {"photos/2024/a b.jpg", Unescaped::unreserved_and_slash, "photos/2024/a%20b.jpg"},
      {"/a//b/", Unescaped::unreserved_and_slash, "/a//b/"},
      {"a?b#c%d", Unescaped::unreserved_and_slash, "a%3Fb%23c%25d"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text, c.unescaped), c.encoded) << c.text;
}

TEST(PercentEncode, EveryByteRoundTrips) {
  std::string all;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would not
  // end.
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  for (const auto unescaped : {Unescaped::unreserved, Unescaped::unreserved_and_slash}) {
    const std::string encoded = percent_encode(all, unescaped);
    // The size of this string, 0 or 1, enters the length check below: 66 + 3 * 190 = 636
    // characters without '/', and 67 + 3 * 189 = 634 with it.
    const std::string kept = unescaped == Unescaped::unreserved_and_slash ? "/" : "";
    EXPECT_EQ(encoded.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%" + kept),
              std::string::npos);
    // 66 unreserved characters (and '/') kept, the other bytes three characters each.
    EXPECT_EQ(encoded.size(), 66 + kept.size() + 3 * (256 - 66 - kept.size()));
    EXPECT_EQ(percent_decode(encoded, Plus::literal), all);
    // Gives the same bytes because the encoder wrote '+' as "%2B", which leaves no bare '+' to
    // turn into a space.
    EXPECT_EQ(percent_decode(encoded, Plus::space), all);
  }
}

TEST(PercentDecode, DecodesEscapesAndPlusAsAsked) {
  struct Case {
    std::string text;
    Plus plus;
    std::string decoded;
  };
  // The text is decoded in one pass: "100%25" becomes "100%", and the '%' so produced is not read
  // as the start of another escape. Hexadecimal digits count in either case, so "%6a" and "%6A"
  // are both 'j'.
  const Case cases[] = {
      {"", Plus::literal, ""},
      {"a+b", Plus::literal, "a+b"},
      {"a+b", Plus::space, "a b"},
      {"%2B+", Plus::space, "+ "},  // an escaped '+' is a '+' in a form too
      {"%41%6a%6A", Plus::literal, "Ajj"},
      {"%00", Plus::literal, "\0"s},
      {"%ff%C3%a9", Plus::literal, "\xff\xc3\xa9"},
      {"100%25", Plus::literal, "100%"},
      {"%2F", Plus::literal, "/"},
  };
  for (const auto& c : cases) {
    const auto decoded = percent_decode(c.text, c.plus);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error().message;
    EXPECT_EQ(*decoded, c.decoded) << c.text;
  }
}

TEST(PercentDecode, RefusesMalformedEscapesNamingTheirOffset) {
  struct Case {
    std::string text;
    std::size_t offset;
    std::string message;
  };
  // The offset is that of the '%' opening the escape, not of the wrong digit: "%0g" reports 0, and
  // "ok%41%-1" reports 5, after the valid "%41". Fewer than two characters after the '%' make it
  // truncated; two that are not both hexadecimal digits make it bad.
  const Case cases[] = {
      {"%", 0, "truncated escape at offset 0"},   {"a=%4", 2, "truncated escape at offset 2"},
      {"ab%", 2, "truncated escape at offset 2"}, {"%zz", 0, "bad escape at offset 0"},
      {"%g0", 0, "bad escape at offset 0"},       {"%0g", 0, "bad escape at offset 0"},
      {"x%%41", 1, "bad escape at offset 1"},     {"ok%41%-1", 5, "bad escape at offset 5"},
      {"% 1", 0, "bad escape at offset 0"},
  };
  for (const auto& c : cases) {
    for (const auto plus : {Plus::literal, Plus::space}) {
      const auto decoded = percent_decode(c.text, plus);
      ASSERT_FALSE(decoded) << c.text;
      EXPECT_EQ(decoded.error().offset, c.offset) << c.text;
      EXPECT_EQ(decoded.error().message, c.message) << c.text;
    }
  }
}

}  // namespace
}  // namespace encoding
