// Settings from environment variables.
#include "settings.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <k8s/bouncer_endpoints.hpp>

#include "kube/resource.hpp"

namespace portal {

namespace {

// Turns environment variables into one PortalSettings and stops at the first bad value with an
// error for it. Variables are read through the given lookup function, so tests can pass a map.
// Values not set keep the defaults of the struct's members. The order matters for the OAuth2 pair:
// the secret reference is accepted only once the URL has been read.
std::string lower_ascii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

}  // namespace

// Takes one label at a time between dots. Capitals are accepted, so callers that need lower case
// must convert or compare for themselves.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = name.find('.', start);
    // Without a further dot the label is the rest of the name: in "a.bc" the second label starts
    // at 2 and is "bc".
    std::string_view label =
        name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty label covers "a..b", ".a" and "a.", and testing for it first keeps front() and
    // back() defined.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    bool ok = std::all_of(label.begin(), label.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (!ok) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::expected<PortalSettings, SettingsError> portal_settings_from(
    const Environment& env, const std::string& default_template_dir) {
  PortalSettings s;
  auto web_settings = web::web_settings_from(env, kSettingsPrefix);
  if (!web_settings) return std::unexpected(web_settings.error());
  s.web = *web_settings;
  s.links = web::platform_links_from(env, kSettingsPrefix);
  auto oidc = web::oidc_config_from(env, kSettingsPrefix);
  if (!oidc) return std::unexpected(oidc.error());
  s.oidc = *oidc;

  // An empty variable counts as unset here, so an empty PORTAL_KUBECONFIG still lets KUBECONFIG
  // apply. With neither, the kind stays in_cluster.
  if (auto path = env("PORTAL_KUBECONFIG"); path && !path->empty()) {
    s.kubeconfig = {KubeconfigSource::Kind::portal_kubeconfig, *path};
  } else if (auto list = env("KUBECONFIG"); list && !list->empty()) {
    s.kubeconfig = {KubeconfigSource::Kind::kubeconfig_list, *list};
  }

  s.namespace_name = web::text_setting(env, "PORTAL_NAMESPACE", s.namespace_name);
  if (!kube::is_valid_namespace(s.namespace_name))
    return std::unexpected(SettingsError{fmt::format(
        "PORTAL_NAMESPACE must be a namespace name (lower-case letters, digits and '-'), not "
        "'{}'",
        s.namespace_name)});

  auto domain = web::required_setting(env, "PORTAL_BOUNCER_DOMAIN");
  if (!domain) return std::unexpected(domain.error());
  // Lowered before the checks, so "Bnc.Example.Test" is accepted and stored as "bnc.example.test".
  // The length limit leaves room for a name of 63 characters and its dot: 63 + 1 + 189 = 253.
  s.bouncer_domain = lower_ascii(*domain);
  // A bouncer's own name is one more label of at most 63 characters in front of the domain.
  if (!is_dns_name(s.bouncer_domain) || s.bouncer_domain.size() > 253 - 64)
    return std::unexpected(SettingsError{
        fmt::format("PORTAL_BOUNCER_DOMAIN must be a DNS name of at most 189 characters, not '{}'",
                    s.bouncer_domain)});

  if (auto url = env("PORTAL_OAUTH2_URL"); url && !url->empty()) {
    // soju stops at start on a URL it cannot discover the server from: refused here, before
    // any bouncer is made with it.
    if (auto problem = k8s::oauth2_issuer_problem(*url))
      return std::unexpected(SettingsError{"PORTAL_OAUTH2_URL " + *problem});
    s.oauth2_url = *url;
  }
  if (auto ref = env("PORTAL_OAUTH2_SECRET_REF"); ref && !ref->empty()) {
    if (!s.oauth2_url)
      return std::unexpected(SettingsError{"PORTAL_OAUTH2_SECRET_REF needs PORTAL_OAUTH2_URL"});
    // The second test is needed because is_dns_name accepts capitals: "Bouncer-Oauth" passes the
    // first and fails the comparison with its lowered form.
    if (!is_dns_name(*ref) || lower_ascii(*ref) != *ref)
      return std::unexpected(SettingsError{fmt::format(
          "PORTAL_OAUTH2_SECRET_REF must be a Secret's name (lower-case letters, digits, '-' "
          "and '.'), not '{}'",
          *ref)});
    s.oauth2_secret_ref = *ref;
  }

  // Zero is allowed and means that users of that plan cannot create bouncers.
  auto max = web::number_setting<std::int64_t>(env, "PORTAL_MAX_BOUNCERS", 1, 0, 100000);
  if (!max) return std::unexpected(max.error());
  s.max_bouncers = *max;
  auto max_pro = web::number_setting<std::int64_t>(env, "PORTAL_MAX_BOUNCERS_PRO", 5, 0, 100000);
  if (!max_pro) return std::unexpected(max_pro.error());
  s.max_bouncers_pro = *max_pro;
  s.pro_plan = web::text_setting(env, "PORTAL_PRO_PLAN", s.pro_plan);

  // At least one worker is needed, since the bouncer routes run there.
  auto workers = web::number_setting<unsigned>(env, "PORTAL_WORKERS", s.workers, 1, 1024);
  if (!workers) return std::unexpected(workers.error());
  s.workers = *workers;
  // This also sets how long a create waits for the same user's earlier one, which is four times
  // this value: 10 seconds give 40.
  auto timeout = web::number_setting<unsigned>(env, "PORTAL_KUBE_TIMEOUT_SECONDS",
                                               s.kube_timeout_seconds, 1, 300);
  if (!timeout) return std::unexpected(timeout.error());
  s.kube_timeout_seconds = *timeout;
  s.template_dir = web::text_setting(env, "PORTAL_TEMPLATE_DIR", default_template_dir);
  return s;
}

}  // namespace portal
