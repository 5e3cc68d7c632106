// Rendering a component's description into its Deployment, Service and claims, and the checks
// that keep a description from producing objects the API server would refuse.
#include "fleet_operator/lib.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <utility>

#include "kube/quantity.hpp"

namespace fleet_operator {
namespace {

// Checks a Component and renders it into JSON objects for Kubernetes. render_component is the way
// through: validate returns the first problem it finds, and only a component that passes is
// rendered into claims, a Deployment and, if it has ports, a Service. The render functions do no
// checks of their own, so whoever calls them directly must pass a valid component. The objects
// refer to each other by names computed here, with claim_name, labels_of and selector_of shared so
// that both ends agree.
constexpr std::string_view kTmpVolume = "tmp";

// Lower-case letters, digits and inner hyphens, 1 to 63 characters: "pics-2" passes, "-pics" and
// "Pics" do not. The empty check comes first because front() and back() need a character.
bool is_dns_label(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s.front()) || !alnum(s.back())) return false;
  return std::ranges::all_of(s, [&](char c) { return alnum(c) || c == '-'; });
}

// Checks the dot-separated parts one by one. "a.b" passes; "a..b" and "a." fail because a part is
// empty. The limit of 253 is for the whole name, and a single part has no limit of its own here.
bool is_dns_subdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part =
        s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(part.front()) || !alnum(part.back())) return false;
    if (!std::ranges::all_of(part, [&](char c) { return alnum(c) || c == '-'; })) return false;
    if (dot == std::string_view::npos) return true;
    // Moves past the dot just found. After a final dot, start equals the size, substr gives an
    // empty part, and the next round refuses it.
    start = dot + 1;
  }
}

// IANA service names, as Kubernetes checks port names.
bool is_port_name(std::string_view s) {
  if (s.empty() || s.size() > 15 || s.front() == '-' || s.back() == '-') return false;
  if (s.find("--") != std::string_view::npos) return false;
  bool letter = false;
  for (char c : s) {
    if (c >= 'a' && c <= 'z') {
      letter = true;
    } else if (!((c >= '0' && c <= '9') || c == '-')) {
      return false;
    }
  }
  // At least one letter is required, so "http-2" is a name but "8080" is not. This keeps a port
  // name from being mistaken for a port number where Kubernetes takes either.
  return letter;
}

bool is_env_name(std::string_view s) {
  if (s.empty() || (s.front() >= '0' && s.front() <= '9')) return false;
  // The cast matters: isalnum is undefined for negative values, which a plain char can hold for
  // bytes outside ASCII.
  return std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// Unlike an environment name, a key may start with a digit, and its length is limited.
bool is_secret_key(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  return std::ranges::all_of(s, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// Returns an unexpected rather than an expected, so any function whose error type is Error can
// return it directly.
std::unexpected<Error> fail(const Component& c, std::string what) {
  return std::unexpected(Error{"component \"" + c.name + "\": " + std::move(what)});
}

std::string in_quotes(std::string_view s) { return "\"" + std::string(s) + "\""; }

std::expected<void, Error> validate_probe(const Component& c, const HttpProbe& probe,
                                          std::string_view which) {
  std::string field(which);
  if (probe.path.empty() || probe.path.front() != '/')
    return fail(c, field + ".path " + in_quotes(probe.path) + " does not start with '/'");
  // Probes refer to a port by its name, not its number, so a component without ports cannot have a
  // probe.
  if (std::ranges::none_of(c.ports, [&](const auto& p) { return p.name == probe.port; }))
    return fail(c, field + ".port " + in_quotes(probe.port) + " names none of the ports");
  if (probe.initial_delay_seconds < 0 || probe.period_seconds < 1 || probe.timeout_seconds < 1 ||
      probe.failure_threshold < 1)
    return fail(c, field +
                       ": delays must not be negative, period, timeout and threshold at "
                       "least 1");
  return {};
}

std::expected<void, Error> validate_resources(const Component& c, const ResourceList& list,
                                              std::string_view which) {
  // Walks over pointers to the two optionals: the first star reaches the optional, the second its
  // text. An amount that is not given is fine, and zero is allowed; only negative or unreadable
  // amounts are refused.
  for (auto [key, value] : {std::pair{"cpu", &list.cpu}, std::pair{"memory", &list.memory}}) {
    if (!*value) continue;
    auto q = kube::parse_quantity(**value);
    if (!q || *q < 0)
      return fail(c,
                  std::string(which) + "." + key + " " + in_quotes(**value) + " is not a quantity");
  }
  return {};
}

// True when path is dir or lies below it, compared by whole path components: "/data/x" is under
// "/data", but "/database" is not, because the character after the prefix is 'b' and not '/'. dir
// must not be empty, since back() is called on it; validate refuses empty mount paths before it
// gets here.
bool is_under(std::string_view path, std::string_view dir) {
  return path == dir || (path.starts_with(dir) && path.size() > dir.size() &&
                         (dir.back() == '/' || path[dir.size()] == '/'));
}

Json probe_json(const HttpProbe& probe) {
  return {{"httpGet", {{"path", probe.path}, {"port", probe.port}, {"scheme", "HTTP"}}},
          {"initialDelaySeconds", probe.initial_delay_seconds},
          {"periodSeconds", probe.period_seconds},
          {"timeoutSeconds", probe.timeout_seconds},
          {"failureThreshold", probe.failure_threshold}};
}

// May return an empty object; container_of then leaves out the whole requests or limits field.
Json resource_list_json(const ResourceList& list) {
  Json out = Json::object();
  if (list.cpu) out["cpu"] = *list.cpu;
  if (list.memory) out["memory"] = *list.memory;
  return out;
}

Json metadata_of(const Component& c, std::string name) {
  return {{"name", std::move(name)}, {"namespace", c.namespace_}, {"labels", labels_of(c)}};
}

Json container_of(const Component& c) {
  Json container = {{"name", c.name}, {"image", c.image}, {"imagePullPolicy", "IfNotPresent"}};
  if (!c.args.empty()) container["args"] = c.args;
  if (!c.ports.empty()) {
    Json ports = Json::array();
    for (const auto& p : c.ports)
      ports.push_back({{"name", p.name}, {"containerPort", p.port}, {"protocol", "TCP"}});
    container["ports"] = std::move(ports);
  }
  if (!c.env.empty()) {
    Json env = Json::array();
    for (const auto& var : c.env) {
      if (const auto* plain = std::get_if<std::string>(&var.value)) {
        env.push_back({{"name", var.name}, {"value", *plain}});
      } else {
        // std::get throws if the value is neither a string nor a SecretKeyRef, so a further kind
        // of value needs a branch of its own. Only the reference is written to the manifest, never
        // the secret's content.
        const auto& ref = std::get<SecretKeyRef>(var.value);
        env.push_back(
            {{"name", var.name},
             {"valueFrom", {{"secretKeyRef", {{"name", ref.secret}, {"key", ref.key}}}}}});
      }
    }
    container["env"] = std::move(env);
  }
  if (c.liveness) container["livenessProbe"] = probe_json(*c.liveness);
  if (c.readiness) container["readinessProbe"] = probe_json(*c.readiness);
  Json resources = Json::object();
  if (auto r = resource_list_json(c.resources.requests); !r.empty()) resources["requests"] = r;
  if (auto l = resource_list_json(c.resources.limits); !l.empty()) resources["limits"] = l;
  if (!resources.empty()) container["resources"] = std::move(resources);
  // These settings take precedence over the pod's where both are set, so the user id here and in
  // render_deployment must stay the same. runAsNonRoot makes the kubelet refuse user 0, which
  // validate rules out beforehand.
  container["securityContext"] = {{"allowPrivilegeEscalation", false},
                                  {"readOnlyRootFilesystem", true},
                                  {"runAsNonRoot", true},
                                  {"runAsUser", c.user_id},
                                  {"runAsGroup", c.user_id},
                                  {"capabilities", {{"drop", {"ALL"}}}},
                                  {"seccompProfile", {{"type", "RuntimeDefault"}}}};
  // With a read-only root filesystem, /tmp is the writable place each container gets, volumes
  // aside. The mount's name must match the emptyDir volume that render_deployment adds.
  Json mounts = Json::array({{{"name", kTmpVolume}, {"mountPath", "/tmp"}}});
  for (const auto& v : c.volumes) mounts.push_back({{"name", v.name}, {"mountPath", v.mount_path}});
  container["volumeMounts"] = std::move(mounts);
  return container;
}

}  // namespace

// A mode added to the enum needs a case here and an entry in access_mode_from. Without the case it
// would be rendered as ReadWriteOnce by the last return.
std::string_view access_mode_name(AccessMode mode) {
  switch (mode) {
    case AccessMode::read_write_once:
      return "ReadWriteOnce";
    case AccessMode::read_only_many:
      return "ReadOnlyMany";
    case AccessMode::read_write_many:
      return "ReadWriteMany";
    case AccessMode::read_write_once_pod:
      return "ReadWriteOncePod";
  }
  return "ReadWriteOnce";
}

// The inverse of access_mode_name, found by trying each mode, so the spellings stand in one place.
// The match is exact and case-sensitive.
std::optional<AccessMode> access_mode_from(std::string_view name) {
  for (auto mode : {AccessMode::read_write_once, AccessMode::read_only_many,
                    AccessMode::read_write_many, AccessMode::read_write_once_pod})
    if (access_mode_name(mode) == name) return mode;
  return std::nullopt;
}

std::expected<void, Error> validate(const Component& c) {
  if (!is_dns_label(c.name))
    return fail(c, "the name is not a DNS label (lower-case letters, digits, '-', at most 63)");
  if (!is_dns_label(c.namespace_))
    return fail(c, "namespace " + in_quotes(c.namespace_) + " is not a DNS label");
  if (c.image.empty() || std::ranges::any_of(c.image, [](char ch) {
        return std::isspace(static_cast<unsigned char>(ch));
      }))
    return fail(c, "image " + in_quotes(c.image) + " is empty or holds white space");
  if (c.replicas < 0) return fail(c, "replicas " + std::to_string(c.replicas) + " is negative");
  if (!is_dns_subdomain(c.service_account))
    return fail(c, "service account " + in_quotes(c.service_account) + " is not a DNS name");
  // The pod runs with runAsNonRoot, so user 0 could never start.
  if (c.user_id <= 0)
    return fail(c, "user id " + std::to_string(c.user_id) + " is root or negative");

  // insert().second is false when the value was already there. Names must be unique because probes
  // and the Service find a port by name, and numbers because the Service offers each port under
  // its own number.
  std::set<std::string> port_names;
  std::set<std::uint16_t> port_numbers;
  for (const auto& p : c.ports) {
    if (!is_port_name(p.name))
      return fail(c, "port name " + in_quotes(p.name) + " is not a service name");
    if (p.port == 0) return fail(c, "port " + in_quotes(p.name) + " has number 0");
    if (!port_names.insert(p.name).second)
      return fail(c, "port name " + in_quotes(p.name) + " given twice");
    if (!port_numbers.insert(p.port).second)
      return fail(c, "port number " + std::to_string(p.port) + " given twice");
  }

  std::set<std::string> env_names;
  for (const auto& var : c.env) {
    if (!is_env_name(var.name))
      return fail(c, "environment name " + in_quotes(var.name) + " is not valid");
    if (!env_names.insert(var.name).second)
      return fail(c, "environment variable " + in_quotes(var.name) + " given twice");
    // Plain values are not checked; only references to secrets have a form to keep.
    if (const auto* ref = std::get_if<SecretKeyRef>(&var.value)) {
      if (!is_dns_subdomain(ref->secret))
        return fail(c, var.name + ": secret name " + in_quotes(ref->secret) + " is not a DNS name");
      if (!is_secret_key(ref->key))
        return fail(c, var.name + ": secret key " + in_quotes(ref->key) + " is not a valid key");
    }
  }

  if (c.liveness) {
    if (auto r = validate_probe(c, *c.liveness, "liveness"); !r) return r;
  }
  if (c.readiness) {
    if (auto r = validate_probe(c, *c.readiness, "readiness"); !r) return r;
  }
  if (auto r = validate_resources(c, c.resources.requests, "requests"); !r) return r;
  if (auto r = validate_resources(c, c.resources.limits, "limits"); !r) return r;

  std::set<std::string> volume_names;
  for (const auto& v : c.volumes) {
    // "tmp" is refused although it is a valid label, because render_deployment already uses that
    // name for the scratch volume.
    if (!is_dns_label(v.name) || v.name == kTmpVolume)
      return fail(c, "volume name " + in_quotes(v.name) + " is not a DNS label or is reserved");
    if (!volume_names.insert(v.name).second)
      return fail(c, "volume " + in_quotes(v.name) + " given twice");
    if (c.name.size() + 1 + v.name.size() > 253)
      return fail(c, "volume " + in_quotes(v.name) + ": the claim's name is too long");
    auto size = kube::parse_quantity(v.size);
    // Stricter than the cpu and memory checks: a claim of zero is refused too.
    if (!size || *size <= 0)
      return fail(c, "volume " + in_quotes(v.name) + ": size " + in_quotes(v.size) +
                         " is not a positive quantity");
    // No storage class is fine, and the claim then leaves the choice to the cluster. A class that
    // is given but empty is refused.
    if (v.storage_class && !is_dns_subdomain(*v.storage_class))
      return fail(c, "volume " + in_quotes(v.name) + ": storage class " +
                         in_quotes(*v.storage_class) + " is not a DNS name");
    // ".." is refused anywhere in the path, even inside a name as in "/data/a..b". Kubernetes does
    // not accept ':' in a mount path.
    if (v.mount_path.empty() || v.mount_path.front() != '/' || v.mount_path == "/" ||
        v.mount_path.find("..") != std::string::npos || v.mount_path.find(':') != std::string::npos)
      return fail(c, "volume " + in_quotes(v.name) + ": mount path " + in_quotes(v.mount_path) +
                         " is not an absolute path below /");
    // Tested in both directions, since a volume below /tmp and one mounted over a parent of it
    // would both clash with the scratch mount.
    if (is_under(v.mount_path, "/tmp") || is_under("/tmp", v.mount_path))
      return fail(c, "volume " + in_quotes(v.name) + ": mount path " + in_quotes(v.mount_path) +
                         " overlaps /tmp, the pod's scratch space");
  }
  // Each pair is seen in both orders, so one call to is_under per round is enough. With "/data"
  // and "/data/pics" the round that has "/data/pics" as a reports the overlap. Comparing addresses
  // skips a volume against itself, while two volumes with equal paths are still caught.
  for (const auto& a : c.volumes)
    for (const auto& b : c.volumes)
      if (&a != &b && is_under(a.mount_path, b.mount_path))
        return fail(c, "volumes " + in_quotes(a.name) + " and " + in_quotes(b.name) +
                           " are mounted at overlapping paths");
  return {};
}

Json labels_of(const Component& c) {
  return {{"app.kubernetes.io/name", c.name},
          {"app.kubernetes.io/part-of", kPartOf},
          {"app.kubernetes.io/managed-by", kManagedBy}};
}

// Must stay a subset of labels_of, or the Deployment would not match its own pods and the API
// server would refuse it. The selector of an existing Deployment cannot be changed, so another
// label here would block updates of those already running.
Json selector_of(const Component& c) {
  return {{"app.kubernetes.io/name", c.name}, {"app.kubernetes.io/part-of", kPartOf}};
}

// Used for the claim and for the pod's reference to it, so the two always agree: component "pics"
// with volume "data" gives "pics-data". Another scheme would point pods at new, empty claims.
std::string claim_name(const Component& c, const PersistentVolume& v) {
  return c.name + "-" + v.name;
}

Json render_deployment(const Component& c) {
  // A volume with one of these modes may be tied to one node or one pod. A rolling update starts
  // the new pod while the old one still holds the volume, and the new one could wait without end.
  // Recreate stops the old pod first, at the price of a short gap. The shared modes keep the
  // rolling update.
  const bool exclusive_volume = std::ranges::any_of(c.volumes, [](const auto& v) {
    return v.access_mode == AccessMode::read_write_once ||
           v.access_mode == AccessMode::read_write_once_pod;
  });
  Json volumes = Json::array({{{"name", kTmpVolume}, {"emptyDir", Json::object()}}});
  for (const auto& v : c.volumes)
    volumes.push_back(
        {{"name", v.name}, {"persistentVolumeClaim", {{"claimName", claim_name(c, v)}}}});

  // The API token is mounted only for components that ask for API access. fsGroup gives the
  // process's group access to volumes that support ownership changes, which a non-root user needs
  // in order to write there.
  Json pod_spec = {{"serviceAccountName", c.service_account},
                   {"automountServiceAccountToken", c.api_access},
                   {"securityContext",
                    {{"runAsNonRoot", true},
                     {"runAsUser", c.user_id},
                     {"runAsGroup", c.user_id},
                     {"fsGroup", c.user_id},
                     {"seccompProfile", {{"type", "RuntimeDefault"}}}}},
                   {"containers", Json::array({container_of(c)})},
                   {"volumes", std::move(volumes)}};

  return {
      {"apiVersion", "apps/v1"},
      {"kind", "Deployment"},
      {"metadata", metadata_of(c, c.name)},
      {"spec",
       {{"replicas", c.replicas},
        {"selector", {{"matchLabels", selector_of(c)}}},
        {"strategy", {{"type", exclusive_volume ? "Recreate" : "RollingUpdate"}}},
        {"template", {{"metadata", {{"labels", labels_of(c)}}}, {"spec", std::move(pod_spec)}}}}}};
}

// Without ports there is no Service, since Kubernetes requires at least one port unless the
// Service is headless.
std::optional<Json> render_service(const Component& c) {
  if (c.ports.empty()) return std::nullopt;
  Json ports = Json::array();
  // targetPort is the port's name, resolved against the names container_of gives the container
  // ports, so both must use p.name.
  for (const auto& p : c.ports)
    ports.push_back(
        {{"name", p.name}, {"port", p.port}, {"targetPort", p.name}, {"protocol", "TCP"}});
  return Json{
      {"apiVersion", "v1"},
      {"kind", "Service"},
      {"metadata", metadata_of(c, c.name)},
      {"spec", {{"type", "ClusterIP"}, {"selector", selector_of(c)}, {"ports", std::move(ports)}}}};
}

std::vector<Json> render_claims(const Component& c) {
  std::vector<Json> claims;
  for (const auto& v : c.volumes) {
    // The braces around the single mode name make a JSON array of one string, the form accessModes
    // needs.
    Json spec = {{"accessModes", {access_mode_name(v.access_mode)}},
                 {"resources", {{"requests", {{"storage", v.size}}}}}};
    if (v.storage_class) spec["storageClassName"] = *v.storage_class;
    claims.push_back({{"apiVersion", "v1"},
                      {"kind", "PersistentVolumeClaim"},
                      {"metadata", metadata_of(c, claim_name(c, v))},
                      {"spec", std::move(spec)}});
  }
  return claims;
}

// The order of the result is the order in which objects are applied: claims first, so they exist
// when the Deployment's pods ask for them, then the Deployment, then the Service. One volume and
// one port give three objects.
std::expected<std::vector<Json>, Error> render_component(const Component& c) {
  if (auto r = validate(c); !r) return std::unexpected(r.error());
  auto objects = render_claims(c);
  objects.push_back(render_deployment(c));
  if (auto service = render_service(c)) objects.push_back(std::move(*service));
  return objects;
}

}  // namespace fleet_operator
