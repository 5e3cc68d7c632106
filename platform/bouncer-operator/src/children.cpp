// The children of a bouncer built from its spec: configuration, Secrets, Deployment, Service
// and Certificate.
#include "children.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <k8s/bouncer_resource.hpp>
#include <set>

namespace bouncer {
namespace {

// Turns a bouncer's spec and the operator's settings into Kubernetes objects without contacting a
// server. build_children drives it: it plans the listeners, chooses a certificate issuer, renders
// the configuration text, and then makes two Secrets, a Service, a Deployment and, given an
// issuer, a Certificate. One list of listener plans feeds the configuration, the Service and the
// container ports, so all three agree on numbers and names. The configuration's hash goes on the
// pod template, so the text must be finished before the Deployment is built. Failures come back as
// SpecError values, and the first one ends the build.
struct SchemeInfo {
  std::string_view scheme;
  std::string_view short_name;  // for port names
  bool tls;
  bool websocket;
  std::uint16_t default_port;
};

// The row order matters, because scheme_for_flags picks rows by index. The short names drop
// "+insecure", as Kubernetes allows a port name only lower-case letters, digits and hyphens, 15
// characters at most; "ircs-65535" has 10.
constexpr std::array<SchemeInfo, 4> kSchemes = {{
    {"ircs", "ircs", true, false, 6697},
    {"irc+insecure", "irc", false, false, 6667},
    {"wss", "wss", true, true, 443},
    {"ws+insecure", "ws", false, true, 80},
}};

// The match is exact and case-sensitive, so "IRCS" is not found. The pointer refers to the static
// table and never needs freeing; null means an unknown scheme.
const SchemeInfo* scheme_info(std::string_view scheme) {
  for (const auto& s : kSchemes)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

// The indexes follow kSchemes: TLS with WebSocket gives row 2 (wss), TLS alone row 0 (ircs),
// WebSocket alone row 3 (ws+insecure) and neither row 1 (irc+insecure).
const SchemeInfo& scheme_for_flags(bool tls, bool websocket) {
  if (tls) return websocket ? kSchemes[2] : kSchemes[0];
  return websocket ? kSchemes[3] : kSchemes[1];
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and make accented text count as control characters.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The port of "HOST:PORT", ":PORT" or "[V6]:PORT"; 0 when the address names none.
std::expected<std::uint16_t, std::string> port_of(std::string_view host_port) {
  std::string_view rest = host_port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("an unclosed '[' in the host");
    rest.remove_prefix(close + 1);
    // Zero can stand for "no port" because an explicit port 0 is refused further down.
    if (rest.empty()) return 0;
    if (rest.front() != ':') return std::unexpected("text after the IPv6 address");
  } else {
    auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) return 0;
    // A second colon means an IPv6 address without brackets; in "::1" the last group would
    // otherwise be read as port 1.
    if (rest.substr(0, colon).find(':') != std::string_view::npos)
      return std::unexpected("an IPv6 address must be written in brackets");
    rest.remove_prefix(colon);
  }
  rest.remove_prefix(1);  // ':'
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // from_chars stops at the first character that is not a digit, so the end check is what refuses
  // "6697x". The wide `value` lets 70000 be parsed whole and then fail the range check. "host:"
  // leaves an empty text and is refused too.
  if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size() || value == 0 ||
      value > 65535)
    return std::unexpected("the port \"" + std::string(rest) +
                           "\" is not a number from 1 to 65535");
  return static_cast<std::uint16_t>(value);
}

// A scfg word in double quotes.
std::string scfg_word(std::string_view text) {
  // Quotes and backslashes get a backslash in front, so a"b becomes "a\"b". Line breaks are not
  // escaped, so a caller has to keep them out beforehand, as `directive` does.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Letters, digits and the four marks below stay as they are; other bytes are escaped one by one,
// so a ":", "@" or "/" in a credential is not read as a URL separator. A "/" is 0x2F: the high
// half 2 and the low half 15 give "%2F".
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Base64 writes four characters for every three bytes begun: 5 bytes give 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a NUL, which lands on the string's own terminator, so the buffer
// needs no extra byte; the returned length leaves it out.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Dereferences name and namespace unchecked, so build_children has to verify them first. The
// controller's child informers select on the managed-by label and find the bouncer through the
// owner reference; without either, a change to the child would wake nobody.
Json child_metadata(const SojuBouncer& bouncer, const std::string& name) {
  const std::string& owner = *bouncer.metadata.name;
  Json labels = selector_labels(owner);
  labels[std::string(kManagedByLabel)] = kManagedByValue;
  return Json{{"name", name},
              {"namespace", *bouncer.metadata.namespace_},
              {"labels", std::move(labels)},
              {"ownerReferences", Json::array({owner_reference(bouncer)})}};
}

// An unset list and a list with neither value both give an empty object. Quantities are passed on
// as written; treating "0.5" and "500m" as equal is left to the comparison in the apply step.
Json resource_list(const std::optional<ResourceList>& list) {
  Json out = Json::object();
  if (!list) return out;
  if (list->memory) out["memory"] = *list->memory;
  if (list->cpu) out["cpu"] = *list->cpu;
  return out;
}

// The values go under "data", not "stringData", because the API server never returns the latter:
// this way the live Secret can be compared with the built one and its password read back.
Json secret(const SojuBouncer& bouncer, const std::string& name,
            const std::vector<std::pair<std::string, std::string>>& data) {
  Json encoded = Json::object();
  for (const auto& [key, value] : data) encoded[key] = base64(value);
  return Json{{"apiVersion", "v1"},
              {"kind", "Secret"},
              {"metadata", child_metadata(bouncer, name)},
              {"type", "Opaque"},
              {"data", std::move(encoded)}};
}

// cert-manager writes the issued key pair into the Secret named by secretName. The Deployment
// mounts that same name, so both must come from one ChildNames; the pod's containers cannot start
// until that Secret exists.
Json certificate(const SojuBouncer& bouncer, const ChildNames& names, const IssuerRef& issuer,
                 const std::vector<std::string>& dns_names) {
  return Json{{"apiVersion", "cert-manager.io/v1"},
              {"kind", "Certificate"},
              {"metadata", child_metadata(bouncer, names.certificate)},
              {"spec",
               {{"secretName", names.tls_secret},
                {"dnsNames", dns_names},
                {"issuerRef",
                 {{"name", issuer.name}, {"kind", issuer.kind}, {"group", "cert-manager.io"}}}}}};
}

// targetPort refers to the container port by name, so these names must match the ones in
// deployment(), which takes them from the same plans.
Json service(const SojuBouncer& bouncer, const ChildNames& names,
             const std::vector<ListenerPlan>& listeners) {
  Json ports = Json::array();
  for (const auto& l : listeners)
    ports.push_back(Json{
        {"name", l.port_name}, {"port", l.port}, {"targetPort", l.port_name}, {"protocol", "TCP"}});
  Json meta = child_metadata(bouncer, names.service);
  Json spec = {{"selector", selector_labels(*bouncer.metadata.name)}, {"ports", std::move(ports)}};
  if (bouncer.spec.route) {
    // Published under the route's host name by external-dns, through the load balancer.
    meta["annotations"] = Json{{std::string(kExternalDnsAnnotation), bouncer.spec.route->host}};
    spec["type"] = "LoadBalancer";
  } else {
    spec["type"] = "ClusterIP";
  }
  return Json{{"apiVersion", "v1"},
              {"kind", "Service"},
              {"metadata", std::move(meta)},
              {"spec", std::move(spec)}};
}

// `tls` must agree with the rendered configuration: its "tls" line names files under kTlsDir,
// which are there only when the volume is mounted here. config_digest changes the pod template,
// and so starts new pods, when the Secret's content changes under an unchanged name.
Json deployment(const SojuBouncer& bouncer, const ChildNames& names, const BuildSettings& settings,
                const std::vector<ListenerPlan>& listeners, bool tls,
                const std::string& config_digest) {
  const std::string& name = *bouncer.metadata.name;
  Json ports = Json::array();
  bool low_port = false;
  for (const auto& l : listeners) {
    ports.push_back(Json{{"name", l.port_name}, {"containerPort", l.port}, {"protocol", "TCP"}});
    // One low port among the listeners is enough: with 6697 and 443 the second sets the flag, and
    // a later high port does not clear it.
    low_port = low_port || l.port < 1024;
  }
  Json mounts = Json::array(
      {{{"name", "config"}, {"mountPath", std::string(kConfigDir)}, {"readOnly", true}}});
  // The mode is octal 0440, which is 288 in the JSON: readable by owner and group. soju depends on
  // the group part, as it does not run as the files' owner, root.
  Json volumes =
      Json::array({{{"name", "config"},
                    {"secret", {{"secretName", names.config_secret}, {"defaultMode", 0440}}}}});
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
      {"securityContext",
       {{"allowPrivilegeEscalation", false},
        {"readOnlyRootFilesystem", true},
        {"capabilities", {{"drop", Json::array({"ALL"})}}}}}};
  // Only the first listener is probed, so the pod is ready once that port accepts a connection.
  // The check guards front(), which must not be called on an empty list.
  if (!listeners.empty())
    container["readinessProbe"] = {{"tcpSocket", {{"port", listeners.front().port_name}}},
                                   {"periodSeconds", 10}};
  if (const auto& r = bouncer.spec.resources) {
    Json resources = Json::object();
    if (r->requests) resources["requests"] = resource_list(r->requests);
    if (r->limits) resources["limits"] = resource_list(r->limits);
    container["resources"] = std::move(resources);
  }
  // A numeric user lets the kubelet verify runAsNonRoot whatever user the image names. fsGroup
  // gives the Secret files the group the process runs with; without it soju could not read them.
  Json pod_security = {{"runAsNonRoot", true},
                       {"runAsUser", 65532},
                       {"runAsGroup", 65532},
                       {"fsGroup", 65532},
                       {"seccompProfile", {{"type", "RuntimeDefault"}}}};
  if (low_port)  // a non-root soju may then bind ports below 1024
    pod_security["sysctls"] =
        Json::array({{{"name", "net.ipv4.ip_unprivileged_port_start"}, {"value", "0"}}});
  // The template carries one label more than the selector. A Deployment's selector cannot be
  // changed after creation, so it holds just the two stable labels, and both must also be in the
  // template.
  Json labels = selector_labels(name);
  labels[std::string(kManagedByLabel)] = kManagedByValue;
  return Json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", child_metadata(bouncer, names.deployment)},
              {"spec",
               {{"replicas", 1},
                // One soju per database: the old pod stops before the new one starts.
                {"strategy", {{"type", "Recreate"}}},
                {"selector", {{"matchLabels", selector_labels(name)}}},
                {"template",
                 {{"metadata",
                   {{"labels", std::move(labels)},
                    {"annotations", {{std::string(kConfigDigestAnnotation), config_digest}}}}},
                  {"spec",
                   {{"automountServiceAccountToken", false},
                    {"enableServiceLinks", false},
                    {"securityContext", std::move(pod_security)},
                    {"containers", Json::array({std::move(container)})},
                    {"volumes", std::move(volumes)}}}}}}}};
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
    if (has_control_character(l.address)) return fail("the address holds a control character");
    const SchemeInfo* info = nullptr;
    std::string_view host_port = l.address;
    if (auto sep = host_port.find("://"); sep != std::string_view::npos) {
      info = scheme_info(host_port.substr(0, sep));
      if (!info)
        return fail("unknown scheme \"" + std::string(host_port.substr(0, sep)) +
                    "\" (ircs, irc+insecure, wss or ws+insecure)");
      host_port.remove_prefix(sep + 3);
    } else {
      info = &scheme_for_flags(l.tls, l.websocket);
    }
    // Refused before port_of runs, since the rest of the address is copied into the URI that soju
    // gets.
    if (host_port.find_first_of("/?# ") != std::string_view::npos)
      return fail("the address must be HOST:PORT");
    auto port = port_of(host_port);
    if (!port) return fail(port.error());
    ListenerPlan plan;
    plan.scheme = info->scheme;
    plan.tls = info->tls;
    plan.websocket = info->websocket;
    plan.port = *port ? *port : info->default_port;
    // The URI keeps the address as given, without a default port filled in, so the table's default
    // has to be the port soju itself picks for that scheme.
    plan.uri = std::string(info->scheme) + "://" + std::string(host_port);
    plan.port_name = std::string(info->short_name) + "-" + std::to_string(plan.port);
    if (!ports.insert(plan.port).second)
      return fail("port " + std::to_string(plan.port) + " is used by an earlier listener");
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Each byte gives two digits, high half first, so 0x0A becomes "0a". The digits end up in database
// names and in annotations compared across runs, so another format would give existing bouncers
// new databases and restart their pods.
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

// The name has 5 + 32 = 37 characters, within PostgreSQL's usual limit of 63 bytes. It depends on
// the uid alone, so finalize can work out which database to drop without having stored the name.
std::string database_name(std::string_view uid) { return "soju_" + sha256_hex(uid).substr(0, 32); }

// Inside single quotes libpq takes a backslash as an escape, so it's becomes 'it\'s'. In the
// configuration scfg_word quotes the whole string once more and doubles those backslashes; the two
// layers are undone in the opposite order.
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
         " password=" + value(login.password) + " sslmode=" + value(login.sslmode);
}

std::expected<std::string, SpecError> oauth2_url_with(
    std::string_view url, const std::optional<OauthCredentials>& creds) {
  auto sep = url.find("://");
  std::string scheme = sep == std::string_view::npos ? "" : std::string(url.substr(0, sep));
  std::ranges::transform(scheme, scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  // Once this check has passed, `sep` is a real position, which the substr calls below depend on:
  // without "://" the scheme is empty and is refused here.
  if (scheme != "http" && scheme != "https")
    return std::unexpected(SpecError{"auth.oauth2_url must be an http:// or https:// URL"});
  if (has_control_character(url) || url.find(' ') != std::string_view::npos)
    return std::unexpected(SpecError{"auth.oauth2_url holds a space or a control character"});
  // Without credentials the URL goes out unchanged, along with any user information already in it.
  if (!creds) return std::string(url);
  std::string_view rest = url.substr(sep + 3);
  // The "@" is looked for only before the first "/", "?" or "#", because a later one belongs to
  // the path or query: "u:p@host/a@b" has the authority "u:p@host" and leaves "host/a@b".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(url.substr(0, sep + 3)) + percent_encode(creds->client_id) + ":" +
         percent_encode(creds->client_secret) + "@" + std::string(rest);
}

// Directives are written in a fixed order, so equal input gives equal text and an equal digest.
// Reordering them would restart the pods of running bouncers.
std::expected<std::string, SpecError> render_soju_config(const SojuBouncerSpec& spec,
                                                         const ConfigInput& input) {
  std::string out = "# Written by bouncer-operator; changes here are overwritten.\n";
  // `name` is soju's spelling and `key` the one used in the error, as in "hostname-cloak" and
  // "hostname_cloak". The check comes before the append, so a refused value never reaches the
  // text.
  auto directive = [&out](std::string_view name, std::string_view key,
                          std::string_view value) -> std::expected<void, SpecError> {
    if (has_control_character(value))
      return std::unexpected(SpecError{std::string(key) + " holds a control character"});
    out += std::string(name) + " " + scfg_word(value) + "\n";
    return {};
  };
  for (const auto& l : input.listeners)
    if (auto r = directive("listen", "a listener", l.uri); !r) return std::unexpected(r.error());
  if (spec.hostname.empty()) return std::unexpected(SpecError{"hostname is empty"});
  if (auto r = directive("hostname", "hostname", spec.hostname); !r)
    return std::unexpected(r.error());
  if (spec.hostname_cloak)
    if (auto r = directive("hostname-cloak", "hostname_cloak", *spec.hostname_cloak); !r)
      return std::unexpected(r.error());
  if (spec.title)
    if (auto r = directive("title", "title", *spec.title); !r) return std::unexpected(r.error());
  if (input.tls) {
    std::string dir(kTlsDir);
    out += "tls " + scfg_word(dir + "/tls.crt") + " " + scfg_word(dir + "/tls.key") + "\n";
  }
  // The database line does not go through `directive`, so it needs a check of its own.
  if (has_control_character(input.login.host) || has_control_character(input.login.password))
    return std::unexpected(SpecError{"the database login holds a control character"});
  out += "db postgres " + scfg_word(connection_string(input.login)) + "\n";
  out += "message-store db\n";
  if (spec.auth) {
    // A control character in the URL is refused by oauth2_url_with, and one in the credentials is
    // percent-encoded, a newline becoming "%0A", so neither can break the line.
    auto url = oauth2_url_with(spec.auth->oauth2_url, input.oauth);
    if (!url) return std::unexpected(url.error());
    out += "auth oauth2 " + scfg_word(*url) + "\n";
  }
  return out;
}

// The values follow the field order of ChildNames. Deployment, Service and Certificate can share
// the plain name, as names need to be unique only within a kind; the three Secrets need suffixes
// to stay apart.
ChildNames child_names(std::string_view bouncer_name) {
  std::string n(bouncer_name);
  return ChildNames{n, n, n + "-config", n + "-db", n, n + "-tls"};
}

Json selector_labels(std::string_view bouncer_name) {
  return Json{{std::string(kNameLabel), "soju"},
              {std::string(kInstanceLabel), std::string(bouncer_name)}};
}

// Ownership goes by uid, not by name: a bouncer deleted and made again under the same name does
// not own the earlier one's children.
Json owner_reference(const SojuBouncer& bouncer) {
  return Json{{"apiVersion", k8s::bouncer_resource::kApiVersion},
              {"kind", k8s::bouncer_resource::kKind},
              {"name", bouncer.metadata.name.value_or("")},
              {"uid", bouncer.metadata.uid.value_or("")},
              {"controller", true},
              {"blockOwnerDeletion", true}};
}

// Listeners that cannot be planned give false here, without a message; build_children is what
// reports their error.
bool needs_certificate(const SojuBouncerSpec& spec, const BuildSettings& settings) {
  if (spec.tls) return true;
  if (!settings.default_issuer) return false;
  auto plans = plan_listeners(spec.listeners);
  return plans && std::ranges::any_of(*plans, [](const ListenerPlan& l) { return l.tls; });
}

// The pointers refer into this object, so it must outlive the list and stay in place. The
// controller also compares them with the address of `deployment` to tell which child it has
// applied.
std::vector<const Json*> Children::in_order() const {
  std::vector<const Json*> out{&db_secret, &config_secret};
  if (certificate) out.push_back(&*certificate);
  out.push_back(&service);
  out.push_back(&deployment);
  return out;
}

std::expected<Children, SpecError> build_children(const SojuBouncer& bouncer,
                                                  const BuildSettings& settings,
                                                  const BuildInput& input) {
  // The code below, helpers included, dereferences these three without asking again.
  if (!bouncer.metadata.name || !bouncer.metadata.namespace_ || !bouncer.metadata.uid)
    return std::unexpected(SpecError{"the bouncer has no name, namespace or uid"});
  const SojuBouncerSpec& spec = bouncer.spec;
  auto listeners = plan_listeners(spec.listeners);
  if (!listeners) return std::unexpected(listeners.error());
  const bool tls_listener =
      std::ranges::any_of(*listeners, [](const ListenerPlan& l) { return l.tls; });

  std::optional<IssuerRef> issuer;
  std::vector<std::string> dns_names;
  // The spec's own issuer wins and is used even when no listener speaks TLS; the default issuer
  // serves only bouncers with a TLS listener.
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
  // Database and role share one name. The controller derives the same name from the uid when it
  // makes the database, so the login written here fits it.
  DatabaseLogin login{settings.database_host,
                      settings.database_port,
                      database_name(*bouncer.metadata.uid),
                      database_name(*bouncer.metadata.uid),
                      input.db_password,
                      settings.database_sslmode};
  auto config =
      render_soju_config(spec, ConfigInput{*listeners, login, issuer.has_value(), input.oauth});
  if (!config) return std::unexpected(config.error());

  Children out;
  out.db_secret = secret(bouncer, names.db_secret,
                         {{"host", login.host},
                          {"port", std::to_string(login.port)},
                          {"dbname", login.database},
                          {"username", login.role},
                          {"password", login.password},
                          {"sslmode", login.sslmode}});
  out.config_secret = secret(bouncer, names.config_secret, {{std::string(kConfigFile), *config}});
  if (issuer) out.certificate = certificate(bouncer, names, *issuer, dns_names);
  out.service = service(bouncer, names, *listeners);
  // The configuration contains the database password and any OAuth credentials, so a change of
  // either alters the digest and restarts soju too.
  out.deployment =
      deployment(bouncer, names, settings, *listeners, issuer.has_value(), sha256_hex(*config));
  return out;
}

}  // namespace bouncer
