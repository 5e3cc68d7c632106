// How the operator applies a bouncer's children: libs/kube's apply rules (kube/apply.hpp) with
// the operator's digest annotation, the annotations only it sets, and the bouncer as the owner
// every child must be controlled by.
#pragma once

#include <string_view>

#include "kube/apply.hpp"

namespace bouncer {

// The rules for a child of the bouncer `owner_uid`: only the fields the operator sets are
// compared, the digest annotation notices fields dropped from the build, labels and annotations
// others add are kept (the external-dns one is the operator's and goes with the route), and an
// object of a child's name that the bouncer does not control is foreign.
kube::ApplyRules child_rules(std::string_view owner_uid);

}  // namespace bouncer
