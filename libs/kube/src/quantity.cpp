// Reading Kubernetes quantities exactly, in integer nano-units.
#include "kube/quantity.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace kube {

// Turns quantity text into a whole number of nano-units, so that different spellings compare
// exactly: "100m" and "0.1" both give 100000000. parse_quantity() reads a sign, digits and a
// suffix, then scales the digits by powers of two and ten. Malformed text and magnitudes above
// 10^30 nano-units give nullopt. same_quantity() compares two parsed values, so text that cannot
// be parsed equals nothing, not even itself.
std::optional<QuantityNanos> parse_quantity(std::string_view text) {
  constexpr QuantityNanos kMax = [] {
    QuantityNanos m = 1;
    for (int i = 0; i < 30; ++i) m *= 10;
    return m;
  }();
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  QuantityNanos mantissa = 0;
  int fraction_digits = 0;
  bool any_digit = false;
  bool in_fraction = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    char ch = s[i];
    // A second dot ends the digits and lands in the suffix, which then matches nothing. "5." and
    // ".5" are both accepted.
    if (ch == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (ch < '0' || ch > '9') break;
    any_digit = true;
    // Tested before the multiplication, so the mantissa may end up about ten times kMax.
    // QuantityNanos needs room for that, and the later checks refuse what is still too large.
    if (mantissa > kMax) return std::nullopt;
    mantissa = mantissa * 10 + (ch - '0');
    if (in_fraction) ++fraction_digits;
  }
  if (!any_digit) return std::nullopt;
  std::string_view suffix = s.substr(i);

  // The value is mantissa * 2^binary_shift * 10^(decimal_exponent - fraction_digits).
  int binary_shift = 0;
  int decimal_exponent = 9;  // in units of 10^-9
  static constexpr std::array<std::pair<std::string_view, int>, 6> kBinary = {
      {{"Ki", 10}, {"Mi", 20}, {"Gi", 30}, {"Ti", 40}, {"Pi", 50}, {"Ei", 60}}};
  static constexpr std::array<std::pair<std::string_view, int>, 10> kDecimal = {{{"n", -9},
                                                                                 {"u", -6},
                                                                                 {"m", -3},
                                                                                 {"", 0},
                                                                                 {"k", 3},
                                                                                 {"M", 6},
                                                                                 {"G", 9},
                                                                                 {"T", 12},
                                                                                 {"P", 15},
                                                                                 {"E", 18}}};
  bool known = false;
  for (auto [name, shift] : kBinary)
    if (suffix == name) binary_shift = shift, known = true;
  // The empty suffix is in this table, so a plain number counts as known with its exponent left at
  // 9.
  for (auto [name, exponent] : kDecimal)
    if (suffix == name) decimal_exponent += exponent, known = true;
  // Tried only after the tables, so "1E" means 10^18 and "1Ei" is binary, while "1E3" is an
  // exponent.
  if (!known && suffix.size() >= 2 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string_view digits = suffix.substr(1);
    bool minus = false;
    if (digits.front() == '+' || digits.front() == '-') {
      minus = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // At most three digits, which also keeps std::stoi within range.
    if (digits.empty() || digits.size() > 3 ||
        !std::ranges::all_of(digits, [](char ch) { return ch >= '0' && ch <= '9'; }))
      return std::nullopt;
    int exponent = std::stoi(std::string(digits));
    decimal_exponent += minus ? -exponent : exponent;
    known = true;
  }
  if (!known) return std::nullopt;

  QuantityNanos value = mantissa;
  // For "1.5Ki" the mantissa is 15 with one fraction digit: 15 * 1024 = 15360, then net is 8,
  // which gives 1536 * 10^9 nano-units.
  for (int k = 0; k < binary_shift; ++k) {
    value *= 2;
    if (value > kMax) return std::nullopt;
  }
  int net = decimal_exponent - fraction_digits;
  for (; net > 0; --net) {
    value *= 10;
    if (value > kMax) return std::nullopt;
  }
  if (net < 0) {
    // Finer than a nano-unit: rounded up, as the API server does.
    QuantityNanos divisor = 1;
    for (; net < 0 && divisor <= kMax; ++net) divisor *= 10;
    // "1e-12" has net -3, so (1 + 999) / 1000 gives 1. The sign is applied afterwards, so negative
    // values round away from zero.
    value = value == 0 ? 0 : (value + divisor - 1) / divisor;
  }
  if (value > kMax) return std::nullopt;
  return negative ? -value : value;
}

bool same_quantity(std::string_view a, std::string_view b) {
  auto x = parse_quantity(a);
  auto y = parse_quantity(b);
  return x && y && *x == *y;
}

}  // namespace kube
