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

}  // namespace pastebox
