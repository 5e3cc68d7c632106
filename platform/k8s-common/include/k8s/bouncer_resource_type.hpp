// The SojuBouncer resource as libs/kube's client addresses it, from the identity in
// bouncer_resource.hpp: the one definition every Kubernetes deliverable uses.
#pragma once

#include <string>

#include "k8s/bouncer_resource.hpp"
#include "kube/resource.hpp"

namespace k8s {

inline kube::ResourceType bouncer_resource_type() {
  namespace r = bouncer_resource;
  return kube::ResourceType{std::string(r::kGroup), std::string(r::kVersion),
                            std::string(r::kPlural), std::string(r::kKind), r::kNamespaced};
}

}  // namespace k8s
