#include "herdscan/compare.hpp"

#include <gtest/gtest.h>

#include <string>

namespace herdscan {
namespace {

TEST(Normalize, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"a", "a"},
      {"a\n", "a"},
      {"a\r\nb\r\n", "a\nb"},
      {"a  \t\nb\v\f\r\n", "a\nb"},
      {"\n\n  \r\n a\n\n b \n \n\t\n", " a\n\n b"},  // inner empty lines stay
      {"a\rb\n", "a\rb"},                              // a lone CR inside a line stays
      {"a\r", "a"},                                    // trailing CR is trailing space
      {"  lead", "  lead"},                            // leading spaces are kept
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out) << "input: " << c.in;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Similarity, Table) {
  struct Case {
    std::string a, b;
    double expected;
  } cases[] = {
      {"", "", 1.0},
      {"", "x", 0.0},
      {"x", "", 0.0},
      {"abc", "abd", 4.0 / 6.0},
      {"ab", "ba", 0.5},
      {"abc", "abc", 1.0},
      {"abc", "xyz", 0.0},
      {"Moo", "moo", 4.0 / 6.0},                 // case matters
      {"\xC3\xA9", "\xC3\xA8", 2.0 / 4.0},       // bytes, not characters
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(similarity(c.a, c.b), c.expected) << c.a << " / " << c.b;
    EXPECT_DOUBLE_EQ(similarity(c.b, c.a), c.expected) << "symmetric: " << c.a << " / " << c.b;
  }
}

TEST(Similarity, TextsOverTheLimitCompareForEqualityOnly) {
  const std::string at_limit(kSimilarityLimit, 'm');
  const std::string over(kSimilarityLimit + 1, 'm');
  std::string over_other = over;
  over_other.back() = 'o';
  EXPECT_DOUBLE_EQ(similarity(at_limit, at_limit + ""), 1.0);
  EXPECT_DOUBLE_EQ(similarity(over, over), 1.0);
  EXPECT_DOUBLE_EQ(similarity(over, over_other), 0.0);
  EXPECT_DOUBLE_EQ(similarity(over, at_limit), 0.0);  // alike, but one is over the limit
}

TEST(CompareCows, Verdicts) {
  EXPECT_TRUE(compare_cows("", "").exact);
  EXPECT_DOUBLE_EQ(compare_cows("", "").similarity, 1.0);

  const auto crlf = compare_cows(" ^__^\n (oo)\n", " ^__^\r\n (oo)\r\n\r\n");
  EXPECT_TRUE(crlf.exact);
  EXPECT_DOUBLE_EQ(crlf.similarity, 1.0);

  const auto empty_ref = compare_cows("", "moo");
  EXPECT_FALSE(empty_ref.exact);
  EXPECT_DOUBLE_EQ(empty_ref.similarity, 0.0);

  const auto close = compare_cows("abc\n", "abd");
  EXPECT_FALSE(close.exact);
  EXPECT_DOUBLE_EQ(close.similarity, 4.0 / 6.0);
}

}  // namespace
}  // namespace herdscan
