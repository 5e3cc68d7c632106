// The operator's apply rules.
#include "apply.hpp"

#include <string>

#include "children.hpp"

namespace bouncer {

// Turns the operator's own annotation names and one owner uid into the rules Controller::apply
// hands to kube::apply_object.
kube::ApplyRules child_rules(std::string_view owner_uid) {
  return kube::ApplyRules{std::string(kDigestAnnotation),
                          {std::string(kExternalDnsAnnotation)},
                          std::string(owner_uid)};
}

}  // namespace bouncer
