// Kubernetes timestamps: Time ("2024-05-01T12:00:00Z", whole seconds) and MicroTime
// ("2024-05-01T12:00:00.123456Z"), both RFC 3339 in UTC as the API server writes them.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace kube {

using WallClock = std::chrono::system_clock;

// `when` as a MicroTime: UTC, always six fractional digits, "Z".
std::string format_micro_time(WallClock::time_point when);
// `when` as a Time: UTC, whole seconds (truncated), "Z".
std::string format_time(WallClock::time_point when);

// Reads an RFC 3339 date-time: "YYYY-MM-DDTHH:MM:SS", an optional fraction (up to nine digits;
// finer than microseconds is dropped), then "Z" or an offset "+HH:MM"/"-HH:MM". "t" and "z" are
// accepted for "T" and "Z". The error names the text.
std::expected<WallClock::time_point, std::string> parse_time(std::string_view text);

}  // namespace kube
