// Writing object metadata in Kubernetes' own key names and order.
#include "k8s/object_meta.hpp"

namespace k8s {
namespace {

// Builds the JSON form of ObjectMeta in a type that keeps insertion order, so the order of
// statements in to_json is the order of keys in the output. An unset optional adds no key at all,
// not a null.
template <class T>
void put(nlohmann::ordered_json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}

}  // namespace

nlohmann::ordered_json to_json(const ObjectMeta& meta) {
  // Starts as an object so that metadata with nothing set gives {} and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  put(out, "name", meta.name);
  put(out, "namespace", meta.namespace_);
  put(out, "uid", meta.uid);
  put(out, "resourceVersion", meta.resource_version);
  put(out, "generation", meta.generation);
  put(out, "creationTimestamp", meta.creation_timestamp);
  put(out, "deletionTimestamp", meta.deletion_timestamp);
  put(out, "labels", meta.labels);
  put(out, "annotations", meta.annotations);
  if (meta.owner_references) {
    // The reference points into out, and adding another key to out may move its elements, so the
    // array is filled before the next put.
    auto& refs = out["ownerReferences"] = nlohmann::ordered_json::array();
    for (const auto& ref : *meta.owner_references) {
      nlohmann::ordered_json r = {{"apiVersion", ref.api_version},
                                  {"kind", ref.kind},
                                  {"name", ref.name},
                                  {"uid", ref.uid}};
      put(r, "controller", ref.controller);
      put(r, "blockOwnerDeletion", ref.block_owner_deletion);
      refs.push_back(std::move(r));
    }
  }
  put(out, "finalizers", meta.finalizers);
  return out;
}

}  // namespace k8s
