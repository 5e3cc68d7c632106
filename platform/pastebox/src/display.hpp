// The texts the pages show for sizes and times.
#pragma once

#include <cstdint>
#include <string>

#include "date_time.hpp"

namespace pastebox {

// "<n> B" below 1024 (negative sizes included), otherwise kibibytes with one decimal, ties
// to even, as "<x.y> KB". There is no larger unit: 10 MiB is "10240.0 KB".
std::string format_size(std::int64_t bytes);

// "YYYY-MM-DD HH:MM UTC" from the value's own fields (year padded to four digits); seconds
// are dropped, not rounded. The suffix is written whatever the offset: the service formats
// only values that the database gives in UTC.
std::string format_time(const OffsetDateTime& t);

// A length of time in the largest unit that divides it exactly: "10 minutes", "1 hour",
// "7 days", "2 weeks", "1 year" (365 days), "90 seconds". Zero and less: "0 seconds".
std::string format_duration(std::int64_t seconds);

// A size limit in the largest binary unit that divides it exactly: "64 KB", "1 MB",
// "2000 bytes".
std::string format_limit(std::int64_t bytes);

}  // namespace pastebox
