/*
 * Checks utf8_lossy, is_valid_utf8 and is_blank against short tables of byte strings, the expected
 * texts being built from repeated U+FFFD.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace herdscan {
namespace {

constexpr std::string_view kFFFD = "\xEF\xBF\xBD";

std::string replacements(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kFFFD;
  return out;
}

// E1 80 is a sound start cut short and gives one replacement; in ED A0 80 the second byte cannot
// follow ED, so each byte gives its own.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"moo", "moo"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a" + replacements(1) + "b"},
      {"\xC0\xAF", replacements(2)},         // overlong lead
      {"\xE0\x80", replacements(2)},         // bad second byte
      {"\xE1\x80", replacements(1)},         // truncated at the end
      {"\xF0\x90\x80" "A", replacements(1) + "A"},  // truncated 4-byte
      {"\xED\xA0\x80", replacements(3)},     // surrogate
      {"\xF4\x90\x80\x80", replacements(4)},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out);
    // Valid input is exactly the input that the conversion leaves unchanged.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(IsBlank, Table) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n\v\f"));
  EXPECT_TRUE(is_blank("\xC2\xA0\xE3\x80\x80"));  // no-break space, ideographic space
  EXPECT_FALSE(is_blank(" moo "));
  EXPECT_FALSE(is_blank(replacements(1)));
}

}  // namespace
}  // namespace herdscan
