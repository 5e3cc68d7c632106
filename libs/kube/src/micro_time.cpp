// RFC 3339 timestamps as Kubernetes writes them, on std::chrono's civil calendar.
#include "kube/micro_time.hpp"

#include <cstdint>
#include <cstdio>

namespace kube {
namespace {

using namespace std::chrono;

// Converts between time points and RFC 3339 text. format() writes UTC for both public formatters,
// with or without six fraction digits, while parse_time reads the fixed-width date and time first,
// then an optional fraction, then a required zone, moving pos along until the whole text is used.
// Both directions work in whole microseconds, and parsing reports bad input as an error string.
// Rounding goes down, not towards zero, so times before 1970 work: one microsecond before the
// epoch becomes 1969-12-31T23:59:59.999999Z.
std::string format(WallClock::time_point when, bool with_micros) {
  auto micros = floor<microseconds>(when);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss<microseconds> time{micros - day};
  char text[40];
  int year = static_cast<int>(date.year());
  unsigned month = static_cast<unsigned>(date.month());
  unsigned mday = static_cast<unsigned>(date.day());
  auto hours_of_day = static_cast<int>(time.hours().count());
  auto minutes_of_hour = static_cast<int>(time.minutes().count());
  auto seconds_of_minute = static_cast<int>(time.seconds().count());
  if (with_micros) {
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", year, month, mday,
                  hours_of_day, minutes_of_hour, seconds_of_minute,
                  static_cast<long long>(time.subseconds().count()));
  } else {
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, mday,
                  hours_of_day, minutes_of_hour, seconds_of_minute);
  }
  return text;
}

// Reads exactly `count` decimal digits at `pos`.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int& out) {
  // Running past the end is a plain failure, so callers may ask at a position near or beyond the
  // end of the text. On failure, out may hold part of the number.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string format_micro_time(WallClock::time_point when) { return format(when, true); }
std::string format_time(WallClock::time_point when) { return format(when, false); }

std::expected<WallClock::time_point, std::string> parse_time(std::string_view text) {
  auto fail = [&] {
    return std::unexpected("not an RFC 3339 date-time: \"" + std::string(text.substr(0, 64)) +
                           "\"");
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // The size test has to stay ahead of the direct indexing: from there on, positions up to 18
  // exist. The T may be in lower case, as may the Z below.
  if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) ||
      text[7] != '-' || !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') ||
      !digits(text, 11, 2, h) || text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' ||
      !digits(text, 17, 2, s)) {
    return fail();
  }
  year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Second 60 is a leap second in RFC 3339; the API server never writes one.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return fail();

  std::size_t pos = 19;
  std::int64_t micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t first = pos;
    // The first digit is worth 100000 microseconds, so ".5" gives 500000. After six digits the
    // scale reaches 0, so digits seven to nine are accepted but add nothing: ".1234567" gives
    // 123456.
    std::int64_t scale = 100000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - first >= 9) return fail();
      micros += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == first) return fail();
  }
  minutes offset{0};
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh = 0, om = 0;
    // The length is tested before text[pos + 3] is read, as nothing earlier ensures that the colon
    // is there.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return fail();
    }
    offset = hours{oh} + minutes{om};
    if (text[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail();
  }
  // Anything left after the zone makes the text invalid.
  if (pos != text.size()) return fail();
  // The offset is subtracted to get UTC: 02:00:00+02:00 is 00:00:00Z.
  return WallClock::time_point{sys_days{date} + hours{h} + minutes{mi} + seconds{s} +
                               microseconds{micros} - offset};
}

}  // namespace kube
