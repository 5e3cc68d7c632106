// The Deployment that runs soju for one bouncer, as a pure function.
#pragma once

#include <string>
#include <vector>

#include "children.hpp"

namespace bouncer {

// One replica, strategy Recreate (one soju per database), soju with its configuration Secret
// mounted read-only (and with `tls` the certificate Secret); without auth an init container
// that makes the owner's first soju user unless the database has it; the spec's resources over
// the operator's defaults; a TCP readiness probe on the first listener; a restricted security
// context. The pod template carries `config_digest` and, with `tls`, `tls_digest`, so that a
// new configuration or certificate rolls the pod.
Json build_deployment(const SojuBouncer& bouncer, const ChildNames& names,
                      const BuildSettings& settings, const std::vector<ListenerPlan>& listeners,
                      bool tls, bool initial_user, const std::string& config_digest,
                      const std::string& tls_digest);

}  // namespace bouncer
