// Leader election on a Lease: the rules, and the elector that applies them on the API server.
#include "kube/leader_election.hpp"

#include <limits>
#include <utility>

namespace kube {

using Json = nlohmann::json;

std::expected<LeaseSpec, std::string> read_lease_spec(const Json& lease) {
  LeaseSpec spec;
  if (!lease.is_object()) return std::unexpected(std::string("a Lease must be a JSON object"));
  auto found = lease.find("spec");
  if (found == lease.end() || found->is_null()) return spec;
  const Json& s = *found;
  if (!s.is_object()) return std::unexpected(std::string("Lease spec is not an object"));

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

Json lease_spec_json(const LeaseSpec& spec) {
  Json out = Json::object();
  if (!spec.holder_identity.empty()) out["holderIdentity"] = spec.holder_identity;
  out["leaseDurationSeconds"] = spec.lease_duration.count();
  if (spec.acquire_time) out["acquireTime"] = format_micro_time(*spec.acquire_time);
  if (spec.renew_time) out["renewTime"] = format_micro_time(*spec.renew_time);
  out["leaseTransitions"] = spec.lease_transitions;
  return out;
}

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
  if (current->holder_identity == identity) {
    mine.acquire_time = current->acquire_time.value_or(now);
    mine.lease_transitions = current->lease_transitions;
    return {LeaseStep::Action::update, std::move(mine)};
  }
  if (!lease_expired(*current, now)) return {LeaseStep::Action::wait, *current};
  mine.acquire_time = now;
  mine.lease_transitions = current->lease_transitions + 1;
  return {LeaseStep::Action::update, std::move(mine)};
}

LeaseSpec release(const LeaseSpec& current, WallClock::time_point now) {
  LeaseSpec released;
  released.lease_duration = std::chrono::seconds(1);
  released.acquire_time = now;
  released.renew_time = now;
  released.lease_transitions = current.lease_transitions;
  return released;
}

}  // namespace kube
