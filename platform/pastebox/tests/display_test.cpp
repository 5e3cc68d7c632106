/*
 * Checks the text shown on pages and the form values accepted back, using plain values and no
 * database. Most tests run a table of inputs through one function and print the failing input.
 * They share no state and can run in any order.
 */
#include "display.hpp"

#include <gtest/gtest.h>

#include "display_expiry.hpp"
#include "display_languages.hpp"
#include "web/page_chrome.hpp"

namespace pastebox {
namespace {

// Ties go to the even digit: 1280 / 1024 = 1.25 gives 1.2, while 1792 / 1024 = 1.75 gives 1.8.
// Negative sizes stay in bytes, and KB is the largest unit, so 1048576 bytes read 1024.0 KB.
TEST(FormatSize, BytesBelowOneKibibyteAndKibibytesWithTiesToEven) {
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

// Years are padded to four digits, and longer ones are written whole.
TEST(FormatTime, CalendarFieldsWithoutSeconds) {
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

// A unit is used only when it divides the value exactly: 90 seconds is no whole minute and 8 days
// no whole week. Likewise 1536 KB would be 1.5 MB, so it stays in KB.
TEST(FormatDuration, LargestUnitThatDividesAndLimitsInWholeUnits) {
  EXPECT_EQ(format_duration(600), "10 minutes");
  EXPECT_EQ(format_duration(3600), "1 hour");
  EXPECT_EQ(format_duration(7 * 86400), "1 week");
  EXPECT_EQ(format_duration(8 * 86400), "8 days");
  EXPECT_EQ(format_duration(365 * 86400), "1 year");
  EXPECT_EQ(format_duration(90), "90 seconds");
  EXPECT_EQ(format_duration(0), "0 seconds");
  EXPECT_EQ(format_limit(65536), "64 KB");
  EXPECT_EQ(format_limit(1048576), "1 MB");
  EXPECT_EQ(format_limit(1536 * 1024), "1536 KB");
  EXPECT_EQ(format_limit(2000), "2000 bytes");
}

TEST(Expiry, ChoicesStayWithinTheCeilingAndNothingElseIsTaken) {
  // The ceiling of 7200 seconds keeps the presets 600 and 3600, then is offered itself as the last
  // choice and default.
  auto capped = expiry_choices(7200);
  ASSERT_EQ(capped.size(), 3u);  // 10 minutes, 1 hour, the ceiling
  EXPECT_EQ(capped.back().value, "7200");
  EXPECT_EQ(capped.back().label, "2 hours");
  EXPECT_TRUE(capped.back().is_default);
  EXPECT_EQ(expiry_choices(std::nullopt).back().value, kNeverExpires);

  struct Case {
    const char* value;
    std::optional<std::int64_t> ceiling;
    // An empty inner value means the paste never expires.
    std::optional<std::optional<std::int64_t>> lifetime;  // outer empty: refused
  } cases[] = {
      {"", 7200, std::optional<std::int64_t>(7200)},
      {"", std::nullopt, std::optional<std::int64_t>()},
      {"600", 7200, std::optional<std::int64_t>(600)},
      {"7200", 7200, std::optional<std::int64_t>(7200)},
      {"never", std::nullopt, std::optional<std::int64_t>()},
      {"never", 7200, std::nullopt},
      {"86400", 7200, std::nullopt},  // a preset above the ceiling
      {"7201", 7200, std::nullopt},
      {"7199", 7200, std::nullopt},  // below the ceiling, but not a choice
      {"0600", 7200, std::nullopt},
      {"-600", std::nullopt, std::nullopt},
      {"600 ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = chosen_lifetime(c.value, c.ceiling);
    // Must stop the test on a mismatch, because the comparison below dereferences both sides.
    ASSERT_EQ(got.has_value(), c.lifetime.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(*got, *c.lifetime) << c.value;
    }
  }
}

// Lookup ignores case, and an unknown or empty name finds nothing.
TEST(Languages, KnownLabelsIgnoringCaseAndSorted) {
  EXPECT_EQ(find_language("python")->label, "Python");
  EXPECT_EQ(find_language("HTML")->highlighter, "xml");
  EXPECT_EQ(find_language("c++")->extension, "cpp");
  EXPECT_FALSE(find_language("Klingon"));
  EXPECT_FALSE(find_language(""));
  auto all = known_languages();
  for (std::size_t i = 1; i < all.size(); ++i) {
    std::string a(all[i - 1].label), b(all[i].label);
    for (auto* s : {&a, &b})
      for (char& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Strictly less also rules out two labels that differ only in case.
    EXPECT_LT(a, b);
  }
}

// Browsers read a leading double slash, or a slash and backslash, as the start of another host. A
// line break could begin a new response header.
TEST(ReturnPath, OnlyPathsOnThisOrigin) {
  for (const char* ok : {"/", "/my", "/p/abc_-1/delete", "/my?page=2&x=%20"})
    EXPECT_TRUE(web::is_local_return_path(ok)) << ok;
  for (const char* bad : {"", "my", "//evil.example", "/\\evil.example", "https://evil.example/",
                          "javascript:alert(1)", "/a b", "/a\r\nSet-Cookie:x", "/a\\b", "/\"><x",
                          "/\x7f", "/\xc3\xa9"})
    EXPECT_FALSE(web::is_local_return_path(bad)) << bad;
  // Every character here is allowed, so the length of 513 alone causes the refusal.
  EXPECT_FALSE(web::is_local_return_path("/" + std::string(512, 'a')));
}

}  // namespace
}  // namespace pastebox
