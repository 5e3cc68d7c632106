// Leader election on a coordination.k8s.io/v1 Lease, as Kubernetes controllers do it: one
// candidate holds the Lease and renews it every retry period; another takes it over once
// leaseDurationSeconds have passed since the last renewal; the holder clears holderIdentity when
// it stops, so that a successor need not wait.
//
// The rules live in pure functions of the Lease and the time (try_acquire_or_renew, release);
// LeaderElector runs them against the API server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "kube/client.hpp"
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

struct LeaderElectionConfig {
  std::string namespace_name;  // of the Lease
  std::string lease_name;
  std::string identity;  // unique per candidate: the pod name, with a random suffix
  // How long others wait after the last renewal before taking the Lease over.
  std::chrono::seconds lease_duration{15};
  // The leader gives up when it has not renewed for this long (less than lease_duration, so it
  // stops before anyone else may start). Also the deadline of each request.
  std::chrono::milliseconds renew_deadline{10000};
  // Between two attempts to acquire or renew.
  std::chrono::milliseconds retry_period{2000};
  // The wall clock written into the Lease; tests pass their own.
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
};

// Called on the elector's executor; they must not block.
struct LeaderCallbacks {
  std::function<void()> on_started_leading;
  // Leadership was lost (not renewed in time, or taken over) or given up by stop().
  std::function<void()> on_stopped_leading;
  // Another holder (or this one) was seen on the Lease; empty when it was released.
  std::function<void(const std::string& identity)> on_new_leader;
  // An attempt failed (it is retried); for logging.
  std::function<void(const Error& error)> on_error;
};

// One candidate. run() tries to acquire the Lease every retry period; once it holds it, it
// calls on_started_leading and renews every retry period; when a renewal has not succeeded for
// renew_deadline, or the Lease shows another holder, it calls on_stopped_leading and returns.
// stop() makes run() release a held Lease (clear holderIdentity), call on_stopped_leading and
// return. A process that lost leadership usually exits; calling run() again contends anew.
class LeaderElector {
 public:
  LeaderElector(Client client, LeaderElectionConfig config, LeaderCallbacks callbacks);
  LeaderElector(const LeaderElector&) = delete;
  LeaderElector& operator=(const LeaderElector&) = delete;

  // The elector must outlive the returned awaitable.
  boost::asio::awaitable<void> run();
  // Call on the executor run() uses.
  void stop();
  bool is_leader() const { return leading_; }
  // The holder last seen on the Lease.
  const std::string& observed_leader() const { return observed_leader_; }

 private:
  // One acquire-or-renew attempt; true when this candidate holds the Lease afterwards.
  boost::asio::awaitable<bool> try_acquire_or_renew_once();
  boost::asio::awaitable<void> release_lease();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay);
  void observe(const std::string& holder);

  Client client_;
  LeaderElectionConfig config_;
  LeaderCallbacks callbacks_;
  bool leading_ = false;
  bool stopped_ = false;
  bool lost_to_other_ = false;
  std::string observed_leader_;
  bool observed_any_ = false;
  std::shared_ptr<boost::asio::steady_timer> sleeper_;
};

}  // namespace kube
