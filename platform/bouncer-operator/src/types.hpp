// The SojuBouncer custom resource as the operator reads it: envelope, spec, status and the
// strict decoding of single objects, list responses and watch events.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <k8s/bouncer_spec_parts.hpp>
#include <k8s/object_meta.hpp>
#include <strict_json/strict_json.hpp>

namespace bouncer {

using k8s::Listener;
using k8s::AuthSpec;

struct IssuerRef {
  std::string name;
  std::string kind;
  friend bool operator==(const IssuerRef&, const IssuerRef&) = default;
};

struct TlsSpec {
  IssuerRef issuer_ref;
  std::vector<std::string> dns_names;  // required, may be empty
  friend bool operator==(const TlsSpec&, const TlsSpec&) = default;
};

struct RouteSpec {
  std::string host;
  friend bool operator==(const RouteSpec&, const RouteSpec&) = default;
};

// Quantities stay in Kubernetes notation ("512Mi", "250m"); they are not parsed here.
struct ResourceList {
  std::optional<std::string> memory;
  std::optional<std::string> cpu;
  friend bool operator==(const ResourceList&, const ResourceList&) = default;
};

struct ResourceRequirements {
  std::optional<ResourceList> requests;
  std::optional<ResourceList> limits;
  friend bool operator==(const ResourceRequirements&, const ResourceRequirements&) = default;
};

struct SojuBouncerSpec {
  std::string hostname;
  std::optional<std::string> hostname_cloak;
  std::optional<std::string> title;
  std::vector<Listener> listeners;
  std::optional<TlsSpec> tls;
  std::optional<RouteSpec> route;
  std::optional<ResourceRequirements> resources;
  std::optional<AuthSpec> auth;
  friend bool operator==(const SojuBouncerSpec&, const SojuBouncerSpec&) = default;
};

struct Condition {
  std::string type;
  std::string status;
  std::string reason;
  std::string message;
  std::string last_transition_time;
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct SojuBouncerStatus {
  std::vector<Condition> conditions;
  std::optional<std::int64_t> observed_generation;
  friend bool operator==(const SojuBouncerStatus&, const SojuBouncerStatus&) = default;
};

struct SojuBouncer {
  k8s::ObjectMeta metadata;
  SojuBouncerSpec spec;
  std::optional<SojuBouncerStatus> status;
  friend bool operator==(const SojuBouncer&, const SojuBouncer&) = default;
};

struct SojuBouncerList {
  k8s::ListMeta metadata;
  std::vector<SojuBouncer> items;
};

// A watch event. Objects of ADDED, MODIFIED and DELETED events are whole bouncers; a
// BOOKMARK carries only metadata (the resource version to resume from); an ERROR carries the
// API server's status message (an expired resource version, for example).
struct WatchEvent {
  enum class Type { added, modified, deleted, bookmark, error };
  Type type = Type::added;
  std::optional<SojuBouncer> object;      // added, modified, deleted
  std::optional<k8s::ObjectMeta> bookmark;  // bookmark
  std::optional<std::string> error;         // error: the status message
};

// A document that did not decode: `message` names the missing or repeated key, or the
// expected and found kinds of a value, with its path ("spec.listeners[0].tls").
struct DecodeError {
  std::string message;
};

std::expected<SojuBouncer, DecodeError> decode_soju_bouncer(std::string_view json);
std::expected<SojuBouncerList, DecodeError> decode_soju_bouncer_list(std::string_view json);
std::expected<WatchEvent, DecodeError> decode_watch_event(std::string_view json);

}  // namespace bouncer

template <>
struct strict_json::Shape<bouncer::IssuerRef> {
  static constexpr std::string_view name = "struct IssuerRef";
  using R = bouncer::IssuerRef;
  static constexpr auto fields = std::tuple{field("name", &R::name), field("kind", &R::kind)};
};

template <>
struct strict_json::Shape<bouncer::TlsSpec> {
  static constexpr std::string_view name = "struct TlsSpec";
  using R = bouncer::TlsSpec;
  static constexpr auto fields =
      std::tuple{field("issuer_ref", &R::issuer_ref), field("dns_names", &R::dns_names)};
};

template <>
struct strict_json::Shape<bouncer::RouteSpec> {
  static constexpr std::string_view name = "struct RouteSpec";
  static constexpr auto fields = std::tuple{field("host", &bouncer::RouteSpec::host)};
};

template <>
struct strict_json::Shape<bouncer::ResourceList> {
  static constexpr std::string_view name = "struct ResourceList";
  using R = bouncer::ResourceList;
  static constexpr auto fields = std::tuple{field("memory", &R::memory), field("cpu", &R::cpu)};
};

template <>
struct strict_json::Shape<bouncer::ResourceRequirements> {
  static constexpr std::string_view name = "struct ResourceRequirements";
  using R = bouncer::ResourceRequirements;
  static constexpr auto fields =
      std::tuple{field("requests", &R::requests), field("limits", &R::limits)};
};

template <>
struct strict_json::Shape<bouncer::SojuBouncerSpec> {
  static constexpr std::string_view name = "struct SojuBouncerSpec";
  using R = bouncer::SojuBouncerSpec;
  static constexpr auto fields = std::tuple{
      field("hostname", &R::hostname), field("hostname_cloak", &R::hostname_cloak),
      field("title", &R::title),       defaulted("listeners", &R::listeners),
      field("tls", &R::tls),           field("route", &R::route),
      field("resources", &R::resources), field("auth", &R::auth)};
};

template <>
struct strict_json::Shape<bouncer::Condition> {
  static constexpr std::string_view name = "struct Condition";
  using R = bouncer::Condition;
  static constexpr auto fields = std::tuple{
      field("type", &R::type), field("status", &R::status), field("reason", &R::reason),
      field("message", &R::message), field("last_transition_time", &R::last_transition_time)};
};

template <>
struct strict_json::Shape<bouncer::SojuBouncerStatus> {
  static constexpr std::string_view name = "struct SojuBouncerStatus";
  using R = bouncer::SojuBouncerStatus;
  static constexpr auto fields = std::tuple{defaulted("conditions", &R::conditions),
                                            field("observed_generation", &R::observed_generation)};
};

template <>
struct strict_json::Shape<bouncer::SojuBouncer> {
  static constexpr std::string_view name = "struct SojuBouncer";
  using R = bouncer::SojuBouncer;
  static constexpr auto fields = std::tuple{
      field("metadata", &R::metadata), field("spec", &R::spec), field("status", &R::status)};
};

template <>
struct strict_json::Shape<bouncer::SojuBouncerList> {
  static constexpr std::string_view name = "struct SojuBouncerList";
  using R = bouncer::SojuBouncerList;
  static constexpr auto fields =
      std::tuple{defaulted("metadata", &R::metadata), field("items", &R::items)};
};
