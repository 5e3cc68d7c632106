/*
 * Checks that parse_args turns a command line into one of two outcomes: an Args with the option
 * values, or a ParseExit with a status. The tests go through parse, which supplies the program
 * name, and then inspect the variant it returns.
 */
#include "cli.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace herdscan {
namespace {

std::variant<Args, ParseExit> parse(std::vector<const char*> words) {
  // By convention argv[0] is the program name, so the words under test have to start at argv[1].
  // The vector is taken by value, which leaves the caller's list unchanged.
  words.insert(words.begin(), "herdscan");
  return parse_args(static_cast<int>(words.size()), words.data());
}

TEST(ParseArgs, Defaults) {
  const auto parsed = parse({});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const Args& a = std::get<Args>(parsed);
  EXPECT_EQ(a.latest, std::nullopt);
  EXPECT_FALSE(a.list_only);
  EXPECT_EQ(a.reference, std::nullopt);
  EXPECT_FALSE(a.fetch_live);
  EXPECT_DOUBLE_EQ(a.threshold, 0.8);
  EXPECT_EQ(a.sources, "all");
}

TEST(ParseArgs, EveryOption) {
  const auto parsed = parse({"--latest", "3", "--list-only", "--reference", "my cow.txt",
                             "--fetch-live", "--threshold", "1.5", "--sources", "CC"});
  ASSERT_TRUE(std::holds_alternative<Args>(parsed));
  const Args& a = std::get<Args>(parsed);
  EXPECT_EQ(a.latest, 3u);
  EXPECT_TRUE(a.list_only);
  EXPECT_EQ(a.reference, "my cow.txt");
  EXPECT_TRUE(a.fetch_live);
  EXPECT_DOUBLE_EQ(a.threshold, 1.5);
  EXPECT_EQ(a.sources, "CC") << "the sources text is judged by the run, not the parser";
  // An explicit 0 must stay distinct from the nullopt of an absent option. If the parse failed,
  // std::get would throw and fail the test.
  EXPECT_EQ(std::get<Args>(parse({"--latest=0"})).latest, 0u);
  EXPECT_EQ(std::get<Args>(parse({"--latest", "18446744073709551615"})).latest, UINT64_MAX);
}

TEST(ParseArgs, UsageErrors) {
  // 18446744073709551616 is 2^64, one past the largest value EveryOption accepts, and -1 must be
  // refused rather than wrap to that largest value.
  for (const auto& words : std::vector<std::vector<const char*>>{
           {"--latest", "abc"},
           {"--latest", "-1"},
           {"--latest", "18446744073709551616"},
           {"--latest", "1.5"},
           {"--threshold", "high"},
           {"--latest"},
           {"positional"},
           {"--no-such-option"},
           {"-l"},
       }) {
    const auto parsed = parse(words);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed)) << words[0];
    EXPECT_NE(std::get<ParseExit>(parsed).status, 0) << words[0];
  }
}

TEST(ParseArgs, HelpExitsWithZero) {
  const auto parsed = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<ParseExit>(parsed));
  EXPECT_EQ(std::get<ParseExit>(parsed).status, 0);
}

}  // namespace
}  // namespace herdscan
