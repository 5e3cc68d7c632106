#include "herdscan/compare.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace herdscan {
namespace {

// normalize written as the steps it follows: split into lines, trim each, drop blank lines at
// both ends, join. The one-pass normalize must give the same text for every input.
std::string normalize_by_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string line(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && std::string_view(" \t\r\v\f").find(line.back()) != std::string::npos)
      line.pop_back();
    lines.push_back(line);
  }
  std::size_t first = 0;
  std::size_t last = lines.size();
  while (first < last && lines[first].empty()) ++first;
  while (last > first && lines[last - 1].empty()) --last;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += (i == first ? "" : "\n") + lines[i];
  return out;
}

TEST(Normalize, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\n", ""},
      {"\n\n\n", ""},
      {" \t\r\v\f", ""},      // white space only, no line feed
      {"\r\n \r\n\t\n", ""},  // blank lines only
      {"a", "a"},             // no final line feed
      {"a\n", "a"},
      {"a\r\nb\r\n", "a\nb"},                        // CR LF line ends
      {"a\r\nb", "a\nb"},                            // CR LF, no final line feed
      {"a\nb\r\n\r\n", "a\nb"},                      // mixed line ends, blank last lines
      {"a  \t\nb\v\f\r\n", "a\nb"},                  // every kind of trailing white space
      {"a \t\v\f\r", "a"},                           // trailing white space at the very end
      {"\n\n  \r\n a\n\n b \n \n\t\n", " a\n\n b"},  // inner empty lines stay
      {"a\n \t\nb", "a\n\nb"},                       // an inner blank line becomes empty
      {"a\rb\n", "a\rb"},                            // a lone CR inside a line stays
      {"\ra", "\ra"},                                // ... and at the start of a line
      {"a\r", "a"},                                  // trailing CR is trailing space
      {"a\r\r\n", "a"},                              // two CRs before the LF
      {"  lead", "  lead"},                          // leading spaces are kept
      {"\n\n  lead\n", "  lead"},                    // ... also after blank first lines
      {" \n\tx", "\tx"},                             // a tab starts the first kept line
      {"a\n\n", "a"},
      {"\na", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize(c.in), c.out) << "input: " << c.in;
    EXPECT_EQ(normalize_by_lines(c.in), c.out) << "the line-by-line reference, input: " << c.in;
  }
}

// Random texts over line feeds, every kind of trailing white space and two letters.
TEST(Normalize, SameAsLineByLineOnRandomTexts) {
  std::mt19937_64 rng(0x6e6f726d);
  constexpr std::string_view kBytes = "ab \t\r\n\v\f\n\n";
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = kBytes[rng() % kBytes.size()];
    ASSERT_EQ(normalize(text), normalize_by_lines(text))
        << "input: " << testing::PrintToString(text);
  }
}

// A body of many short lines: the result is built in one allocation no larger than the body
// (a table of lines would take several times the body's size).
TEST(Normalize, ResultNeverTakesMoreThanTheText) {
  std::string body;
  for (int i = 0; i < 200000; ++i) body += "a\n";
  const std::string out = normalize(body);
  EXPECT_EQ(out.size(), body.size() - 1);
  EXPECT_LE(out.capacity(), body.size());
  const std::string padded = "\n \n" + body + " \n\n";
  EXPECT_LE(normalize(padded).capacity(), body.size());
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
      {"Moo", "moo", 4.0 / 6.0},            // case matters
      {"\xC3\xA9", "\xC3\xA8", 2.0 / 4.0},  // bytes, not characters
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
