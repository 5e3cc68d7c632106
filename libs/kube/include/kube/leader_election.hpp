// Leader election on a coordination.k8s.io/v1 Lease, as Kubernetes controllers do it: one
// candidate holds the Lease and renews it every retry period; another takes it over once
// leaseDurationSeconds have passed since the last renewal; the holder clears holderIdentity when
// it stops, so that a successor need not wait.
//
// The rules live in pure functions of the Lease and the time (try_acquire_or_renew, release);
// LeaderElector runs them against the API server.
#pragma once

#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kube/micro_time.hpp"

namespace kube {

// The spec of a Lease; times are MicroTime on the wire.
struct LeaseSpec {
  std::string holder_identity;  // empty: nobody holds it
  std::chrono::seconds lease_duration{0};
  std::optional<WallClock::time_point> acquire_time;
  std::optional<WallClock::time_point> renew_time;
  int lease_transitions = 0;
};

// Reads `spec` of a Lease object; absent fields take their zero values. The error names the
// bad field.
std::expected<LeaseSpec, std::string> read_lease_spec(const nlohmann::json& lease);
// The JSON of `spec` as the API server writes it (absent times left out).
nlohmann::json lease_spec_json(const LeaseSpec& spec);

// True when nobody holds the lease or its holder has not renewed it within its duration. A
// holder without a renewTime is taken as expired.
bool lease_expired(const LeaseSpec& spec, WallClock::time_point now);

// What a candidate does with the Lease it read.
struct LeaseStep {
  enum class Action {
    create,  // there is no Lease: create it with `spec`
    update,  // write `spec` (renewal or takeover), with the resourceVersion that was read
    wait,    // another candidate holds it: try again after the retry period
  };
  Action action = Action::wait;
  LeaseSpec spec;
};

// One attempt of candidate `identity` at `now` on the Lease `current` (nullopt: not found). The
// holder renews (keeping acquireTime and the transition count); a newcomer takes over an expired
// or released Lease, with acquireTime = now and one more transition.
LeaseStep try_acquire_or_renew(const std::optional<LeaseSpec>& current, std::string_view identity,
                               std::chrono::seconds lease_duration, WallClock::time_point now);

// The Lease as its holder leaves it on stop: no holder, and the duration and times set so that
// every candidate sees it free at once.
LeaseSpec release(const LeaseSpec& current, WallClock::time_point now);

}  // namespace kube
