// Reading deploy/platform.json and rendering the whole platform from it.
#include "fleet_operator/platform.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <strict_json/strict_json.hpp>
#include <utility>

namespace fleet_operator {
namespace {

// The file's form of an environment variable: {"name", "value"} or
// {"name", "secret": {"name", "key"}}, exactly one of the two.
struct EnvEntry {
  std::string name;
  // Two optionals, not a variant, so that the reader below can detect an entry that gives both
  // forms or neither.
  std::optional<std::string> value;
  struct SecretRef {
    std::string name;
    std::string key;
  };
  std::optional<SecretRef> secret;
};

// Picks the permissions out of a component's JSON object. They are kept apart from Component,
// whose rendering into a Deployment, Service and claims does not use them; read_platform joins the
// two in a PlatformComponent.
struct ComponentPermissions {
  std::optional<Permissions> permissions;
};

// Components stay as raw JSON here so that read_platform can read each one on its own and put its
// index in the message, as in "components[2]: ...".
struct PlatformFile {
  std::vector<Namespace> namespaces;
  std::vector<strict_json::Json> components;  // read twice: as Component and as permissions
};

}  // namespace
}  // namespace fleet_operator

namespace sj = strict_json;
namespace fo = fleet_operator;

// These specialisations stand between the two halves of fleet_operator because a specialisation of
// a strict_json template cannot be declared inside another namespace. They must also come before
// read_platform, since a template has to be specialised before its first use would instantiate it.
template <>
struct sj::Shape<fo::ContainerPort> {
  static constexpr std::string_view name = "port";
  using R = fo::ContainerPort;
  static constexpr auto fields = std::tuple{field("name", &R::name), field("port", &R::port)};
};

template <>
struct sj::Shape<fo::EnvEntry::SecretRef> {
  static constexpr std::string_view name = "secret";
  using R = fo::EnvEntry::SecretRef;
  static constexpr auto fields = std::tuple{field("name", &R::name), field("key", &R::key)};
};

template <>
struct sj::Shape<fo::EnvEntry> {
  static constexpr std::string_view name = "env";
  using R = fo::EnvEntry;
  static constexpr auto fields =
      std::tuple{field("name", &R::name), field("value", &R::value), field("secret", &R::secret)};
};

// Has a reader of its own because the file's two optional keys become one variant. The entry is
// read as an EnvEntry first, then converted.
template <>
struct sj::Reader<fo::EnvVar> {
  static Result<void> read(const Json& value, fo::EnvVar& out) {
    fo::EnvEntry entry;
    if (auto r = read_into(value, entry); !r) return r;
    // The two are equal exactly when both forms are given or both are missing; either case is
    // refused. After this test a missing value means that entry.secret is set, which the else
    // branch below relies on.
    if (entry.value.has_value() == entry.secret.has_value())
      return std::unexpected(Error{
          "", "environment variable \"" + entry.name + "\" needs exactly one of value, secret"});
    out.name = entry.name;
    if (entry.value)
      out.value = *entry.value;
    else
      out.value = fo::SecretKeyRef{entry.secret->name, entry.secret->key};
    return {};
  }
};

template <>
struct sj::Shape<fo::HttpProbe> {
  static constexpr std::string_view name = "probe";
  using R = fo::HttpProbe;
  static constexpr auto fields =
      std::tuple{field("path", &R::path),
                 field("port", &R::port),
                 defaulted("initial_delay_seconds", &R::initial_delay_seconds),
                 defaulted("period_seconds", &R::period_seconds),
                 defaulted("timeout_seconds", &R::timeout_seconds),
                 defaulted("failure_threshold", &R::failure_threshold)};
};

template <>
struct sj::Shape<fo::ResourceList> {
  static constexpr std::string_view name = "resource list";
  using R = fo::ResourceList;
  static constexpr auto fields = std::tuple{field("cpu", &R::cpu), field("memory", &R::memory)};
};

template <>
struct sj::Shape<fo::Resources> {
  static constexpr std::string_view name = "resources";
  using R = fo::Resources;
  static constexpr auto fields =
      std::tuple{defaulted("requests", &R::requests), defaulted("limits", &R::limits)};
};

// The file uses the Kubernetes spellings, such as "ReadWriteOnce", and access_mode_from decides
// which are known. out is left untouched when the text is not one of them.
template <>
struct sj::Reader<fo::AccessMode> {
  static Result<void> read(const Json& value, fo::AccessMode& out) {
    std::string text;
    if (auto r = read_into(value, text); !r) return r;
    auto mode = fo::access_mode_from(text);
    if (!mode) return std::unexpected(Error{"", "unknown access mode \"" + text + "\""});
    out = *mode;
    return {};
  }
};

template <>
struct sj::Shape<fo::PersistentVolume> {
  static constexpr std::string_view name = "volume";
  using R = fo::PersistentVolume;
  static constexpr auto fields = std::tuple{
      field("name", &R::name), field("size", &R::size), field("storage_class", &R::storage_class),
      defaulted("access_mode", &R::access_mode), field("mount_path", &R::mount_path)};
};

// The key "namespace" goes to namespace_, as namespace is a keyword in C++. "permissions" is not
// listed here; ComponentPermissions takes it from the same JSON object.
template <>
struct sj::Shape<fo::Component> {
  static constexpr std::string_view name = "component";
  using R = fo::Component;
  static constexpr auto fields = std::tuple{field("name", &R::name),
                                            field("namespace", &R::namespace_),
                                            field("image", &R::image),
                                            defaulted("replicas", &R::replicas),
                                            defaulted("args", &R::args),
                                            defaulted("ports", &R::ports),
                                            defaulted("env", &R::env),
                                            field("liveness", &R::liveness),
                                            field("readiness", &R::readiness),
                                            defaulted("resources", &R::resources),
                                            field("service_account", &R::service_account),
                                            defaulted("api_access", &R::api_access),
                                            defaulted("user_id", &R::user_id),
                                            defaulted("volumes", &R::volumes)};
};

template <>
struct sj::Shape<fo::PolicyRule> {
  static constexpr std::string_view name = "rule";
  using R = fo::PolicyRule;
  static constexpr auto fields =
      std::tuple{field("api_groups", &R::api_groups), field("resources", &R::resources),
                 field("verbs", &R::verbs)};
};

template <>
struct sj::Shape<fo::NamespaceRules> {
  static constexpr std::string_view name = "namespace rules";
  using R = fo::NamespaceRules;
  static constexpr auto fields =
      std::tuple{field("namespace", &R::namespace_), field("rules", &R::rules)};
};

// Rules under "cluster" end up in one ClusterRole for the component, and each entry under
// "namespaces" in a Role in that namespace.
template <>
struct sj::Shape<fo::Permissions> {
  static constexpr std::string_view name = "permissions";
  using R = fo::Permissions;
  static constexpr auto fields =
      std::tuple{defaulted("cluster", &R::cluster), defaulted("namespaces", &R::namespaces)};
};

template <>
struct sj::Shape<fo::ComponentPermissions> {
  static constexpr std::string_view name = "component";
  using R = fo::ComponentPermissions;
  static constexpr auto fields = std::tuple{field("permissions", &R::permissions)};
};

template <>
struct sj::Shape<fo::Namespace> {
  static constexpr std::string_view name = "namespace";
  using R = fo::Namespace;
  static constexpr auto fields =
      std::tuple{field("name", &R::name), defaulted("labels", &R::labels)};
};

template <>
struct sj::Shape<fo::PlatformFile> {
  static constexpr std::string_view name = "platform";
  using R = fo::PlatformFile;
  static constexpr auto fields =
      std::tuple{field("namespaces", &R::namespaces), field("components", &R::components)};
};

namespace fleet_operator {
namespace {

// Used bare as the apiGroup of a roleRef, and with "/v1" added as the apiVersion of the objects
// themselves.
constexpr std::string_view kRbacGroup = "rbac.authorization.k8s.io";
// A closed list, so a mistyped verb is refused when the file is read, where RBAC itself would
// accept it and simply grant nothing. Special verbs such as "impersonate" or "escalate" are not in
// it and are refused too.
const std::set<std::string, std::less<>> kVerbs = {"get",    "list",  "watch",  "create",
                                                   "update", "patch", "delete", "deletecollection"};

// Adds no prefix, unlike the function of the same name in lib.cpp, so callers here name the
// component or namespace themselves. Both have internal linkage and do not clash.
std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error{std::move(message)});
}

// An empty rule list passes, but a rule with any of its three lists empty does not. owner is the
// start of the message and says whose rules failed and for which scope.
std::expected<void, Error> check_rules(const std::string& owner,
                                       const std::vector<PolicyRule>& rules) {
  for (const auto& rule : rules) {
    if (rule.api_groups.empty() || rule.resources.empty() || rule.verbs.empty())
      return fail(owner + ": a rule needs api_groups, resources and verbs");
    for (const auto* list : {&rule.api_groups, &rule.resources, &rule.verbs})
      for (const auto& item : *list)
        if (item.find('*') != std::string::npos)
          return fail(owner + ": wildcard \"" + item + "\" in a rule; name each resource and verb");
    for (const auto& verb : rule.verbs)
      if (!kVerbs.contains(verb)) return fail(owner + ": unknown verb \"" + verb + "\"");
  }
  return {};
}

// Gives the same three labels as labels_of but needs only the name. A label changed in one should
// be changed in the other, or a component's objects will no longer carry the same set.
Json component_labels(const std::string& name) {
  return {{"app.kubernetes.io/name", name},
          {"app.kubernetes.io/part-of", kPartOf},
          {"app.kubernetes.io/managed-by", kManagedBy}};
}

Json rules_json(const std::vector<PolicyRule>& rules) {
  Json out = Json::array();
  for (const auto& r : rules)
    out.push_back({{"apiGroups", r.api_groups}, {"resources", r.resources}, {"verbs", r.verbs}});
  return out;
}

// The namespace is the component's own, where its account lives, not the one in which rights are
// granted. A RoleBinding elsewhere can therefore still point back to this account.
Json subject_of(const Component& c) {
  return Json::array(
      {{{"kind", "ServiceAccount"}, {"name", c.service_account}, {"namespace", c.namespace_}}});
}

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, so each char passes through unsigned
  // char.
  for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return text;
}

}  // namespace

// Reads the text, settles the namespaces, then takes the components one at a time, since their
// checks look names up in the finished namespace set. The first fault ends the reading and no
// partial platform is returned. render_platform relies on what is checked here and cannot report
// an error.
std::expected<Platform, Error> read_platform(std::string_view json_text) {
  auto file = sj::parse_as<PlatformFile>(json_text);
  if (!file) return fail("platform description: " + file.error().message());
  Platform platform;
  // Moves from this one member only; file->components is still read in the loop below.
  platform.namespaces = std::move(file->namespaces);
  std::set<std::string> namespaces;
  for (const auto& ns : platform.namespaces) {
    if (!namespaces.insert(ns.name).second)
      return fail("namespace \"" + ns.name + "\" given twice");
    // The placeholder fields are valid and the rest keep their defaults, so a failure is put down
    // to the namespace. This holds only while a default Component passes validate; a new required
    // field there needs a placeholder here too.
    Component probe;  // the namespace rule is the component namespace's rule
    probe.name = "x";
    probe.namespace_ = ns.name;
    probe.image = "x";
    probe.service_account = "x";
    if (!validate(probe)) return fail("namespace \"" + ns.name + "\" is not a DNS label");
  }
  std::set<std::string> names;
  for (std::size_t i = 0; i < file->components.size(); ++i) {
    const auto& entry = file->components[i];
    auto component = sj::read_as<Component>(entry);
    if (!component)
      return fail("platform description: components[" + std::to_string(i) +
                  "]: " + component.error().message());
    auto extra = sj::read_as<ComponentPermissions>(entry);
    if (!extra)
      return fail("platform description: components[" + std::to_string(i) +
                  "]: " + extra.error().message());
    // A component without a permissions key gets empty Permissions, which produce no RBAC objects.
    PlatformComponent pc{std::move(*component), extra->permissions.value_or(Permissions{})};
    // Refers into pc, so it must not be used after pc is moved into the platform at the end of the
    // loop body.
    const std::string& name = pc.component.name;
    // The message already names the component, so it is passed on unchanged.
    if (auto r = validate(pc.component); !r) return std::unexpected(r.error());
    // Names must be unique across the whole platform, not just within a namespace. ClusterRoles
    // and Roles are named after the component alone, so two components called "web" in different
    // namespaces could produce the same object.
    if (!names.insert(name).second) return fail("component \"" + name + "\" given twice");
    if (!namespaces.contains(pc.component.namespace_))
      return fail("component \"" + name + "\": namespace \"" + pc.component.namespace_ +
                  "\" is not among the platform's namespaces");
    // Without api_access the pod is rendered with no mounted account token, so permissions would
    // have no credentials to go with. The reverse, api_access without permissions, is accepted.
    const bool uses_api = !pc.permissions.cluster.empty() || !pc.permissions.namespaces.empty();
    if (uses_api && !pc.component.api_access)
      return fail("component \"" + name + "\" has permissions but no api_access");
    if (auto r = check_rules("component \"" + name + "\" (cluster)", pc.permissions.cluster); !r)
      return std::unexpected(r.error());
    // Starts empty for each component. A namespace may appear once, because each entry becomes a
    // Role named after the component, and two entries would give two Roles of the same name in one
    // place.
    std::set<std::string> granted;
    for (const auto& nr : pc.permissions.namespaces) {
      if (!namespaces.contains(nr.namespace_))
        return fail("component \"" + name + "\": rules for namespace \"" + nr.namespace_ +
                    "\", which is not among the platform's namespaces");
      if (!granted.insert(nr.namespace_).second)
        return fail("component \"" + name + "\": rules for namespace \"" + nr.namespace_ +
                    "\" given twice");
      if (auto r = check_rules("component \"" + name + "\" (" + nr.namespace_ + ")", nr.rules); !r)
        return std::unexpected(r.error());
    }
    platform.components.push_back(std::move(pc));
  }
  return platform;
}

// Collects the objects by kind over all components and joins the groups at the end, so that what
// others depend on comes first: namespaces before their contents, accounts before bindings, claims
// before Deployments. Applying the result in order relies on this. Within a group the
// description's order is kept.
std::vector<Json> render_platform(const Platform& platform) {
  std::vector<Json> namespaces, accounts, cluster_rbac, rbac, claims, deployments, services;
  for (const auto& ns : platform.namespaces) {
    Json labels = {{"app.kubernetes.io/part-of", kPartOf},
                   {"app.kubernetes.io/managed-by", kManagedBy}};
    // Assigned after the two fixed labels, so a described label with the same key replaces the
    // fixed value.
    for (const auto& [key, value] : ns.labels) labels[key] = value;
    namespaces.push_back({{"apiVersion", "v1"},
                          {"kind", "Namespace"},
                          {"metadata", {{"name", ns.name}, {"labels", std::move(labels)}}}});
  }
  // Components in one namespace may share a service account, which must be rendered once. The
  // first of them supplies its labels and token setting; the others are unaffected by that
  // setting, as each pod states its own.
  std::set<std::pair<std::string, std::string>> seen_accounts;
  for (const auto& [c, permissions] : platform.components) {
    if (seen_accounts.emplace(c.namespace_, c.service_account).second) {
      accounts.push_back({{"apiVersion", "v1"},
                          {"kind", "ServiceAccount"},
                          {"metadata",
                           {{"name", c.service_account},
                            {"namespace", c.namespace_},
                            {"labels", component_labels(c.name)}}},
                          {"automountServiceAccountToken", c.api_access}});
    }
    const std::string rbac_api = std::string(kRbacGroup) + "/v1";
    if (!permissions.cluster.empty()) {
      // Cluster-scoped objects share one name space with everything else in the cluster, hence the
      // kPartOf prefix. The Roles below are confined to a namespace and use the component's name
      // alone.
      const std::string role = std::string(kPartOf) + "-" + c.name;
      cluster_rbac.push_back({{"apiVersion", rbac_api},
                              {"kind", "ClusterRole"},
                              {"metadata", {{"name", role}, {"labels", component_labels(c.name)}}},
                              {"rules", rules_json(permissions.cluster)}});
      cluster_rbac.push_back(
          {{"apiVersion", rbac_api},
           {"kind", "ClusterRoleBinding"},
           {"metadata", {{"name", role}, {"labels", component_labels(c.name)}}},
           {"subjects", subject_of(c)},
           {"roleRef", {{"apiGroup", kRbacGroup}, {"kind", "ClusterRole"}, {"name", role}}}});
    }
    // The Role and its binding both live in nr.namespace_, because a roleRef of kind Role is
    // looked up in the binding's own namespace. The subject may come from another one: a component
    // in "a" with rules for "b" gets both objects in "b".
    for (const auto& nr : permissions.namespaces) {
      rbac.push_back(
          {{"apiVersion", rbac_api},
           {"kind", "Role"},
           {"metadata",
            {{"name", c.name}, {"namespace", nr.namespace_}, {"labels", component_labels(c.name)}}},
           {"rules", rules_json(nr.rules)}});
      rbac.push_back(
          {{"apiVersion", rbac_api},
           {"kind", "RoleBinding"},
           {"metadata",
            {{"name", c.name}, {"namespace", nr.namespace_}, {"labels", component_labels(c.name)}}},
           {"subjects", subject_of(c)},
           {"roleRef", {{"apiGroup", kRbacGroup}, {"kind", "Role"}, {"name", c.name}}}});
    }
    // Calls the separate renderers and not render_component, which would validate again and return
    // the kinds mixed, where here they go to separate groups.
    for (auto& claim : render_claims(c)) claims.push_back(std::move(claim));
    deployments.push_back(render_deployment(c));
    if (auto service = render_service(c)) services.push_back(std::move(*service));
  }
  std::vector<Json> out;
  // This list fixes the order of the output. A new group has to be placed after whatever its
  // objects refer to.
  for (auto* group :
       {&namespaces, &accounts, &cluster_rbac, &rbac, &claims, &deployments, &services})
    for (auto& object : *group) out.push_back(std::move(object));
  return out;
}

// Builds number, kind, namespace and name: index 7 for Deployment "web" in namespace "shop" gives
// "07-deployment-shop-web.json". The number keeps the apply order visible in a sorted directory
// listing.
std::string manifest_file_name(std::size_t index, const Json& object) {
  std::string number = std::to_string(index);
  // Pads to two digits; a number that already has two or more is left as it is, and the size test
  // keeps the unsigned subtraction from wrapping.
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  // The object is const, so this lookup cannot add a missing key: "metadata" must be there, as it
  // is in each object rendered above.
  const Json& meta = object["metadata"];
  std::string name = number + "-" + lower(object.value("kind", "object"));
  // Namespaces, ClusterRoles and ClusterRoleBindings carry no namespace in their metadata, so that
  // part is left out for them, as in "00-namespace-shop.json".
  if (meta.contains("namespace")) name += "-" + meta.value("namespace", "");
  return name + "-" + meta.value("name", "") + ".json";
}

}  // namespace fleet_operator
