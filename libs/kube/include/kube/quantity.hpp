// Kubernetes resource quantities ("512Mi", "0.5", "250m", "1e3"), read exactly: the value in
// units of 10^-9, the finest the API server keeps. Two spellings of one value compare equal
// ("0.5" and "500m", "1Gi" and "1024Mi"), and no two different values ever do.
#pragma once

#include <optional>
#include <string_view>

namespace kube {

// The value in units of 10^-9 ("1Ki" is 1024e9, "250m" is 250e6).
__extension__ typedef __int128 QuantityNanos;

// Accepts an optional sign, digits with an optional fraction, and one suffix of n u m k M G T P
// E Ki Mi Gi Ti Pi Ei or a decimal exponent (e3). A value finer than 10^-9 is rounded up, as the
// API server rounds it. std::nullopt when malformed or larger than 10^21 units in size.
std::optional<QuantityNanos> parse_quantity(std::string_view text);

// True when both texts are quantities of the same value.
bool same_quantity(std::string_view a, std::string_view b);

}  // namespace kube
