// Reading of PostgreSQL's ISO date-time texts.
#include "date_time.hpp"

#include <fmt/format.h>

#include <charconv>

namespace pastebox {
namespace {

// Reads exactly `digits` decimal digits (or at least `digits` when `at_least` is set).
bool read_number(std::string_view& text, std::size_t digits, bool at_least, int& out) {
  // Counts the whole run of digits first, so a field that is too long is refused rather than
  // split: "123" fails where two digits are wanted.
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  // At most nine digits pass, so the largest value, 999999999, still fits an int.
  if (n < digits || (!at_least && n != digits) || n > 9) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + n, out);
  if (ec != std::errc{}) return false;
  text.remove_prefix(n);
  return true;
}

// Leaves the text untouched on a mismatch, so a caller can try '+' and then '-' at the same place.
bool take(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::expected<OffsetDateTime, std::string> parse_timestamptz(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(fmt::format("not a timestamp with time zone: '{}'", text));
  };
  // Parsing eats this copy; the failure message needs the text whole.
  std::string_view rest = text;
  OffsetDateTime t;
  if (!read_number(rest, 4, true, t.year) || !take(rest, '-') ||
      !read_number(rest, 2, false, t.month) || !take(rest, '-') ||
      !read_number(rest, 2, false, t.day) || !take(rest, ' ') ||
      !read_number(rest, 2, false, t.hour) || !take(rest, ':') ||
      !read_number(rest, 2, false, t.minute) || !take(rest, ':') ||
      !read_number(rest, 2, false, t.second))
    return fail();
  if (take(rest, '.')) {
    std::size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 0 || n > 6) return fail();
    int fraction = 0;
    std::from_chars(rest.data(), rest.data() + n, fraction);
    // Pads to six places: ".12" reads as 12 and four rounds make it 120000 microseconds.
    for (std::size_t i = n; i < 6; ++i) fraction *= 10;
    t.microsecond = fraction;
    rest.remove_prefix(n);
  }
  int sign = 0;
  if (take(rest, '+'))
    sign = 1;
  else if (take(rest, '-'))
    sign = -1;
  else
    return fail();
  int oh = 0, om = 0, os = 0;
  if (!read_number(rest, 2, false, oh)) return fail();
  // Offset minutes and seconds are optional, but a colon once taken must be followed by two
  // digits.
  if (take(rest, ':') && !read_number(rest, 2, false, om)) return fail();
  if (take(rest, ':') && !read_number(rest, 2, false, os)) return fail();
  if (!rest.empty()) return fail();  // " BC" and any trailing text
  // The other fields need no lower bound, since a sign is never read as part of a number.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 ||
      t.minute > 59 || t.second > 60 || oh > 15 || om > 59 || os > 59)
    return fail();
  // The sign covers the whole sum: "-03:30" gives -(10800 + 1800) = -12600.
  t.offset_seconds = sign * (oh * 3600 + om * 60 + os);
  return t;
}

}  // namespace pastebox
