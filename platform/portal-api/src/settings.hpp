// The portal's settings, read from environment variables (the README lists them all).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "web/oidc.hpp"
#include "web/page_chrome.hpp"
#include "web/settings.hpp"

namespace portal {

using web::Environment;
using web::SettingsError;

// The prefix of every variable of the service.
inline constexpr std::string_view kSettingsPrefix = "PORTAL";

// Where the Kubernetes API server is described: PORTAL_KUBECONFIG, else KUBECONFIG (a list of
// files joined by ':'), else the in-cluster service account.
struct KubeconfigSource {
  enum class Kind { portal_kubeconfig, kubeconfig_list, in_cluster };
  Kind kind = Kind::in_cluster;
  std::string paths;  // the variable's value for the first two kinds
};

struct PortalSettings {
  web::WebSettings web;  // PORTAL_LISTEN_ADDRESS, _PORT, _IO_THREADS, sessions
  web::OidcConfig oidc;  // PORTAL_OIDC_*
  KubeconfigSource kubeconfig;
  std::string namespace_name = "bouncers";  // PORTAL_NAMESPACE: where bouncers are made
  std::string bouncer_domain;               // PORTAL_BOUNCER_DOMAIN: hostname <name>.<domain>
  // PORTAL_OAUTH2_URL: the issuer of each new bouncer's auth (users log in to soju with an
  // access token of theirs); PORTAL_OAUTH2_SECRET_REF: the Secret in the bouncers' namespace
  // with soju's client credentials for token introspection.
  std::optional<std::string> oauth2_url;
  std::optional<std::string> oauth2_secret_ref;
  std::int64_t max_bouncers = 1;            // PORTAL_MAX_BOUNCERS: the basic plan
  std::int64_t max_bouncers_pro = 5;        // PORTAL_MAX_BOUNCERS_PRO
  std::string pro_plan = "pro";             // PORTAL_PRO_PLAN: the `plan` claim of the pro plan
  unsigned workers = 8;                     // PORTAL_WORKERS: requests waiting on the cluster
  unsigned kube_timeout_seconds = 10;       // PORTAL_KUBE_TIMEOUT_SECONDS: per API request
  std::string template_dir;                 // PORTAL_TEMPLATE_DIR: the page and its script
  web::PlatformLinks links;  // PORTAL_PASTEBOX_URL, PORTAL_PICS_URL: the header's links
};

// Every setting; an error names the variable that is missing or wrong (never a secret's value).
// `default_template_dir` is used when PORTAL_TEMPLATE_DIR is unset.
std::expected<PortalSettings, SettingsError> portal_settings_from(
    const Environment& env, const std::string& default_template_dir);

// True for a DNS name: dot-separated labels of ASCII letters, digits and '-', each 1 to 63
// characters and not starting or ending with '-', 253 characters at most in all.
bool is_dns_name(std::string_view name);

}  // namespace portal
