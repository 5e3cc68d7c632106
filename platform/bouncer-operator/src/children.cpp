// The children of a bouncer built from its spec: configuration, Secrets, Deployment, Service
// and Certificate.
#include "children.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <k8s/bouncer_endpoints.hpp>
#include <k8s/bouncer_resource.hpp>
#include <set>

#include "encoding/base64.hpp"
#include "encoding/percent.hpp"

namespace bouncer {
namespace {

bool has_control_character(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A scfg word in double quotes.
std::string scfg_word(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A soju `http-origin` pattern is a shell glob: a name may hold '*' itself (a wildcard
// certificate name), but never the other glob characters.
bool is_origin_name(std::string_view name) {
  return !name.empty() && name.find_first_of("?[]\\ ") == std::string_view::npos;
}

Json child_metadata(const SojuBouncer& bouncer, const std::string& name) {
  const std::string& owner = *bouncer.metadata.name;
  Json labels = selector_labels(owner);
  labels[std::string(kManagedByLabel)] = kManagedByValue;
  return Json{{"name", name},
              {"namespace", *bouncer.metadata.namespace_},
              {"labels", std::move(labels)},
              {"ownerReferences", Json::array({owner_reference(bouncer)})}};
}

Json resource_list(const std::optional<ResourceList>& list) {
  Json out = Json::object();
  if (!list) return out;
  if (list->memory) out["memory"] = *list->memory;
  if (list->cpu) out["cpu"] = *list->cpu;
  return out;
}

Json secret(const SojuBouncer& bouncer, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& data) {
  Json encoded = Json::object();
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
  for (const auto& l : listeners)
    ports.push_back(Json{
        {"name", l.port_name}, {"port", l.port}, {"targetPort", l.port_name}, {"protocol", "TCP"}});
  Json meta = child_metadata(bouncer, names.service);
  Json spec = {{"selector", selector_labels(*bouncer.metadata.name)}, {"ports", std::move(ports)}};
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

// Makes kInitialUser with the password from the login Secret unless soju's database has it
// already (sojudb reads a password only from its standard input, hence the shell; the script
// is fixed text, the user name its one argument). Whether the user exists is asked of sojudb
// itself: change-password looks the user up before it reads a password, so with no input it
// fails with "failed to read password" for a user it has and "no rows in result set" for one
// it has not; both texts are soju's own, whatever language the database server speaks.
constexpr std::string_view kCreateUserScript =
    "out=$(sojudb -config /etc/soju/soju.conf change-password \"$1\" </dev/null 2>&1); "
    "case $out in "
    "*\"failed to read password\"*) echo \"the soju user $1 exists\" ;; "
    "*\"no rows in result set\"*) sojudb -config /etc/soju/soju.conf create-user \"$1\" "
    "-admin </etc/soju-login/password && echo \"made the soju user $1\" ;; "
    "*) printf '%s\\n' \"$out\" >&2; exit 1 ;; esac";

Json restricted_container_security() {
  return Json{{"allowPrivilegeEscalation", false},
              {"readOnlyRootFilesystem", true},
              {"capabilities", {{"drop", Json::array({"ALL"})}}}};
}

Json deployment(const SojuBouncer& bouncer, const ChildNames& names, const BuildSettings& settings,
                const std::vector<ListenerPlan>& listeners, bool tls, bool initial_user,
                const std::string& config_digest, const std::string& tls_digest) {
  const std::string& name = *bouncer.metadata.name;
  Json ports = Json::array();
  bool low_port = false;
  for (const auto& l : listeners) {
    ports.push_back(Json{{"name", l.port_name}, {"containerPort", l.port}, {"protocol", "TCP"}});
    low_port = low_port || l.port < 1024;
  }
  Json mounts = Json::array(
      {{{"name", "config"}, {"mountPath", std::string(kConfigDir)}, {"readOnly", true}}});
  Json volumes =
      Json::array({{{"name", "config"},
                    {"secret", {{"secretName", names.config_secret}, {"defaultMode", 0440}}}}});
  Json init_containers = Json::array();
  if (initial_user) {
    Json init_mounts = mounts;
    init_mounts.push_back(
        {{"name", "login"}, {"mountPath", std::string(kLoginDir)}, {"readOnly", true}});
    volumes.push_back({{"name", "login"},
                       {"secret", {{"secretName", names.login_secret}, {"defaultMode", 0440}}}});
    init_containers.push_back(
        {{"name", "initial-user"},
         {"image", settings.soju_image},
         {"command", Json::array({"/bin/sh", "-c", std::string(kCreateUserScript), "sh",
                                  std::string(kInitialUser)})},
         {"volumeMounts", std::move(init_mounts)},
         {"securityContext", restricted_container_security()}});
  }
  if (tls) {
    mounts.push_back({{"name", "tls"}, {"mountPath", std::string(kTlsDir)}, {"readOnly", true}});
    volumes.push_back(
        {{"name", "tls"}, {"secret", {{"secretName", names.tls_secret}, {"defaultMode", 0440}}}});
  }
  Json container = {
      {"name", "soju"},
      {"image", settings.soju_image},
      {"args", Json::array({"-config", std::string(kConfigDir) + "/" + std::string(kConfigFile)})},
      {"ports", std::move(ports)},
      {"volumeMounts", std::move(mounts)},
      {"securityContext", restricted_container_security()}};
  if (!listeners.empty())
    container["readinessProbe"] = {{"tcpSocket", {{"port", listeners.front().port_name}}},
                                   {"periodSeconds", 10}};
  // The spec's quantities as written, the operator's defaults where it is silent: a pod
  // without limits could take its node's memory.
  auto merged = [](const std::optional<ResourceList>& given,
                   const std::optional<ResourceList>& fallback) -> std::optional<ResourceList> {
    ResourceList out = given.value_or(ResourceList{});
    if (fallback) {
      if (!out.memory) out.memory = fallback->memory;
      if (!out.cpu) out.cpu = fallback->cpu;
    }
    if (!out.memory && !out.cpu) return std::nullopt;
    return out;
  };
  const ResourceRequirements given = bouncer.spec.resources.value_or(ResourceRequirements{});
  const auto requests = merged(given.requests, settings.default_resources.requests);
  const auto limits = merged(given.limits, settings.default_resources.limits);
  if (requests || limits) {
    Json resources = Json::object();
    if (requests) resources["requests"] = resource_list(requests);
    if (limits) resources["limits"] = resource_list(limits);
    container["resources"] = std::move(resources);
  }
  Json pod_security = {{"runAsNonRoot", true},
                       {"runAsUser", 65532},
                       {"runAsGroup", 65532},
                       {"fsGroup", 65532},
                       {"seccompProfile", {{"type", "RuntimeDefault"}}}};
  if (low_port)  // a non-root soju may then bind ports below 1024
    pod_security["sysctls"] =
        Json::array({{{"name", "net.ipv4.ip_unprivileged_port_start"}, {"value", "0"}}});
  Json labels = selector_labels(name);
  labels[std::string(kManagedByLabel)] = kManagedByValue;
  Json annotations = {{std::string(kConfigDigestAnnotation), config_digest}};
  if (tls) annotations[std::string(kTlsDigestAnnotation)] = tls_digest;
  Json pod_spec = {{"automountServiceAccountToken", false},
                   {"enableServiceLinks", false},
                   {"securityContext", std::move(pod_security)}};
  if (!init_containers.empty()) pod_spec["initContainers"] = std::move(init_containers);
  pod_spec["containers"] = Json::array({std::move(container)});
  pod_spec["volumes"] = std::move(volumes);
  return Json{
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", child_metadata(bouncer, names.deployment)},
      {"spec",
       {{"replicas", 1},
        // One soju per database: the old pod stops before the new one starts.
        {"strategy", {{"type", "Recreate"}}},
        {"selector", {{"matchLabels", selector_labels(name)}}},
        {"template",
         {{"metadata", {{"labels", std::move(labels)}, {"annotations", std::move(annotations)}}},
          {"spec", std::move(pod_spec)}}}}}};
}

}  // namespace

std::expected<std::vector<ListenerPlan>, SpecError> plan_listeners(
    const std::vector<Listener>& listeners) {
  std::vector<Listener> effective = listeners;
  // Without listeners soju is reachable inside the cluster by plain IRC.
  if (effective.empty()) effective.push_back(Listener{":6667", false, false});
  std::vector<ListenerPlan> plans;
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < effective.size(); ++i) {
    const Listener& l = effective[i];
    auto fail = [&](const std::string& why) {
      return std::unexpected(
          SpecError{"listener " + std::to_string(i) + " (\"" + l.address + "\"): " + why});
    };
    auto endpoint = k8s::listener_endpoint(l);
    if (!endpoint) return fail(endpoint.error());
    ListenerPlan plan;
    plan.scheme = endpoint->scheme;
    plan.tls = endpoint->tls;
    plan.websocket = endpoint->websocket;
    plan.port = endpoint->port;
    plan.uri = endpoint->scheme + "://" + endpoint->host_port;
    plan.port_name = endpoint->short_name + "-" + std::to_string(plan.port);
    if (!ports.insert(plan.port).second)
      return fail("port " + std::to_string(plan.port) + " is used by an earlier listener");
    plans.push_back(std::move(plan));
  }
  return plans;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string database_name(std::string_view uid) { return "soju_" + sha256_hex(uid).substr(0, 32); }

std::string connection_string(const DatabaseLogin& login) {
  auto value = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  return "host=" + value(login.host) + " port=" + value(std::to_string(login.port)) +
         " dbname=" + value(login.database) + " user=" + value(login.role) +
         " password=" + value(login.password) + " sslmode=" + value(login.sslmode) +
         (login.sslrootcert.empty() ? "" : " sslrootcert=" + value(login.sslrootcert));
}

std::expected<std::string, SpecError> oauth2_url_with(
    std::string_view url, const std::optional<OauthCredentials>& creds) {
  if (auto problem = k8s::oauth2_issuer_problem(url))
    return std::unexpected(SpecError{"auth.oauth2_url " + *problem});
  if (!creds) return std::string(url);
  const auto sep = url.find("://");
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  using encoding::percent_encode, encoding::Unescaped;
  return std::string(url.substr(0, sep + 3)) +
         percent_encode(creds->client_id, Unescaped::unreserved) + ":" +
         percent_encode(creds->client_secret, Unescaped::unreserved) + "@" + std::string(rest);
}

std::vector<std::string> websocket_origins(const SojuBouncerSpec& spec) {
  std::vector<std::string> names{spec.hostname};
  if (spec.route) names.push_back(spec.route->host);
  if (spec.tls) names.insert(names.end(), spec.tls->dns_names.begin(), spec.tls->dns_names.end());
  std::vector<std::string> patterns;
  std::set<std::string> seen;
  for (auto& name : names) {
    std::ranges::transform(name, name.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (!is_origin_name(name) || !seen.insert(name).second) continue;
    patterns.push_back(name);
    patterns.push_back(name + ":*");
  }
  return patterns;
}

std::expected<SojuConfig, SpecError> render_soju_config(const SojuBouncerSpec& spec,
                                                        const ConfigInput& input) {
  SojuConfig config;
  std::string& out = config.text;
  out = "# Written by bouncer-operator for soju " + std::string(kSojuVersion) +
        "; changes here are overwritten.\n";
  auto check = [](std::string_view key, std::string_view value) -> std::expected<void, SpecError> {
    if (has_control_character(value))
      return std::unexpected(SpecError{std::string(key) + " holds a control character"});
    return {};
  };
  auto directive = [&](std::string_view name, std::string_view key,
                       std::string_view value) -> std::expected<void, SpecError> {
    if (auto r = check(key, value); !r) return r;
    out += std::string(name) + " " + scfg_word(value) + "\n";
    return {};
  };
  for (const auto& l : input.listeners)
    if (auto r = directive("listen", "a listener", l.uri); !r) return std::unexpected(r.error());
  if (spec.hostname.empty()) return std::unexpected(SpecError{"hostname is empty"});
  if (auto r = directive("hostname", "hostname", spec.hostname); !r)
    return std::unexpected(r.error());
  if (spec.hostname_cloak) {
    // Never written, so whatever it holds cannot stop the bouncer or reach the configuration.
    config.notes.push_back("hostname_cloak is not supported by soju " + std::string(kSojuVersion) +
                           " and was left out");
  }
  if (spec.title)
    if (auto r = directive("title", "title", *spec.title); !r) return std::unexpected(r.error());
  if (input.tls) {
    std::string dir(kTlsDir);
    out += "tls " + scfg_word(dir + "/tls.crt") + " " + scfg_word(dir + "/tls.key") + "\n";
  }
  if (std::ranges::any_of(input.listeners, [](const ListenerPlan& l) { return l.websocket; })) {
    // soju lets a WebSocket in from a page of the request's own host only; web clients served
    // under the bouncer's other names are let in too.
    std::string line = "http-origin";
    for (const auto& pattern : websocket_origins(spec)) {
      if (auto r = check("a host name", pattern); !r) return std::unexpected(r.error());
      line += " " + scfg_word(pattern);
    }
    out += line + "\n";
  }
  if (has_control_character(input.login.host) || has_control_character(input.login.password))
    return std::unexpected(SpecError{"the database login holds a control character"});
  DatabaseLogin login = input.login;
  if (input.database_ca)
    login.sslrootcert = std::string(kConfigDir) + "/" + std::string(kDatabaseCaFile);
  out += "db postgres " + scfg_word(connection_string(login)) + "\n";
  out += "message-store db\n";
  if (spec.auth) {
    auto url = oauth2_url_with(spec.auth->oauth2_url, input.oauth);
    if (!url) return std::unexpected(url.error());
    out += "auth oauth2 " + scfg_word(*url) + "\n";
    // soju makes a user who logged in through the authorization server only with this.
    out += "enable-user-on-auth true\n";
  }
  return config;
}

ChildNames child_names(std::string_view bouncer_name) {
  std::string n(bouncer_name);
  return ChildNames{n, n, n + "-config", n + "-db", n, n + "-tls", n + "-login"};
}

Json selector_labels(std::string_view bouncer_name) {
  return Json{{std::string(kNameLabel), "soju"},
              {std::string(kInstanceLabel), std::string(bouncer_name)}};
}

Json owner_reference(const SojuBouncer& bouncer) {
  return Json{{"apiVersion", k8s::bouncer_resource::kApiVersion},
              {"kind", k8s::bouncer_resource::kKind},
              {"name", bouncer.metadata.name.value_or("")},
              {"uid", bouncer.metadata.uid.value_or("")},
              {"controller", true},
              {"blockOwnerDeletion", true}};
}

bool needs_certificate(const SojuBouncerSpec& spec, const BuildSettings& settings) {
  if (spec.tls) return true;
  if (!settings.default_issuer) return false;
  auto plans = plan_listeners(spec.listeners);
  return plans && std::ranges::any_of(*plans, [](const ListenerPlan& l) { return l.tls; });
}

std::vector<const Json*> Children::in_order() const {
  std::vector<const Json*> out{&db_secret, &config_secret};
  if (login_secret) out.push_back(&*login_secret);
  if (certificate) out.push_back(&*certificate);
  out.push_back(&service);
  out.push_back(&deployment);
  return out;
}

std::expected<Children, SpecError> build_children(const SojuBouncer& bouncer,
                                                  const BuildSettings& settings,
                                                  const BuildInput& input) {
  if (!bouncer.metadata.name || !bouncer.metadata.namespace_ || !bouncer.metadata.uid)
    return std::unexpected(SpecError{"the bouncer has no name, namespace or uid"});
  // Its Service takes the bouncer's name: a DNS-1035 label, a letter first, 63 at most.
  const std::string& bouncer_name = *bouncer.metadata.name;
  if (bouncer_name.empty() || !std::isalpha(static_cast<unsigned char>(bouncer_name.front())) ||
      bouncer_name.size() > 63)
    return std::unexpected(
        SpecError{"the bouncer's name must start with a letter and have at most 63 characters (its "
                  "Service is named after it)"});
  const SojuBouncerSpec& spec = bouncer.spec;
  auto listeners = plan_listeners(spec.listeners);
  if (!listeners) return std::unexpected(listeners.error());
  const bool tls_listener =
      std::ranges::any_of(*listeners, [](const ListenerPlan& l) { return l.tls; });

  std::optional<IssuerRef> issuer;
  std::vector<std::string> dns_names;
  if (spec.tls) {
    issuer = spec.tls->issuer_ref;
    dns_names = spec.tls->dns_names;
  } else if (tls_listener && settings.default_issuer) {
    issuer = settings.default_issuer;
  } else if (tls_listener) {
    return std::unexpected(
        SpecError{"a listener speaks TLS but the spec has no \"tls\" to get a certificate from"});
  }
  // A certificate for no name cannot be issued; it covers the bouncer's host name then.
  if (issuer && dns_names.empty()) dns_names.push_back(spec.hostname);

  const ChildNames names = child_names(*bouncer.metadata.name);
  DatabaseLogin login{settings.database_host,
                      settings.database_port,
                      database_name(*bouncer.metadata.uid),
                      database_name(*bouncer.metadata.uid),
                      input.db_password,
                      settings.database_sslmode,
                      {}};
  auto config =
      render_soju_config(spec, ConfigInput{*listeners, login, issuer.has_value(), input.oauth,
                                           settings.database_ca.has_value()});
  if (!config) return std::unexpected(config.error());
  std::vector<std::pair<std::string, std::string>> config_files = {
      {std::string(kConfigFile), config->text}};
  if (settings.database_ca) config_files.emplace_back(kDatabaseCaFile, *settings.database_ca);
  std::string config_digest_input;
  for (const auto& [file, content] : config_files)
    config_digest_input += file + "\n" + sha256_hex(content) + "\n";
  // Without auth nobody could log in: the owner gets a first (admin) user.
  const bool initial_user = !spec.auth;

  Children out;
  out.notes = std::move(config->notes);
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
  out.service = service(bouncer, names, *listeners, settings.publish_hostname);
  out.deployment = deployment(bouncer, names, settings, *listeners, issuer.has_value(),
                              initial_user, sha256_hex(config_digest_input), input.tls_digest);
  return out;
}

}  // namespace bouncer
