// The Ready condition and its transitions.
#include "status.hpp"

namespace bouncer {

// Computes the new status without writing it. The transition time moves only when Ready changes
// between True and False: if it has been True since 10:00 and is still True at 10:05 with another
// message, 10:00 stays. Without an earlier condition of the same status, now is used.
SojuBouncerStatus next_status(const std::optional<SojuBouncerStatus>& current,
                              const ReadyState& state, std::int64_t generation,
                              std::string_view now) {
  Condition ready{std::string(kReadyCondition), state.ready ? "True" : "False", state.reason,
                  state.message, std::string(now)};
  if (current)
    for (const auto& c : current->conditions)
      if (c.type == kReadyCondition && c.status == ready.status)
        ready.last_transition_time = c.last_transition_time;
  return SojuBouncerStatus{{std::move(ready)}, generation};
}

nlohmann::json status_patch(const SojuBouncerStatus& status) {
  nlohmann::json conditions = nlohmann::json::array();
  for (const auto& c : status.conditions)
    conditions.push_back({{"type", c.type},
                          {"status", c.status},
                          {"reason", c.reason},
                          {"message", c.message},
                          {"last_transition_time", c.last_transition_time}});
  nlohmann::json out = {{"conditions", std::move(conditions)}};
  // An unset generation is written as an explicit null, not left out.
  out["observed_generation"] =
      status.observed_generation ? nlohmann::json(*status.observed_generation) : nlohmann::json();
  return {{"status", std::move(out)}};
}

ReadyState readiness(const DeploymentReport& report, std::string_view deployment,
                     const std::vector<std::string>& notes) {
  ReadyState state;
  // Available replicas count only once the Deployment's controller has seen the latest spec. With
  // generation 3, observed 2 and one replica available, that replica may still run the old spec,
  // so the state is progressing.
  if (report.available_replicas >= 1 && report.observed_generation >= report.generation) {
    state = ReadyState{true, std::string(reason::kAvailable),
                       "soju is running with " + std::to_string(report.available_replicas) +
                           " available replica(s)"};
  } else {
    state = ReadyState{false, std::string(reason::kProgressing),
                       "waiting for Deployment " + std::string(deployment) +
                           " to have an available replica"};
  }
  // Notes are added in both states, so a field that was left out stays visible while the bouncer
  // runs.
  for (const auto& note : notes) state.message += "; " + note;
  return state;
}

}  // namespace bouncer
