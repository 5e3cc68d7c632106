// The bouncer as the portal's users see it: the JSON of the API, the create request, the
// object made for a new bouncer, the owner label and the plan limit. Pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "k8s.hpp"
#include "web/session_store.hpp"

namespace portal {

// The label that finds a user's bouncers. A label value holds at most 63 characters of a small
// alphabet, so it carries a digest of the user's `sub`; `spec.owner` stays the authority (two
// users could only share a label value by a SHA-256 collision, and the owner check would
// still keep them apart).
inline constexpr std::string_view kOwnerLabel = "tarnwick.io/owner-sha256";
// Marks the objects this service made.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "portal-api";

// The first 63 hexadecimal digits (lower case) of SHA-256 of `sub`.
std::string owner_label_value(std::string_view sub);

// "tarnwick.io/owner-sha256=<owner_label_value(sub)>".
std::string owner_selector(std::string_view sub);

// A bouncer's object name is one DNS label in front of the bouncer domain, so it is held to
// 63 characters (sanitize_bouncer_name allows 253).
inline constexpr std::size_t kMaxBouncerNameLength = 63;

// The listeners every new bouncer gets: IRC over TLS on port 6697 and WebSocket over TLS on
// port 8443 (for web IRC clients), on every address of the bouncer's pod.
std::vector<Listener> default_listeners();

// What a user sent to create a bouncer: {"name": text, "hostname_cloak": text or null}.
struct CreateRequest {
  std::string name;
  std::optional<std::string> hostname_cloak;
};

// The body as JSON (strict: a repeated key is refused, other keys are skipped). The error
// says what was wrong.
std::expected<CreateRequest, std::string> parse_create_request(std::string_view body);

struct NewBouncerSettings {
  std::string namespace_name;
  std::string bouncer_domain;
  std::optional<std::string> oauth2_url;         // the issuer users log in to soju through
  std::optional<std::string> oauth2_secret_ref;  // soju's client credentials for it
};

// The object for a new bouncer of user `sub`: name sanitize_bouncer_name(request.name), the
// owner label and managed-by label, spec hostname "<name>.<domain>", owner `sub`, the cloak
// (an empty one means none; otherwise it must be a DNS name), the default listeners and the
// OAuth 2.0 issuer (with its Secret) when one is set; never a status. The error says what the
// user must change.
std::expected<SojuBouncer, std::string> new_bouncer(const CreateRequest& request,
                                                    std::string_view sub,
                                                    const NewBouncerSettings& settings);

// {"name", "hostname", "hostname_cloak" (or null), "listeners": [{"address", "tls",
// "websocket"}], "condition": the current condition {"type", "status", "reason", "message"}
// or null, "connect": how to connect (below) once the bouncer is Ready, else null}.
//
// "connect": {"host": the hostname, "endpoints": [{"port", "tls", "websocket", "url"}] (one
// per listener soju serves, e.g. "ircs://HOST:6697", "wss://HOST:8443"), "login"}. "login" with
// auth: {"method": "oauth2", "issuer": the URL, "username": "the user name your identity
// provider knows you by", "password": "an access token of yours from that provider",
// "sasl": ["PLAIN", "OAUTHBEARER"]}; without: {"method": "password", "username": the first
// user, "password_secret": the Secret holding its password}.
nlohmann::ordered_json to_api_json(const SojuBouncer& bouncer);

struct PlanLimits {
  std::int64_t max_bouncers = 1;
  std::int64_t max_bouncers_pro = 5;
  std::string pro_plan = "pro";
};

// How many bouncers the user may have: the pro limit when the `plan` claim equals the pro
// plan's name, else the basic limit.
std::int64_t bouncer_limit(const web::UserClaims& user, const PlanLimits& limits);

}  // namespace portal
