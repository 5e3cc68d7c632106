// Sizes and times as the pages show them.
#include "display.hpp"

#include <fmt/format.h>

namespace pastebox {

std::string format_size(std::int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // fmt rounds the exact binary value, so halves such as 1.25 go to the even digit.
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / 1024.0);
}

std::string format_time(const OffsetDateTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02} UTC", t.year, t.month, t.day, t.hour, t.minute);
}

std::string format_duration(std::int64_t seconds) {
  struct Unit {
    std::int64_t seconds;
    const char* one;
    const char* many;
  };
  static constexpr Unit kUnits[] = {{365 * 86400, "year", "years"}, {7 * 86400, "week", "weeks"},
                                    {86400, "day", "days"},         {3600, "hour", "hours"},
                                    {60, "minute", "minutes"},      {1, "second", "seconds"}};
  if (seconds <= 0) return "0 seconds";
  for (const Unit& unit : kUnits) {
    if (seconds % unit.seconds != 0) continue;
    std::int64_t n = seconds / unit.seconds;
    return fmt::format("{} {}", n, n == 1 ? unit.one : unit.many);
  }
  return fmt::format("{} seconds", seconds);  // not reached: every count divides by 1
}

std::string format_limit(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = 1024 * 1024;
  if (bytes > 0 && bytes % kMiB == 0) return fmt::format("{} MB", bytes / kMiB);
  if (bytes > 0 && bytes % kKiB == 0) return fmt::format("{} KB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace pastebox
