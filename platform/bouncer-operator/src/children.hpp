// What the operator builds for one SojuBouncer, as pure functions of the bouncer and the
// operator's settings: the Secrets that hold soju's configuration (soju_config.hpp) and the
// database login, the Deployment running soju (deployment.hpp), the Service in front of it
// and, with TLS, the cert-manager Certificate. Nothing here talks to a server.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <k8s/bouncer_endpoints.hpp>

#include "soju_config.hpp"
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
// On the pod template: a digest of the certificate and key soju serves, so that a renewed
// certificate rolls the pods (soju reads them only at start).
inline constexpr std::string_view kTlsDigestAnnotation = "bouncer-operator.tarnwick.io/tls-digest";
// What cert-manager writes on the Secret it fills for a Certificate.
inline constexpr std::string_view kCertificateNameAnnotation = "cert-manager.io/certificate-name";
// The annotation external-dns reads to publish a Service under a host name.
inline constexpr std::string_view kExternalDnsAnnotation =
    "external-dns.alpha.kubernetes.io/hostname";
// The finalizer that keeps a bouncer until its database and login role are dropped.
inline constexpr std::string_view kDatabaseFinalizer = "tarnwick.io/bouncer-database";

// Where the pod finds its files (soju's own: soju_config.hpp).
inline constexpr std::string_view kLoginDir = "/etc/soju-login";  // the init container's only

// The image that runs soju by default (deploy/images/soju builds it from the source of
// kSojuVersion).
inline constexpr std::string_view kDefaultSojuImage = "registry.example.org/tarnwick/soju:0.10.1";

// The soju user made for the owner of a bouncer without "auth" (its password is in the
// Secret NAME-login).
inline constexpr std::string_view kInitialUser = k8s::kInitialSojuUser;

// The sslmode values soju's PostgreSQL driver accepts (libpq's "allow" and "prefer" stop it).
inline constexpr std::string_view kSojuSslModes[] = {"disable", "require", "verify-ca",
                                                     "verify-full"};

// The operator's settings that shape every bouncer's children.
struct BuildSettings {
  std::string soju_image = std::string(kDefaultSojuImage);
  // Where the bouncers' pods reach PostgreSQL (may differ from the operator's own address).
  std::string database_host = "127.0.0.1";
  std::uint16_t database_port = 5432;
  // One of kSojuSslModes; soju's own default.
  std::string database_sslmode = "require";
  // PEM certificates soju trusts for the database's (its sslrootcert); needed by verify-ca and
  // verify-full.
  std::optional<std::string> database_ca;
  // The issuer for bouncers with TLS listeners but no "tls" in their spec; none: such a
  // bouncer is refused (a TLS listener needs a certificate).
  std::optional<IssuerRef> default_issuer;
  // Publish a bouncer without "route" under its own host name, as if its route named it.
  bool publish_hostname = false;
  // What a bouncer's container gets where its spec's "resources" is silent, field by field
  // (a soju with a few users and networks lives in some tens of MiB).
  ResourceRequirements default_resources{ResourceList{"32Mi", "10m"},
                                         ResourceList{"256Mi", std::nullopt}};
};

// The name of the PostgreSQL database and login role of the bouncer with this uid:
// "soju_" and 32 hexadecimal digits of the uid's SHA-256, so that a bouncer deleted and made
// again under the same name gets a database of its own, and any uid makes a safe identifier.
std::string database_name(std::string_view uid);

// The names of a bouncer's children.
struct ChildNames {
  std::string deployment;     // NAME
  std::string service;        // NAME
  std::string config_secret;  // NAME-config
  std::string db_secret;      // NAME-db
  std::string certificate;    // NAME
  std::string tls_secret;     // NAME-tls
  std::string login_secret;   // NAME-login
};
ChildNames child_names(std::string_view bouncer_name);

// The selector labels of the bouncer's pods (also on every child).
Json selector_labels(std::string_view bouncer_name);

// Every child of a bouncer, in the order they are applied (Secrets and the Certificate before
// the Service and the Deployment that use them).
struct Children {
  Json db_secret;
  Json config_secret;
  std::optional<Json> login_secret;  // without auth: the owner's soju login
  std::optional<Json> certificate;
  Json service;
  Json deployment;
  std::vector<std::string> notes;  // what the bouncer runs without (SojuConfig::notes)

  std::vector<const Json*> in_order() const;
};

struct BuildInput {
  std::string db_password;
  std::optional<OauthCredentials> oauth;
  // Without auth: the password of kInitialUser, made by an init container before soju starts
  // (kept when it exists already, so a password the owner changed stays).
  std::string login_password;
  // SHA-256 of the certificate Secret's data; empty while cert-manager has not filled it.
  std::string tls_digest;
};

// Whether `bouncer` can be built, without the secrets build_children needs: its name, its
// listeners, its certificate and every text that reaches soju's configuration. A spec that
// passes builds.
std::expected<void, SpecError> check_spec(const SojuBouncer& bouncer,
                                          const BuildSettings& settings);

// Builds every child of `bouncer` (metadata name, namespace and uid must be set). Each carries
// the managed-by and selector labels, an owner reference to the bouncer (controller,
// blockOwnerDeletion) and no digest yet (the apply step adds it). The Certificate asks
// cert-manager to put the same labels on the Secret it fills, so that the operator sees it.
std::expected<Children, SpecError> build_children(const SojuBouncer& bouncer,
                                                  const BuildSettings& settings,
                                                  const BuildInput& input);

// True when the spec needs a certificate: "tls" is given, or a listener speaks TLS and a
// default issuer is set.
bool needs_certificate(const SojuBouncerSpec& spec, const BuildSettings& settings);

// The owner reference every child carries.
Json owner_reference(const SojuBouncer& bouncer);

// A child's metadata: its name, the bouncer's namespace, the managed-by and selector labels and
// the owner reference.
Json child_metadata(const SojuBouncer& bouncer, const std::string& name);

}  // namespace bouncer
