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

}  // namespace pastebox
