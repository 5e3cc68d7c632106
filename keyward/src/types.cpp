/*
 * Gives a KeyValidity its English name, as a string view or written to a stream.
 */
#include "keyward/types.hpp"

#include <array>

namespace keyward {

std::string_view to_string(KeyValidity validity) {
  // Indexed by the enumerator's numeric value, so the order must match the enum's declaration.
  static constexpr std::array<std::string_view, 8> kNames = {
      "Unknown", "Undefined", "Never", "Marginal", "Full", "Ultimate", "Expired", "Revoked"};
  const auto index = static_cast<std::size_t>(validity);
  // A value outside the table, such as 8 from a cast, reads as "Unknown" instead of indexing past
  // the end.
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

std::ostream& operator<<(std::ostream& out, KeyValidity validity) {
  return out << to_string(validity);
}

}  // namespace keyward
