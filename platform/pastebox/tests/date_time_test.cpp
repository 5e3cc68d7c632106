/*
 * Checks that parse_timestamptz turns PostgreSQL's ISO text into the expected fields and refuses
 * anything else. Both tests walk a table of inputs and name the failing one.
 */
#include "date_time.hpp"

#include <gtest/gtest.h>

namespace pastebox {
namespace {

TEST(ParseTimestamptz, PostgresIsoOutput) {
  struct Case {
    const char* text;
    // The last two numbers are microseconds and the offset in seconds: ".5" is 500000, "+05:30" is
    // 5 * 3600 + 30 * 60 = 19800, and "-00:09:21" is -(9 * 60 + 21) = -561.
    OffsetDateTime t;
  } cases[] = {
      {"2024-03-05 09:07:59.123456+00", {2024, 3, 5, 9, 7, 59, 123456, 0}},
      {"2024-03-05 09:07:59.5+00", {2024, 3, 5, 9, 7, 59, 500000, 0}},
      {"2024-03-05 00:00:00+00", {2024, 3, 5, 0, 0, 0, 0, 0}},
      {"0999-01-02 03:04:05+00", {999, 1, 2, 3, 4, 5, 0, 0}},
      {"12345-01-01 00:00:00+00", {12345, 1, 1, 0, 0, 0, 0, 0}},
      {"2024-03-05 14:37:00+05:30", {2024, 3, 5, 14, 37, 0, 0, 19800}},
      {"1890-03-05 14:37:00-00:09:21", {1890, 3, 5, 14, 37, 0, 0, -561}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_timestamptz(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.t) << c.text;
  }
}

TEST(ParseTimestamptz, RefusesWhatIsNotATimestamptz) {
  for (const char* text :
       {"", "2024-03-05", "2024-03-05 09:07:59", "2024-03-05T09:07:59+00",
        "0044-03-15 12:00:00+00 BC", "2024-13-05 09:07:59+00", "2024-03-05 09:07:59.+00",
        "2024-03-05 09:07:59.1234567+00", "24-03-05 09:07:59+00", "2024-03-05 09:07:59+00 "}) {
    auto parsed = parse_timestamptz(text);
    // Stops the test here, because error() may be read only from a failed result.
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().find(text), std::string::npos) << parsed.error();
  }
}

}  // namespace
}  // namespace pastebox
