// The bouncer's status as the operator writes it: one Ready condition with all five keys,
// its transition time kept while the condition's status stays the same, and the generation it
// describes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace bouncer {

inline constexpr std::string_view kReadyCondition = "Ready";

// Reasons of the Ready condition.
namespace reason {
inline constexpr std::string_view kAvailable = "Available";      // True
inline constexpr std::string_view kProgressing = "Progressing";  // waiting for soju
inline constexpr std::string_view kInvalidSpec = "InvalidSpec";  // cannot be built
inline constexpr std::string_view kDatabaseUnavailable = "DatabaseUnavailable";
inline constexpr std::string_view kAuthSecretNotFound = "AuthSecretNotFound";
inline constexpr std::string_view kChildConflict = "ChildConflict";  // a name taken by another
inline constexpr std::string_view kApplyFailed = "ApplyFailed";      // the API server refused
}  // namespace reason

struct ReadyState {
  bool ready = false;
  std::string reason;
  std::string message;
  friend bool operator==(const ReadyState&, const ReadyState&) = default;
};

// What the bouncer's Deployment reports, as the apply step last found it.
struct DeploymentReport {
  std::int64_t generation = 0;           // metadata.generation
  std::int64_t available_replicas = 0;   // status.availableReplicas
  std::int64_t observed_generation = 0;  // status.observedGeneration
};

// The Ready condition of a bouncer whose children are all in line: Available once the
// Deployment has an available replica for its current generation, else Progressing (naming
// `deployment`, "NS/NAME"); each of `notes` (spec fields soju runs without) is added to the
// message.
ReadyState readiness(const DeploymentReport& report, std::string_view deployment,
                     const std::vector<std::string>& notes);

// The status to write for `state` at `generation`, given the `current` one: the Ready
// condition's last_transition_time is `now` (RFC 3339, UTC) when its status changes or it is
// new, and kept otherwise. Conditions of other types are dropped (the operator is the
// status's only writer).
SojuBouncerStatus next_status(const std::optional<SojuBouncerStatus>& current,
                              const ReadyState& state, std::int64_t generation,
                              std::string_view now);

// The JSON merge patch that sets `status` on the /status subresource.
nlohmann::json status_patch(const SojuBouncerStatus& status);

}  // namespace bouncer
