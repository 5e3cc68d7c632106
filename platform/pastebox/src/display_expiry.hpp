// The expiry a user picks when creating a paste: the choices the form offers within the plan's
// ceiling, and the check of what the form sent back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pastebox {

// The form's value for a paste that never expires.
inline constexpr std::string_view kNeverExpires = "never";

struct ExpiryChoice {
  std::string value;  // seconds as decimal digits, or kNeverExpires
  std::string label;  // "1 hour", "Never"
  bool is_default = false;
};

// The choices, shortest first, for a plan whose pastes live at most `ceiling` seconds
// (absent: no limit). Preset lengths (10 minutes, 1 hour, 1 day, 1 week, 30 days, 1 year)
// below the ceiling, then the ceiling itself, or "Never" when there is none. The longest
// choice is the default, which is what a paste gets when the form names none.
std::vector<ExpiryChoice> expiry_choices(std::optional<std::int64_t> ceiling);

// The lifetime in seconds (absent: never expires) that form value `value` stands for. An
// empty value is the default choice. Anything that is not one of expiry_choices(ceiling) is
// refused with a sentence for the form, so no request can outlive the plan's ceiling.
std::expected<std::optional<std::int64_t>, std::string> chosen_lifetime(
    std::string_view value, std::optional<std::int64_t> ceiling);

}  // namespace pastebox
