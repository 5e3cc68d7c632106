// Expiry choices within a plan's ceiling.
#include "display_expiry.hpp"

#include <charconv>

#include "display.hpp"

namespace pastebox {
namespace {

struct Preset {
  std::int64_t seconds;
  std::string_view label;
};

// Must stay in ascending order: expiry_choices takes the entries as they come and puts the ceiling
// or "Never" after them.
constexpr Preset kPresets[] = {{600, "10 minutes"},     {3600, "1 hour"},
                               {86400, "1 day"},        {7 * 86400, "1 week"},
                               {30 * 86400, "30 days"}, {365 * 86400, "1 year"}};

}  // namespace

std::vector<ExpiryChoice> expiry_choices(std::optional<std::int64_t> ceiling) {
  std::vector<ExpiryChoice> choices;
  // The strict comparison keeps a preset equal to the ceiling from appearing twice: a ceiling of
  // 86400 gives 600, 3600 and then 86400 itself as the default.
  for (const Preset& p : kPresets)
    if (!ceiling || p.seconds < *ceiling)
      choices.push_back({std::to_string(p.seconds), std::string(p.label), false});
  if (ceiling)
    choices.push_back({std::to_string(*ceiling), format_duration(*ceiling), true});
  else
    choices.push_back({std::string(kNeverExpires), "Never", true});
  return choices;
}

std::expected<std::optional<std::int64_t>, std::string> chosen_lifetime(
    std::string_view value, std::optional<std::int64_t> ceiling) {
  if (value.empty()) return ceiling;
  // Matching is by exact text, so "0600" is refused although it reads as 600, and "never" matches
  // only when there is no ceiling.
  for (const ExpiryChoice& choice : expiry_choices(ceiling)) {
    if (choice.value != value) continue;
    if (value == kNeverExpires) return std::optional<std::int64_t>();
    std::int64_t seconds = 0;
    // The result needs no check, because the text equals one that std::to_string made from an
    // int64.
    std::from_chars(value.data(), value.data() + value.size(), seconds);
    return seconds;
  }
  if (ceiling)
    return std::unexpected("Pastes on your plan can be kept for at most " +
                           format_duration(*ceiling) + "; please pick one of the listed times.");
  return std::unexpected(std::string("Please pick one of the listed expiry times."));
}

}  // namespace pastebox
