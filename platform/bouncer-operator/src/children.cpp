// The children of a bouncer built from its spec: the Secrets, the Service and the Certificate
// here; soju's configuration in soju_config.cpp, the Deployment in deployment.cpp.
#include "children.hpp"


#include <algorithm>
#include <cctype>
#include <k8s/bouncer_resource.hpp>

#include "deployment.hpp"
#include "encoding/base64.hpp"
#include "encoding/sha256.hpp"

namespace bouncer {
namespace {

// Turns one bouncer's spec into the Kubernetes objects that run it, without talking to a server.
// plan_spec settles the listeners, the issuer and the certificate's names; check_spec and
// build_children both start from it, so they judge a spec alike. build_children then renders
// soju's configuration once and hands the same names, plan and login to the helpers that make the
// objects. Errors are returned before the first object is built. Children::in_order gives the
// order in which the controller applies the result.
Json secret(const SojuBouncer& bouncer, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& data) {
  // Starts as an object, so that empty input would give {} and not null.
  Json encoded = Json::object();
  // Kubernetes wants the values under "data" in padded standard base64; the controller's
  // secret_value decodes them the same way.
  for (const auto& [key, value] : data)
    encoded[key] =
        encoding::base64_encode(value, encoding::Alphabet::standard, encoding::Padding::padded);
  return Json{{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", child_metadata(bouncer, name)},
              {"type", "Opaque"},
              {"data", std::move(encoded)}};
}

Json certificate(const SojuBouncer& bouncer, const ChildNames& names, const IssuerRef& issuer,
                 const std::vector<std::string>& dns_names) {
  // The Secret cert-manager fills carries the children's labels, so that the operator's
  // watch sees a renewal and rolls the pod.
  Json secret_labels = selector_labels(*bouncer.metadata.name);
  // Both labels are needed: the Secrets informer selects on managed-by, and Controller::owner_of
  // finds the bouncer by the instance label.
  secret_labels[std::string(kManagedByLabel)] = kManagedByValue;
  return Json{{"apiVersion", "cert-manager.io/v1"},
              {"kind", "Certificate"},
              {"metadata", child_metadata(bouncer, names.certificate)},
              {"spec",
               {{"secretName", names.tls_secret},
                {"secretTemplate", {{"labels", std::move(secret_labels)}}},
                {"dnsNames", dns_names},
                {"issuerRef",
                 {{"name", issuer.name}, {"kind", issuer.kind}, {"group", "cert-manager.io"}}}}}};
}

Json service(const SojuBouncer& bouncer, const ChildNames& names,
             const std::vector<ListenerPlan>& listeners, bool publish_hostname) {
  Json ports = Json::array();
  // targetPort is the port's name, not its number, so the pod must declare a container port called
  // port_name.
  for (const auto& l : listeners)
    ports.push_back(Json{
        {"name", l.port_name}, {"port", l.port}, {"targetPort", l.port_name}, {"protocol", "TCP"}});
  Json meta = child_metadata(bouncer, names.service);
  Json spec = {{"selector", selector_labels(*bouncer.metadata.name)}, {"ports", std::move(ports)}};
  // A route's host wins over spec.hostname, and a bouncer with a route is published even when
  // publish_hostname is off.
  if (bouncer.spec.route || publish_hostname) {
    // Published under the route's host name by external-dns, through the load balancer.
    const std::string& host = bouncer.spec.route ? bouncer.spec.route->host : bouncer.spec.hostname;
    meta["annotations"] = Json{{std::string(kExternalDnsAnnotation), host}};
    spec["type"] = "LoadBalancer";
  } else {
    spec["type"] = "ClusterIP";
  }
  return Json{{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", std::move(meta)},
              {"spec", std::move(spec)}};
}

}  // namespace

// The result has 5 + 32 = 37 characters, within PostgreSQL's limit of 63. The name is not stored
// by the controller but worked out again from the uid, also in finalize, so another formula would
// lose track of the databases already made.
std::string database_name(std::string_view uid) { return "soju_" + encoding::sha256_hex(uid).substr(0, 32); }

// Reads name and namespace without a test: plan_spec has refused a bouncer that lacks them before
// a child is built.
Json child_metadata(const SojuBouncer& bouncer, const std::string& name) {
  const std::string& owner = *bouncer.metadata.name;
  Json labels = selector_labels(owner);
  labels[std::string(kManagedByLabel)] = kManagedByValue;
  return Json{{"name", name},
              {"namespace", *bouncer.metadata.namespace_},
              {"labels", std::move(labels)},
              {"ownerReferences", Json::array({owner_reference(bouncer)})}};
}

// The values stand in the order of ChildNames' fields. "irc" gives irc for the Deployment, Service
// and Certificate, and irc-config, irc-db, irc-tls and irc-login for the Secrets.
ChildNames child_names(std::string_view bouncer_name) {
  std::string n(bouncer_name);
  return ChildNames{n, n, n + "-config", n + "-db", n, n + "-tls", n + "-login"};
}

// The Service selects pods by exactly these labels, so the managed-by label is left out here and
// added by the callers that want it.
Json selector_labels(std::string_view bouncer_name) {
  return Json{{std::string(kNameLabel), "soju"},
              {std::string(kInstanceLabel), std::string(bouncer_name)}};
}

// The uid ties a child to this very bouncer: one made again under the same name is another owner.
// Kubernetes removes the children by this reference once the bouncer is gone.
Json owner_reference(const SojuBouncer& bouncer) {
  return Json{{"apiVersion", k8s::bouncer_resource::kApiVersion},
              {"kind", k8s::bouncer_resource::kKind},
              {"name", bouncer.metadata.name.value_or("")},
              {"uid", bouncer.metadata.uid.value_or("")},
              {"controller", true},
              {"blockOwnerDeletion", true}};
}

// Must agree with plan_spec on when there is an issuer, because the controller uses this to decide
// whether to fetch the TLS digest before build_children runs.
bool needs_certificate(const SojuBouncerSpec& spec, const BuildSettings& settings) {
  if (spec.tls) return true;
  if (!settings.default_issuer) return false;
  // Listeners that cannot be planned count as needing no certificate; plan_spec reports their
  // error.
  auto plans = plan_listeners(spec.listeners);
  return plans && std::ranges::any_of(*plans, [](const ListenerPlan& l) { return l.tls; });
}

// The pointers lead into this object, so it must neither move nor go away while they are used. The
// list has four entries, or up to six with the login Secret and the Certificate.
std::vector<const Json*> Children::in_order() const {
  std::vector<const Json*> out{&db_secret, &config_secret};
  if (login_secret) out.push_back(&*login_secret);
  if (certificate) out.push_back(&*certificate);
  out.push_back(&service);
  out.push_back(&deployment);
  return out;
}

namespace {

// What a spec makes of its listeners and certificate, or why it cannot be built.
struct SpecPlan {
  std::vector<ListenerPlan> listeners;
  // Set exactly when a Certificate is to be built; dns_names then has at least one entry.
  std::optional<IssuerRef> issuer;
  std::vector<std::string> dns_names;
};

std::expected<SpecPlan, SpecError> plan_spec(const SojuBouncer& bouncer,
                                             const BuildSettings& settings) {
  if (!bouncer.metadata.name || !bouncer.metadata.namespace_ || !bouncer.metadata.uid)
    return std::unexpected(SpecError{"the bouncer has no name, namespace or uid"});
  // Its Service takes the bouncer's name: a DNS-1035 label, a letter first, 63 at most.
  const std::string& bouncer_name = *bouncer.metadata.name;
  // "irc" passes, "9irc" does not. The instance label carries the name as well, and a label value
  // may not exceed 63 characters either. The cast keeps isalpha defined for a negative char.
  if (bouncer_name.empty() || !std::isalpha(static_cast<unsigned char>(bouncer_name.front())) ||
      bouncer_name.size() > 63)
    return std::unexpected(
        SpecError{"the bouncer's name must start with a letter and have at most 63 characters (its "
                  "Service is named after it)"});
  const SojuBouncerSpec& spec = bouncer.spec;
  auto listeners = plan_listeners(spec.listeners);
  if (!listeners) return std::unexpected(listeners.error());
  // Worked out before the listeners are moved into the plan below.
  const bool tls_listener =
      std::ranges::any_of(*listeners, [](const ListenerPlan& l) { return l.tls; });

  SpecPlan plan{std::move(*listeners), std::nullopt, {}};
  // The spec's own "tls" comes first, even without a TLS listener. The default issuer steps in
  // just for a TLS listener, and without either such a listener is an error. A bouncer with no TLS
  // at all keeps an empty issuer.
  if (spec.tls) {
    plan.issuer = spec.tls->issuer_ref;
    plan.dns_names = spec.tls->dns_names;
  } else if (tls_listener && settings.default_issuer) {
    plan.issuer = settings.default_issuer;
  } else if (tls_listener) {
    return std::unexpected(
        SpecError{"a listener speaks TLS but the spec has no \"tls\" to get a certificate from"});
  }
  // A certificate for no name cannot be issued; it covers the bouncer's host name then.
  if (plan.issuer && plan.dns_names.empty()) plan.dns_names.push_back(spec.hostname);
  return plan;
}

}  // namespace

std::expected<void, SpecError> check_spec(const SojuBouncer& bouncer,
                                          const BuildSettings& settings) {
  auto plan = plan_spec(bouncer, settings);
  if (!plan) return std::unexpected(plan.error());
  // Every text of the spec that reaches the configuration, checked without the secrets.
  auto config = render_soju_config(
      bouncer.spec, ConfigInput{plan->listeners, DatabaseLogin{}, plan->issuer.has_value(),
                                std::nullopt, settings.database_ca.has_value()});
  // The rendered text is dropped, as it was made with an empty login; the verdict is all that
  // counts.
  if (!config) return std::unexpected(config.error());
  return {};
}

std::expected<Children, SpecError> build_children(const SojuBouncer& bouncer,
                                                  const BuildSettings& settings,
                                                  const BuildInput& input) {
  auto plan = plan_spec(bouncer, settings);
  if (!plan) return std::unexpected(plan.error());
  const SojuBouncerSpec& spec = bouncer.spec;
  const std::vector<ListenerPlan>& listeners = plan->listeners;
  const std::optional<IssuerRef>& issuer = plan->issuer;
  const std::vector<std::string>& dns_names = plan->dns_names;

  const ChildNames names = child_names(*bouncer.metadata.name);
  // The database and its login role share one name.
  DatabaseLogin login{settings.database_host,
                      settings.database_port,
                      database_name(*bouncer.metadata.uid),
                      database_name(*bouncer.metadata.uid),
                      input.db_password,
                      settings.database_sslmode,
                      {}};
  auto config =
      render_soju_config(spec, ConfigInput{listeners, login, issuer.has_value(), input.oauth,
                                           settings.database_ca.has_value()});
  if (!config) return std::unexpected(config.error());
  std::vector<std::pair<std::string, std::string>> config_files = {
      {std::string(kConfigFile), config->text}};
  if (settings.database_ca) config_files.emplace_back(kDatabaseCaFile, *settings.database_ca);
  // Adds the file's name and its content's digest for each file, so a new database CA changes the
  // result just as a new configuration does. Digests have a fixed length, so content cannot run
  // into the next name.
  std::string config_digest_input;
  for (const auto& [file, content] : config_files)
    config_digest_input += file + "\n" + encoding::sha256_hex(content) + "\n";
  // Without auth nobody could log in: the owner gets a first (admin) user.
  const bool initial_user = !spec.auth;

  Children out;
  out.notes = std::move(config->notes);
  // This Secret is also where a generated password is kept: Controller::known_password reads the
  // "password" key back on later passes.
  out.db_secret = secret(bouncer, names.db_secret,
                         {{"host", login.host},
                          {"port", std::to_string(login.port)},
                          {"dbname", login.database},
                          {"username", login.role},
                          {"password", login.password},
                          {"sslmode", login.sslmode}});
  out.config_secret = secret(bouncer, names.config_secret, config_files);
  if (initial_user)
    out.login_secret =
        secret(bouncer, names.login_secret,
               {{"username", std::string(kInitialUser)}, {"password", input.login_password}});
  if (issuer) out.certificate = certificate(bouncer, names, *issuer, dns_names);
  out.service = service(bouncer, names, listeners, settings.publish_hostname);
  // Both digests go to the Deployment, so that a new configuration or certificate changes it.
  out.deployment = build_deployment(bouncer, names, settings, listeners, issuer.has_value(),
                                    initial_user, encoding::sha256_hex(config_digest_input),
                                    input.tls_digest);
  return out;
}

}  // namespace bouncer
