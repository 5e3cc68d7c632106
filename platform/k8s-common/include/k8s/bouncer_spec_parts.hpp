// Parts of the SojuBouncer spec that the operator and the portal read in one shape: a
// listening endpoint and the OAuth 2.0 setting of the bouncer's users.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include <strict_json/strict_json.hpp>

namespace k8s {

struct Listener {
  std::string address;
  bool tls = false;        // absent means false
  bool websocket = false;  // absent means false
  friend bool operator==(const Listener&, const Listener&) = default;
};

struct AuthSpec {
  std::string oauth2_url;
  std::optional<std::string> secret_ref;  // name of a Secret that goes with the setting
  friend bool operator==(const AuthSpec&, const AuthSpec&) = default;
};

}  // namespace k8s

template <>
struct strict_json::Shape<k8s::Listener> {
  static constexpr std::string_view name = "struct Listener";
  using R = k8s::Listener;
  static constexpr auto fields = std::tuple{field("address", &R::address),
                                            defaulted("tls", &R::tls),
                                            defaulted("websocket", &R::websocket)};
};

template <>
struct strict_json::Shape<k8s::AuthSpec> {
  static constexpr std::string_view name = "struct AuthSpec";
  using R = k8s::AuthSpec;
  static constexpr auto fields =
      std::tuple{field("oauth2_url", &R::oauth2_url), field("secret_ref", &R::secret_ref)};
};
