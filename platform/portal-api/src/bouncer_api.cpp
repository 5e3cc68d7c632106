// The API's view of bouncers and the objects made for new ones.
#include "bouncer_api.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <k8s/bouncer_resource.hpp>
#include <strict_json/strict_json.hpp>

#include "settings.hpp"

// This specialization must come before the parse_as<CreateRequest> call below, which relies on it
// to know the fields.
template <>
struct strict_json::Shape<portal::CreateRequest> {
  static constexpr std::string_view name = "the bouncer to create";
  using R = portal::CreateRequest;
  // Each entry ties a JSON key to a member. A member added to CreateRequest but not listed here
  // would keep its default, as unknown keys are skipped.
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("hostname_cloak", &R::hostname_cloak)};
};

namespace portal {

namespace {

using Json = nlohmann::ordered_json;

// A missing text becomes an explicit null, so the key is still present in the API's answer.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

std::string owner_label_value(std::string_view sub) {
  // The buffer fits the largest digest OpenSSL has; SHA-256 fills 32 bytes of it and sets `size`
  // to 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(sub.data(), sub.size(), digest, &size, EVP_sha256(), nullptr) != 1)
    std::abort();  // SHA-256 of a buffer in memory cannot fail but for a broken library
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // The high four bits come first: the byte 0xaf gives "af".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  // 32 bytes make 64 digits, one more than a label value may hold, so the last is dropped. Any
  // change to this result would hide existing bouncers from list_owned, which selects by it.
  out.resize(63);
  return out;
}

std::string owner_selector(std::string_view sub) {
  return fmt::format("{}={}", kOwnerLabel, owner_label_value(sub));
}

std::vector<Listener> default_listeners() {
  return {Listener{"0.0.0.0:6697", true, false}, Listener{"0.0.0.0:8443", true, true}};
}

std::expected<CreateRequest, std::string> parse_create_request(std::string_view body) {
  strict_json::Limits limits;
  // The request itself is a single flat object; the bound matters for nested values under keys
  // that are skipped.
  limits.max_depth = 8;
  auto request = strict_json::parse_as<CreateRequest>(body, limits);
  if (!request) return std::unexpected(request.error().message());
  return std::move(*request);
}

std::expected<SojuBouncer, std::string> new_bouncer(const CreateRequest& request,
                                                    std::string_view sub,
                                                    const NewBouncerSettings& settings) {
  // The length is checked on the sanitized name, since that is what becomes the object name and
  // the first label of the hostname. A name that is too long is refused, not shortened.
  auto name = sanitize_bouncer_name(request.name);
  if (!name) return std::unexpected(std::string("the name needs at least one letter or digit"));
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
  // The label only serves to find the object; the full `sub` goes into spec.owner below, which the
  // ownership checks compare.
  bouncer.metadata.labels = std::map<std::string, std::string>{
      {std::string(kOwnerLabel), owner_label_value(sub)},
      {std::string(kManagedByLabel), std::string(kManagedByValue)}};
  // The name "my-irc" with the domain "example.org" gives "my-irc.example.org".
  bouncer.spec.hostname = *name + "." + settings.bouncer_domain;
  bouncer.spec.owner = std::string(sub);
  if (cloaked) bouncer.spec.hostname_cloak = *request.hostname_cloak;
  bouncer.spec.listeners = default_listeners();
  if (settings.oauth2_url) bouncer.spec.auth = AuthSpec{*settings.oauth2_url, std::nullopt};
  return bouncer;
}

Json to_api_json(const SojuBouncer& bouncer) {
  Json listeners = Json::array();
  for (const auto& l : bouncer.spec.listeners)
    listeners.push_back(Json{{"address", l.address}, {"tls", l.tls}, {"websocket", l.websocket}});
  // The condition stays null unless current_condition finds one, so a bouncer without a condition
  // still has the key.
  Json condition = nullptr;
  if (const auto* c = current_condition(bouncer)) {
    condition = Json{{"type", c->type},
                     {"status", c->status},
                     {"reason", optional_text(c->reason)},
                     {"message", optional_text(c->message)}};
  }
  return Json{{"name", bouncer.metadata.name.value_or("")},
              {"hostname", bouncer.spec.hostname},
              {"hostname_cloak", optional_text(bouncer.spec.hostname_cloak)},
              {"listeners", std::move(listeners)},
              {"condition", std::move(condition)}};
}

std::int64_t bouncer_limit(const web::UserClaims& user, const PlanLimits& limits) {
  // The comparison is exact: with the default limits, "pro" allows 5 bouncers, while "Pro" or no
  // plan claim allows 1.
  return user.plan && *user.plan == limits.pro_plan ? limits.max_bouncers_pro : limits.max_bouncers;
}

}  // namespace portal
