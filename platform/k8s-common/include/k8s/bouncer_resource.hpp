// The identity of the SojuBouncer custom resource, the same for every program that reads or
// writes it. deploy/crds/sojubouncers.yaml installs the resource with these values.
#pragma once

#include <string_view>

namespace k8s::bouncer_resource {

inline constexpr std::string_view kGroup = "tarnwick.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kApiVersion = "tarnwick.io/v1alpha1";  // group "/" version
inline constexpr std::string_view kKind = "SojuBouncer";
inline constexpr std::string_view kListKind = "SojuBouncerList";
inline constexpr std::string_view kPlural = "sojubouncers";
inline constexpr bool kNamespaced = true;

static_assert(kApiVersion.substr(0, kGroup.size()) == kGroup &&
              kApiVersion.substr(kGroup.size() + 1) == kVersion);

}  // namespace k8s::bouncer_resource
