// Standard Kubernetes object metadata, as far as the platform reads or writes it. Other keys
// of "metadata" (managedFields and the like) are skipped when reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <strict_json/strict_json.hpp>

namespace k8s {

// Carries Kubernetes metadata between JSON and C++ values. Each struct has a strict_json::Shape
// specialization further down that pairs JSON keys with members for reading, while to_json handles
// the way back for ObjectMeta, including its owner references. Optional members keep "absent"
// apart from "present but empty", and to_json relies on that to decide which keys to write.
struct OwnerReference {
  std::string api_version;  // "apiVersion"
  std::string kind;
  std::string name;
  std::string uid;
  std::optional<bool> controller;
  std::optional<bool> block_owner_deletion;  // "blockOwnerDeletion"

  friend bool operator==(const OwnerReference&, const OwnerReference&) = default;
};

struct ObjectMeta {
  std::optional<std::string> name;
  // The trailing underscore is needed because namespace is a C++ keyword; the Shape and to_json
  // both use the plain key.
  std::optional<std::string> namespace_;  // "namespace"
  std::optional<std::string> uid;
  // Kept as the server's own text; sent back in an update, it makes the server reject the write if
  // the object has changed since.
  std::optional<std::string> resource_version;  // "resourceVersion"
  std::optional<std::int64_t> generation;
  // An unset map writes no key, while a set but empty one writes {}.
  std::optional<std::map<std::string, std::string>> labels;
  std::optional<std::map<std::string, std::string>> annotations;
  std::optional<std::vector<OwnerReference>> owner_references;  // "ownerReferences"
  std::optional<std::string> creation_timestamp;                // "creationTimestamp"
  std::optional<std::string> deletion_timestamp;                // "deletionTimestamp"
  std::optional<std::vector<std::string>> finalizers;

  // Compares every member, so unset labels differ from an empty map, and two reads of one object
  // differ once its resource_version moves.
  friend bool operator==(const ObjectMeta&, const ObjectMeta&) = default;
};

// The metadata of a list response.
struct ListMeta {
  std::optional<std::string> resource_version;  // "resourceVersion"
  // Passed back to the server to fetch the next page of a list; continue is a C++ keyword, hence
  // the longer name.
  std::optional<std::string> continue_token;    // "continue"

  friend bool operator==(const ListMeta&, const ListMeta&) = default;
};

// The metadata as a JSON object in Kubernetes' key names; unset members are left out.
nlohmann::ordered_json to_json(const ObjectMeta& meta);

}  // namespace k8s

template <>
struct strict_json::Shape<k8s::OwnerReference> {
  static constexpr std::string_view name = "struct OwnerReference";
  using R = k8s::OwnerReference;
  static constexpr auto fields = std::tuple{
      field("apiVersion", &R::api_version), field("kind", &R::kind), field("name", &R::name),
      field("uid", &R::uid), field("controller", &R::controller),
      field("blockOwnerDeletion", &R::block_owner_deletion)};
};

template <>
struct strict_json::Shape<k8s::ObjectMeta> {
  static constexpr std::string_view name = "struct ObjectMeta";
  using R = k8s::ObjectMeta;
  // A member added to ObjectMeta needs an entry here to be read and a line in to_json to be
  // written; the two key spellings must agree.
  static constexpr auto fields = std::tuple{
      field("name", &R::name),
      field("namespace", &R::namespace_),
      field("uid", &R::uid),
      field("resourceVersion", &R::resource_version),
      field("generation", &R::generation),
      field("labels", &R::labels),
      field("annotations", &R::annotations),
      field("ownerReferences", &R::owner_references),
      field("creationTimestamp", &R::creation_timestamp),
      field("deletionTimestamp", &R::deletion_timestamp),
      field("finalizers", &R::finalizers)};
};

template <>
struct strict_json::Shape<k8s::ListMeta> {
  static constexpr std::string_view name = "struct ListMeta";
  using R = k8s::ListMeta;
  static constexpr auto fields = std::tuple{field("resourceVersion", &R::resource_version),
                                            field("continue", &R::continue_token)};
};
