// What the operator builds for one SojuBouncer, as pure functions of the bouncer and the
// operator's settings: the soju configuration file, the Secrets that hold it and the database
// login, the Deployment running soju, the Service in front of it and, with TLS, the
// cert-manager Certificate. Nothing here talks to a server.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace bouncer {

using Json = nlohmann::json;

// Labels and annotations the operator owns on its children.
inline constexpr std::string_view kManagedByLabel = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "bouncer-operator";
inline constexpr std::string_view kNameLabel = "app.kubernetes.io/name";
inline constexpr std::string_view kInstanceLabel = "app.kubernetes.io/instance";
// A digest of the child as last built, so that a field dropped from the build is noticed even
// though the live object still has it.
inline constexpr std::string_view kDigestAnnotation = "bouncer-operator.tarnwick.io/digest";
// On the pod template: a digest of the configuration, so that a changed configuration rolls
// the pods (soju reads its file only at start).
inline constexpr std::string_view kConfigDigestAnnotation =
    "bouncer-operator.tarnwick.io/config-digest";
// The annotation external-dns reads to publish a Service under a host name.
inline constexpr std::string_view kExternalDnsAnnotation =
    "external-dns.alpha.kubernetes.io/hostname";
// The finalizer that keeps a bouncer until its database and login role are dropped.
inline constexpr std::string_view kDatabaseFinalizer = "tarnwick.io/bouncer-database";

// Where the pod finds its files.
inline constexpr std::string_view kConfigDir = "/etc/soju";
inline constexpr std::string_view kConfigFile = "soju.conf";
inline constexpr std::string_view kTlsDir = "/etc/soju/tls";

// The operator's settings that shape every bouncer's children.
struct BuildSettings {
  std::string soju_image = "codeberg.org/emersion/soju:latest";
  // Where the bouncers' pods reach PostgreSQL (may differ from the operator's own address).
  std::string database_host = "127.0.0.1";
  std::uint16_t database_port = 5432;
  std::string database_sslmode = "prefer";
  // The issuer for bouncers with TLS listeners but no "tls" in their spec; none: such a
  // bouncer is refused (a TLS listener needs a certificate).
  std::optional<IssuerRef> default_issuer;
};

// One listener as soju and the Service see it.
struct ListenerPlan {
  std::string uri;        // soju's `listen` argument: "ircs://0.0.0.0:6697"
  std::string scheme;     // "ircs", "irc+insecure", "wss", "ws+insecure"
  std::string port_name;  // the Service and container port name: "ircs-6697"
  std::uint16_t port = 0;
  bool tls = false;
  bool websocket = false;
};

// A spec the operator cannot build (reported as the Ready condition's message).
struct SpecError {
  std::string message;
};

// An address "HOST:PORT", ":PORT" or "[V6]:PORT" gets the scheme of its flags (TLS and
// WebSocket: wss; TLS: ircs; WebSocket: ws+insecure; neither: irc+insecure). An address with
// "://" is a soju URI and names its own scheme, which must agree with the flags; without a
// port it listens on the scheme's usual one (6697, 6667, 443, 80). Two listeners on one port,
// a port out of range or an unknown scheme are errors naming the listener.
std::expected<std::vector<ListenerPlan>, SpecError> plan_listeners(
    const std::vector<Listener>& listeners);

// The name of the PostgreSQL database and login role of the bouncer with this uid:
// "soju_" and 32 hexadecimal digits of the uid's SHA-256, so that a bouncer deleted and made
// again under the same name gets a database of its own, and any uid makes a safe identifier.
std::string database_name(std::string_view uid);

// The database login soju uses.
struct DatabaseLogin {
  std::string host;
  std::uint16_t port = 5432;
  std::string database;
  std::string role;
  std::string password;
  std::string sslmode;
};

// libpq's keyword/value connection string, every value quoted.
std::string connection_string(const DatabaseLogin& login);

// Client credentials of the OAuth 2.0 server, from the Secret named by auth.secret_ref (keys
// "client-id" and "client-secret").
struct OauthCredentials {
  std::string client_id;
  std::string client_secret;
};

// The URL soju's `auth oauth2` gets: `url` with the credentials, percent-encoded, as its
// user information (replacing any the URL had). The URL must be http:// or https://.
std::expected<std::string, SpecError> oauth2_url_with(std::string_view url,
                                                      const std::optional<OauthCredentials>& creds);

// What the configuration needs besides the spec.
struct ConfigInput {
  std::vector<ListenerPlan> listeners;
  DatabaseLogin login;
  bool tls = false;  // the pod has a certificate under kTlsDir
  std::optional<OauthCredentials> oauth;
};

// The soju configuration file: `listen` per listener, `hostname`, `hostname-cloak`, `title`,
// `tls`, `db postgres`, `message-store db` and `auth oauth2`. Every argument is quoted; a
// value with a control character is refused, so no value can start a directive of its own.
std::expected<std::string, SpecError> render_soju_config(const SojuBouncerSpec& spec,
                                                         const ConfigInput& input);

// The names of a bouncer's children.
struct ChildNames {
  std::string deployment;     // NAME
  std::string service;        // NAME
  std::string config_secret;  // NAME-config
  std::string db_secret;      // NAME-db
  std::string certificate;    // NAME
  std::string tls_secret;     // NAME-tls
};
ChildNames child_names(std::string_view bouncer_name);

// The selector labels of the bouncer's pods (also on every child).
Json selector_labels(std::string_view bouncer_name);

// Every child of a bouncer, in the order they are applied (Secrets and the Certificate before
// the Service and the Deployment that use them).
struct Children {
  Json db_secret;
  Json config_secret;
  std::optional<Json> certificate;
  Json service;
  Json deployment;

  std::vector<const Json*> in_order() const;
};

struct BuildInput {
  std::string db_password;
  std::optional<OauthCredentials> oauth;
};

// Builds every child of `bouncer` (metadata name, namespace and uid must be set). Each carries
// the managed-by and selector labels, an owner reference to the bouncer (controller,
// blockOwnerDeletion) and no digest yet (the apply step adds it).
std::expected<Children, SpecError> build_children(const SojuBouncer& bouncer,
                                                  const BuildSettings& settings,
                                                  const BuildInput& input);

// True when the spec needs a certificate: "tls" is given, or a listener speaks TLS and a
// default issuer is set.
bool needs_certificate(const SojuBouncerSpec& spec, const BuildSettings& settings);

// The owner reference every child carries.
Json owner_reference(const SojuBouncer& bouncer);

// SHA-256 of `text`, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace bouncer
