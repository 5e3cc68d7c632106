/*
 * Pins the exact text of format_size and format_time, one table row per input, so a change in
 * rounding, padding or unit fails with that row.
 */
#include "display.hpp"

#include <gtest/gtest.h>

namespace pastebox {
namespace {

TEST(FormatSize, BytesBelowOneKibibyteAndKibibytesWithTiesToEven) {
  // 1280 / 1024 is exactly 1.25 and 1792 / 1024 exactly 1.75, ties that go to the even digits 1.2
  // and 1.8. KB stays the unit even at 10485760 bytes.
  struct Case {
    std::int64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {-1, "-1 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},
      {1536, "1.5 KB"},
      {1792, "1.8 KB"},
      {2047, "2.0 KB"},
      {123456, "120.6 KB"},
      {1048576, "1024.0 KB"},
      {10485760, "10240.0 KB"},
      {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes;
}

TEST(FormatTime, CalendarFieldsWithoutSeconds) {
  // An offset of 19800 seconds is 5:30 hours, so converting 14:37 would print 09:07.
  struct Case {
    OffsetDateTime t;
    const char* text;
  } cases[] = {
      {{2024, 3, 5, 9, 7, 59, 999999, 0}, "2024-03-05 09:07 UTC"},  // dropped, not rounded
      {{2024, 3, 5, 0, 0, 0, 0, 0}, "2024-03-05 00:00 UTC"},
      {{999, 12, 31, 23, 59, 0, 0, 0}, "0999-12-31 23:59 UTC"},
      {{12345, 1, 1, 0, 0, 0, 0, 0}, "12345-01-01 00:00 UTC"},
      // The value's own fields, whatever its offset.
      {{2024, 3, 5, 14, 37, 0, 0, 19800}, "2024-03-05 14:37 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_time(c.t), c.text);
}

}  // namespace
}  // namespace pastebox
