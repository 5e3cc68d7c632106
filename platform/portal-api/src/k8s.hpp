// The portal's own model of SojuBouncer objects: what it writes (spec only, with the owner)
// and what it reads back (spec and a reduced status), the object-name rule and the paths
// under which the Kubernetes API serves the resource.
#pragma once

#include <expected>
#include <k8s/bouncer_spec_parts.hpp>
#include <k8s/object_meta.hpp>
#include <optional>
#include <strict_json/strict_json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace portal {

// Listeners and the OAuth 2.0 setting are read and written in the operator's shape.
using k8s::AuthSpec;
using k8s::Listener;

struct SojuBouncerSpec {
  std::string hostname;
  std::optional<std::string> owner;  // the portal user the bouncer belongs to
  std::optional<std::string> hostname_cloak;
  std::vector<Listener> listeners;
  std::optional<AuthSpec> auth;
  friend bool operator==(const SojuBouncerSpec&, const SojuBouncerSpec&) = default;
};

struct SojuBouncerCondition {
  std::string type;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> message;
  friend bool operator==(const SojuBouncerCondition&, const SojuBouncerCondition&) = default;
};

struct SojuBouncerStatus {
  std::vector<SojuBouncerCondition> conditions;
  friend bool operator==(const SojuBouncerStatus&, const SojuBouncerStatus&) = default;
};

struct SojuBouncer {
  k8s::ObjectMeta metadata;
  SojuBouncerSpec spec;
  std::optional<SojuBouncerStatus> status;
  friend bool operator==(const SojuBouncer&, const SojuBouncer&) = default;
};

struct DecodeError {
  std::string message;  // names the missing or repeated key, or the expected and found kinds
};

// Compact JSON: "apiVersion", "kind", "metadata", "spec" ("hostname", then "owner" and
// "hostname_cloak" when set, "listeners" when not empty, "auth" when set), then "status"
// only when the object holds one. Objects sent to the API server should carry no status:
// the operator cannot read the portal's status form.
std::string encode_soju_bouncer(const SojuBouncer& bouncer);

std::expected<SojuBouncer, DecodeError> decode_soju_bouncer(std::string_view json);

// The "items" of a list response, in list order.
std::expected<std::vector<SojuBouncer>, DecodeError> decode_soju_bouncer_list(
    std::string_view json);

// The bouncer's current condition: the first of its status's conditions, if any.
const SojuBouncerCondition* current_condition(const SojuBouncer& bouncer);

struct NameError {
  std::string message;
};

// Turns a requested name into an object name the Kubernetes API accepts (a DNS subdomain).
//  1. Character map, per Unicode scalar value: letters and numbers (Unicode Alphabetic, or
//     general category Nd, Nl or No) and "-" pass; every other character becomes "-".
//     Invalid UTF-8 counts as one other character per bad sequence.
//  2. Lower-case (Unicode simple case mapping).
//  3. Every character that is still not a lower-case ASCII letter, an ASCII digit or "-"
//     becomes "-" (accented and non-Latin letters included).
//  4. Runs of "-" collapse to one; "-" is trimmed from both ends.
//  5. The result is cut to 253 characters, and any "-" the cut leaves at the end is trimmed.
// The result matches [a-z0-9]([-a-z0-9]*[a-z0-9])?; a name with no letter or digit left is
// an error.
std::expected<std::string, NameError> sanitize_bouncer_name(std::string_view requested);

// The character map of step 1 alone: same number of characters, nothing lower-cased.
std::string map_bouncer_name_characters(std::string_view requested);

// "/apis/<group>/<version>/[namespaces/<ns>/]<plural>".
std::string collection_path(std::optional<std::string_view> namespace_name);

// The collection path, "/" and the object's name.
std::string object_path(std::optional<std::string_view> namespace_name, std::string_view name);

}  // namespace portal

template <>
struct strict_json::Shape<portal::SojuBouncerSpec> {
  static constexpr std::string_view name = "struct SojuBouncerSpec";
  using R = portal::SojuBouncerSpec;
  static constexpr auto fields =
      std::tuple{field("hostname", &R::hostname), field("owner", &R::owner),
                 field("hostname_cloak", &R::hostname_cloak), defaulted("listeners", &R::listeners),
                 field("auth", &R::auth)};
};

template <>
struct strict_json::Shape<portal::SojuBouncerCondition> {
  static constexpr std::string_view name = "struct SojuBouncerCondition";
  using R = portal::SojuBouncerCondition;
  static constexpr auto fields =
      std::tuple{field("type", &R::type), field("status", &R::status), field("reason", &R::reason),
                 field("message", &R::message)};
};

template <>
struct strict_json::Shape<portal::SojuBouncerStatus> {
  static constexpr std::string_view name = "struct SojuBouncerStatus";
  static constexpr auto fields =
      std::tuple{defaulted("conditions", &portal::SojuBouncerStatus::conditions)};
};

template <>
struct strict_json::Shape<portal::SojuBouncer> {
  static constexpr std::string_view name = "struct SojuBouncer";
  using R = portal::SojuBouncer;
  static constexpr auto fields = std::tuple{field("metadata", &R::metadata),
                                            field("spec", &R::spec), field("status", &R::status)};
};
