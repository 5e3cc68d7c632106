// Date-times with a UTC offset, as PostgreSQL writes `timestamp with time zone` values.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace pastebox {

// Calendar fields of an instant as seen at its own offset from UTC.
struct OffsetDateTime {
  int year = 1970;  // common era; at least 1
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int hour = 0;     // 0 to 23
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  int offset_seconds = 0;  // east of UTC is positive

  friend bool operator==(const OffsetDateTime&, const OffsetDateTime&) = default;
};

// Reads PostgreSQL's ISO output of a timestamptz: "2024-03-05 09:07:59.123456+00", with
// offsets "+05", "-03:30" or "+01:02:03" and years of four or more digits. Years before the
// common era ("... BC") and anything else are refused with a message naming the text.
std::expected<OffsetDateTime, std::string> parse_timestamptz(std::string_view text);

}  // namespace pastebox
