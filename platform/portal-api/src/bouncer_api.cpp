// The API's view of bouncers and the objects made for new ones.
#include "bouncer_api.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cctype>

#include <k8s/bouncer_endpoints.hpp>
#include <k8s/bouncer_resource.hpp>
#include <strict_json/strict_json.hpp>

#include "settings.hpp"

// parse_as finds the accepted keys and the members they fill through this specialization. It has
// to be declared before parse_create_request, whose call would otherwise instantiate the primary
// template.
template <>
struct strict_json::Shape<portal::CreateRequest> {
  static constexpr std::string_view name = "the bouncer to create";
  using R = portal::CreateRequest;
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("hostname_cloak", &R::hostname_cloak)};
};

namespace portal {

namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes an explicit null, so the key is present in the answer either way.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// How a client reaches a Ready bouncer: its endpoints and how to log in.
Json connect_json(const SojuBouncer& bouncer) {
  const std::string& host = bouncer.spec.hostname;
  Json endpoints = Json::array();
  // A copy, because the default listener below is added for display only and the bouncer itself is
  // const.
  std::vector<Listener> listeners = bouncer.spec.listeners;
  // Without listeners the operator makes soju listen for plain IRC on 6667.
  if (listeners.empty()) listeners.push_back(Listener{":6667", false, false});
  for (const auto& l : listeners) {
    auto endpoint = k8s::listener_endpoint(l);
    if (!endpoint) continue;  // the operator refuses such a bouncer: it is never Ready
    std::string scheme = endpoint->websocket ? (endpoint->tls ? "wss" : "ws")
                                             : (endpoint->tls ? "ircs" : "irc");
    endpoints.push_back(Json{{"port", endpoint->port},
                             {"tls", endpoint->tls},
                             {"websocket", endpoint->websocket},
                             {"url", fmt::format("{}://{}:{}", scheme, host, endpoint->port)}});
  }
  Json login;
  if (bouncer.spec.auth) {
    login = Json{{"method", "oauth2"},
                 {"issuer", bouncer.spec.auth->oauth2_url},
                 {"username", "the user name your identity provider knows you by"},
                 {"password", "an access token of yours from that provider"},
                 {"sasl", Json::array({"PLAIN", "OAUTHBEARER"})}};
  } else {
    // Only the Secret's name is given out, never the password: a bouncer called "alice" yields
    // "alice-login".
    login = Json{{"method", "password"},
                 {"username", k8s::kInitialSojuUser},
                 {"password_secret", bouncer.metadata.name.value_or("") + "-login"}};
  }
  return Json{{"host", host}, {"endpoints", std::move(endpoints)}, {"login", std::move(login)}};
}

}  // namespace

// Stored labels and later selectors both come from here. A change of digest, letter case or length
// would leave existing bouncers unfound by list_owned.
std::string owner_label_value(std::string_view sub) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(sub.data(), sub.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    std::abort();  // SHA-256 of a buffer in memory cannot fail but for a broken library
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  // SHA-256 gives 32 bytes, so 64 digits; the last one is dropped to fit the 63 characters a label
  // value may hold.
  out.resize(63);
  return out;
}

std::string owner_selector(std::string_view sub) {
  return fmt::format("{}={}", kOwnerLabel, owner_label_value(sub));
}

std::vector<Listener> default_listeners() {
  return {Listener{"0.0.0.0:6697", true, false}, Listener{"0.0.0.0:8443", true, true}};
}

// The request is one flat object, so a depth of 8 is ample and deeper nesting is refused. The
// parser's message is handed on as the error.
std::expected<CreateRequest, std::string> parse_create_request(std::string_view body) {
  strict_json::Limits limits;
  limits.max_depth = 8;
  auto request = strict_json::parse_as<CreateRequest>(body, limits);
  if (!request) return std::unexpected(request.error().message());
  return std::move(*request);
}

std::expected<SojuBouncer, std::string> new_bouncer(const CreateRequest& request,
                                                    std::string_view sub,
                                                    const NewBouncerSettings& settings) {
  // The later checks look at the sanitized name, not at what was typed: "My Net!" becomes "my-net"
  // and passes, while "1net" is refused for its first character. A long request may still pass if
  // its runs of other characters collapse to 63 or fewer.
  auto name = sanitize_bouncer_name(request.name);
  if (!name) return std::unexpected(std::string("the name needs at least one letter or digit"));
  // The bouncer's Service takes its name, and a Service name (DNS-1035) starts with a letter:
  // the API server would refuse it and the bouncer would never work.
  if (!std::isalpha(static_cast<unsigned char>(name->front())))
    return std::unexpected(std::string("the name must start with a letter"));
  if (name->size() > kMaxBouncerNameLength)
    return std::unexpected(fmt::format(
        "the name is too long: at most {} letters, digits and hyphens", kMaxBouncerNameLength));
  // An empty cloak means none.
  const bool cloaked = request.hostname_cloak && !request.hostname_cloak->empty();
  if (cloaked && !is_dns_name(*request.hostname_cloak))
    return std::unexpected(std::string(
        "the hostname cloak must be a host name: letters, digits, '-' and dots, up to 253 "
        "characters"));

  SojuBouncer bouncer;
  bouncer.metadata.name = *name;
  bouncer.metadata.namespace_ = settings.namespace_name;
  // Both forms of ownership are written together: the label lets list_owned find the object, and
  // spec.owner lets it pass the owner check. With either one missing, the user would not see the
  // bouncer in their list.
  bouncer.metadata.labels = std::map<std::string, std::string>{
      {std::string(kOwnerLabel), owner_label_value(sub)},
      {std::string(kManagedByLabel), std::string(kManagedByValue)}};
  bouncer.spec.hostname = *name + "." + settings.bouncer_domain;
  bouncer.spec.owner = std::string(sub);
  if (cloaked) bouncer.spec.hostname_cloak = *request.hostname_cloak;
  bouncer.spec.listeners = default_listeners();
  // Without an issuer the Secret reference is ignored and auth stays unset, which makes
  // connect_json describe the password login.
  if (settings.oauth2_url) bouncer.spec.auth = AuthSpec{*settings.oauth2_url, settings.oauth2_secret_ref};
  return bouncer;
}

Json to_api_json(const SojuBouncer& bouncer) {
  Json listeners = Json::array();
  for (const auto& l : bouncer.spec.listeners)
    listeners.push_back(Json{{"address", l.address}, {"tls", l.tls}, {"websocket", l.websocket}});
  Json condition = nullptr;
  if (const auto* c = current_condition(bouncer)) {
    condition = Json{{"type", c->type},
                     {"status", c->status},
                     {"reason", optional_text(c->reason)},
                     {"message", optional_text(c->message)}};
  }
  const auto* current = current_condition(bouncer);
  // Only the first condition counts, and its status is the text "True", not a boolean. A bouncer
  // without conditions is not ready, so its "connect" is null.
  const bool ready = current && current->type == "Ready" && current->status == "True";
  return Json{{"name", bouncer.metadata.name.value_or("")},
              {"hostname", bouncer.spec.hostname},
              {"hostname_cloak", optional_text(bouncer.spec.hostname_cloak)},
              {"listeners", std::move(listeners)},
              {"condition", std::move(condition)},
              {"connect", ready ? connect_json(bouncer) : Json(nullptr)}};
}

// A missing plan claim, or one that differs even in letter case, gets the basic limit: with the
// defaults "pro" allows 5 bouncers and "Pro" allows 1.
std::int64_t bouncer_limit(const web::UserClaims& user, const PlanLimits& limits) {
  return user.plan && *user.plan == limits.pro_plan ? limits.max_bouncers_pro : limits.max_bouncers;
}

}  // namespace portal
