// Leader election on a Lease: the rules, and the elector that applies them on the API server.
#include "kube/leader_election.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <utility>

namespace kube {

using Json = nlohmann::json;

// Competes for leadership through a Kubernetes Lease object. The free functions decide without
// doing any I/O: read_lease_spec turns a Lease's JSON into a LeaseSpec, try_acquire_or_renew picks
// create, update or wait from that and the time, and lease_spec_json turns the answer back into
// JSON. LeaderElector applies them through the API client: run() repeats a read, decide and write
// attempt until it leads, then renews until it is stopped, loses the Lease or fails for too long.
// The flags stopped_, leading_ and lost_to_other_ link stop(), the attempts and run().
std::expected<LeaseSpec, std::string> read_lease_spec(const Json& lease) {
  LeaseSpec spec;
  if (!lease.is_object()) return std::unexpected(std::string("a Lease must be a JSON object"));
  auto found = lease.find("spec");
  if (found == lease.end() || found->is_null()) return spec;
  const Json& s = *found;
  if (!s.is_object()) return std::unexpected(std::string("Lease spec is not an object"));

  // An absent or null field reads as an empty string, so only a value of the wrong type is an
  // error.
  auto text = [&](const char* key) -> std::expected<std::string, std::string> {
    auto it = s.find(key);
    if (it == s.end() || it->is_null()) return std::string();
    if (!it->is_string())
      return std::unexpected(std::string("Lease spec.") + key + " is not a string");
    return it->get<std::string>();
  };
  auto integer = [&](const char* key) -> std::expected<int, std::string> {
    auto it = s.find(key);
    if (it == s.end() || it->is_null()) return 0;
    // The range is checked in 64 bits before the cast to int: 2147483648 is refused here instead
    // of wrapping to a negative number.
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > std::numeric_limits<int>::max()) {
      return std::unexpected(std::string("Lease spec.") + key + " is not a count");
    }
    return static_cast<int>(it->get<std::int64_t>());
  };
  auto time =
      [&](const char* key) -> std::expected<std::optional<WallClock::time_point>, std::string> {
    auto value = text(key);
    if (!value) return std::unexpected(value.error());
    // text() gives an empty string for an absent field, so empty has to mean "no time" and must
    // not reach parse_time, which would reject it.
    if (value->empty()) return std::nullopt;
    auto parsed = parse_time(*value);
    if (!parsed) return std::unexpected(std::string("Lease spec.") + key + ": " + parsed.error());
    return *parsed;
  };

  auto holder = text("holderIdentity");
  auto duration = integer("leaseDurationSeconds");
  auto transitions = integer("leaseTransitions");
  auto acquired = time("acquireTime");
  auto renewed = time("renewTime");
  // The results may be dereferenced only after this loop has found no error. If several fields are
  // bad, the first in this list is the one reported.
  for (const auto* error :
       {holder ? nullptr : &holder.error(), duration ? nullptr : &duration.error(),
        transitions ? nullptr : &transitions.error(), acquired ? nullptr : &acquired.error(),
        renewed ? nullptr : &renewed.error()}) {
    if (error != nullptr) return std::unexpected(*error);
  }
  spec.holder_identity = std::move(*holder);
  spec.lease_duration = std::chrono::seconds(*duration);
  spec.lease_transitions = *transitions;
  spec.acquire_time = *acquired;
  spec.renew_time = *renewed;
  return spec;
}

// An empty holder and unset times are left out, so a released Lease is written with no
// holderIdentity at all.
Json lease_spec_json(const LeaseSpec& spec) {
  Json out = Json::object();
  if (!spec.holder_identity.empty()) out["holderIdentity"] = spec.holder_identity;
  out["leaseDurationSeconds"] = spec.lease_duration.count();
  if (spec.acquire_time) out["acquireTime"] = format_micro_time(*spec.acquire_time);
  if (spec.renew_time) out["renewTime"] = format_micro_time(*spec.renew_time);
  out["leaseTransitions"] = spec.lease_transitions;
  return out;
}

// A Lease without a holder or a renew time is free to take. Otherwise the end is inclusive:
// renewed at 12:00:00 for 15 seconds, it is still held at 12:00:14 and expired at 12:00:15.
bool lease_expired(const LeaseSpec& spec, WallClock::time_point now) {
  if (spec.holder_identity.empty()) return true;
  if (!spec.renew_time) return true;
  return now >= *spec.renew_time + spec.lease_duration;
}

LeaseStep try_acquire_or_renew(const std::optional<LeaseSpec>& current, std::string_view identity,
                               std::chrono::seconds lease_duration, WallClock::time_point now) {
  LeaseSpec mine;
  mine.holder_identity = std::string(identity);
  mine.lease_duration = lease_duration;
  mine.renew_time = now;
  if (!current) {
    mine.acquire_time = now;
    return {LeaseStep::Action::create, std::move(mine)};
  }
  // This test comes before the expiry test, so a holder may renew even a Lease that has run out.
  // It also means that candidates must have different identities: two with the same one would both
  // pass as the holder.
  if (current->holder_identity == identity) {
    // A renewal is not a change of leader, so the acquire time and the transition count carry
    // over.
    mine.acquire_time = current->acquire_time.value_or(now);
    mine.lease_transitions = current->lease_transitions;
    return {LeaseStep::Action::update, std::move(mine)};
  }
  if (!lease_expired(*current, now)) return {LeaseStep::Action::wait, *current};
  mine.acquire_time = now;
  // Taking over from another holder, or from a released Lease, counts as a transition: a count of
  // 3 becomes 4.
  mine.lease_transitions = current->lease_transitions + 1;
  return {LeaseStep::Action::update, std::move(mine)};
}

// The holder stays empty, which lease_expired treats as expired at once, so the next candidate
// need not wait out the old duration. The transition count is kept for the next holder to add to.
LeaseSpec release(const LeaseSpec& current, WallClock::time_point now) {
  LeaseSpec released;
  released.lease_duration = std::chrono::seconds(1);
  released.acquire_time = now;
  released.renew_time = now;
  released.lease_transitions = current.lease_transitions;
  return released;
}

}  // namespace kube

// ---- LeaderElector ----

namespace kube {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// The elector's requests may take no longer than a renewal may.
Client with_deadline(Client client, milliseconds deadline) {
  // The deadline can only shorten the client's own timeout: 30 s with a deadline of 10 s gives 10
  // s, while 5 s stays 5 s. If the limited client cannot be created, the one passed in is used as
  // it is.
  ClientOptions options = client.options();
  options.timeout = std::min(options.timeout, deadline);
  auto limited = Client::create(client.config(), options);
  return limited ? std::move(*limited) : std::move(client);
}

}  // namespace

LeaderElector::LeaderElector(Client client, LeaderElectionConfig config, LeaderCallbacks callbacks)
    : client_(with_deadline(std::move(client), config.renew_deadline)),
      config_(std::move(config)),
      callbacks_(std::move(callbacks)) {}

void LeaderElector::observe(const std::string& holder) {
  // observed_any_ tells "nothing seen yet" from "seen with no holder", so a first sighting is
  // reported even when the holder is empty.
  if (observed_any_ && holder == observed_leader_) return;
  observed_any_ = true;
  observed_leader_ = holder;
  if (callbacks_.on_new_leader) callbacks_.on_new_leader(holder);
}

asio::awaitable<bool> LeaderElector::try_acquire_or_renew_once() {
  auto report = [this](const Error& error) {
    if (callbacks_.on_error) callbacks_.on_error(error);
  };
  const ResourceType leases = resources::leases();
  auto current = co_await client_.get(leases, config_.namespace_name, config_.lease_name);
  // A missing Lease is not a failure: spec stays empty below, and the decision becomes create.
  if (!current && current.error().kind != Error::Kind::not_found) {
    report(current.error());
    co_return false;
  }
  std::optional<LeaseSpec> spec;
  if (current) {
    auto read = read_lease_spec(*current);
    if (!read) {
      Error error;
      error.kind = Error::Kind::decode;
      error.message =
          "Lease " + config_.namespace_name + "/" + config_.lease_name + ": " + read.error();
      report(error);
      co_return false;
    }
    spec = std::move(*read);
    observe(spec->holder_identity);
  }

  LeaseStep step =
      try_acquire_or_renew(spec, config_.identity, config_.lease_duration, config_.now());
  // Waiting is not reported as an error. While this candidate leads, it sets lost_to_other_, which
  // makes run() stop at once without using up the renew deadline.
  if (step.action == LeaseStep::Action::wait) {
    lost_to_other_ = leading_;  // somebody took it while this candidate thought it led
    co_return false;
  }
  std::expected<Json, Error> written;
  // Two candidates may both find no Lease and try to create it; the API server accepts one, and
  // the other gets an error here and tries again later.
  if (step.action == LeaseStep::Action::create) {
    Json lease = {
        {"apiVersion", leases.api_version()},
        {"kind", leases.kind},
        {"metadata", {{"name", config_.lease_name}, {"namespace", config_.namespace_name}}},
        {"spec", lease_spec_json(step.spec)}};
    written = co_await client_.create(leases, config_.namespace_name, std::move(lease));
  } else {
    // Replace with the version read: a write by another candidate in between is a conflict.
    Json lease = std::move(*current);
    // Only the spec is swapped. The metadata goes back as it was read, because its resourceVersion
    // is what lets the server detect a conflict.
    lease["spec"] = lease_spec_json(step.spec);
    written = co_await client_.replace(leases, config_.namespace_name, std::move(lease));
  }
  if (!written) {
    report(written.error());
    co_return false;
  }
  observe(config_.identity);
  co_return true;
}

// Returns once leadership has ended, or without calling the leading callbacks if stop() comes
// before it is won. Each on_started_leading is followed by one on_stopped_leading when the loop
// ends normally.
asio::awaitable<void> LeaderElector::run() {
  lost_to_other_ = false;
  while (!stopped_ && !leading_) {
    if (co_await try_acquire_or_renew_once()) {
      leading_ = true;
      break;
    }
    co_await sleep(config_.retry_period);
  }
  if (!leading_) co_return;
  if (callbacks_.on_started_leading) callbacks_.on_started_leading();

  auto renewed_at = SteadyClock::now();
  while (!stopped_) {
    co_await sleep(config_.retry_period);
    if (stopped_) break;
    if (co_await try_acquire_or_renew_once()) {
      renewed_at = SteadyClock::now();
      continue;
    }
    // One failed renewal does not end leadership. With a retry period of 2 s, a renew deadline of
    // 10 s and requests that fail at once, the failures at 2, 4, 6 and 8 s are ridden out and the
    // one at 10 s ends the loop.
    if (lost_to_other_ || SteadyClock::now() - renewed_at >= config_.renew_deadline) break;
  }
  // The Lease is given up only on a requested stop. After a missed deadline it is left as it
  // stands, to run out by itself.
  if (stopped_ && !lost_to_other_) co_await release_lease();
  leading_ = false;
  if (callbacks_.on_stopped_leading) callbacks_.on_stopped_leading();
}

asio::awaitable<void> LeaderElector::release_lease() {
  const ResourceType leases = resources::leases();
  // The Lease is read again to learn its present holder and to get the version that replace() has
  // to send.
  auto current = co_await client_.get(leases, config_.namespace_name, config_.lease_name);
  if (!current) {
    if (callbacks_.on_error) callbacks_.on_error(current.error());
    co_return;
  }
  auto spec = read_lease_spec(*current);
  if (!spec || spec->holder_identity != config_.identity) co_return;  // not ours any more
  Json lease = std::move(*current);
  lease["spec"] = lease_spec_json(release(*spec, config_.now()));
  auto written = co_await client_.replace(leases, config_.namespace_name, std::move(lease));
  if (!written && callbacks_.on_error) callbacks_.on_error(written.error());
}

void LeaderElector::stop() {
  // The flag is set before the cancel so that the woken loop sees it. A request already under way
  // is not cancelled; run() notices the flag when it returns.
  stopped_ = true;
  if (sleeper_) sleeper_->cancel();
}

asio::awaitable<void> LeaderElector::sleep(milliseconds delay) {
  // Covers a stop() that came while no timer existed and so had nothing to cancel.
  if (stopped_) co_return;
  sleeper_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
  // The local copy keeps the timer alive during the wait, and the comparison afterwards clears
  // sleeper_ only if it still holds this timer.
  auto timer = sleeper_;
  boost::system::error_code ignored;  // cancelled by stop()
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (sleeper_ == timer) sleeper_.reset();
}

}  // namespace kube
