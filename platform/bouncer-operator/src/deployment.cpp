// The Deployment that runs soju for a bouncer.
#include "deployment.hpp"

namespace bouncer {
namespace {

Json resource_list(const std::optional<ResourceList>& list) {
  Json out = Json::object();
  if (!list) return out;
  if (list->memory) out["memory"] = *list->memory;
  if (list->cpu) out["cpu"] = *list->cpu;
  return out;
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

}  // namespace

Json build_deployment(const SojuBouncer& bouncer, const ChildNames& names,
                      const BuildSettings& settings, const std::vector<ListenerPlan>& listeners,
                      bool tls, bool initial_user, const std::string& config_digest,
                      const std::string& tls_digest) {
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

}  // namespace bouncer
