// The Ready condition and its transitions.
#include "status.hpp"

namespace bouncer {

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
  out["observed_generation"] =
      status.observed_generation ? nlohmann::json(*status.observed_generation) : nlohmann::json();
  return {{"status", std::move(out)}};
}

}  // namespace bouncer
