// Resource types and their paths.
#include "kube/resource.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "encoding/percent.hpp"

namespace kube {
namespace {

// Describes resource types and builds the API paths of their collections and objects.
// object_path() extends the result of collection_path(), which extends that of type_prefix(), and
// each checks the parts it adds. A part that fails comes back as an argument error that quotes it
// through shown(), and no path is built. The functions in `resources` supply ready-made types for
// these calls.
Error argument_error(std::string message) {
  Error error;
  error.kind = Error::Kind::argument;
  error.message = std::move(message);
  return error;
}

// Outside text in a message: quoted, control bytes escaped, long text cut.
std::string shown(std::string_view text) {
  // Counts bytes of input, before escaping turns one byte into four characters.
  constexpr std::size_t kMaxShown = 300;
  std::string out = "'";
  for (const char ch : text.substr(0, kMaxShown)) {
    // Where char is signed, bytes from 0x80 up are negative and would be escaped as control bytes
    // without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  out += text.size() > kMaxShown ? "'..." : "'";
  return out;
}

// Group, version and plural are ours (code, not input) but are checked all the same: a wrong
// one would silently address another path.
bool is_path_word(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// The core group has an empty name and its own root: "/api/v1", against "/apis/apps/v1" for a
// named group.
std::expected<std::string, Error> type_prefix(const ResourceType& type) {
  if (!(type.group.empty() || is_path_word(type.group)) || !is_path_word(type.version) ||
      !is_path_word(type.plural) || type.group == "." || type.group == "..")
    return std::unexpected(argument_error(
        fmt::format("resource type {}/{} {} is not a valid group, version and plural",
                    shown(type.group), shown(type.version), shown(type.plural))));
  if (type.group.empty()) return "/api/" + type.version;
  return "/apis/" + type.group + "/" + type.version;
}

ResourceType make(std::string group, std::string version, std::string plural, std::string kind,
                  bool namespaced) {
  return ResourceType{std::move(group), std::move(version), std::move(plural), std::move(kind),
                      namespaced};
}

}  // namespace

// Gives "v1" for the core group and "apps/v1" for a named one, the form that objects and owner
// references carry in apiVersion.
std::string ResourceType::api_version() const {
  return group.empty() ? version : group + "/" + version;
}

namespace resources {
// The last argument tells whether the objects live in a namespace. collection_path() refuses a
// namespace when it is false, and object_path() demands one when it is true.
ResourceType namespaces() { return make("", "v1", "namespaces", "Namespace", false); }
ResourceType config_maps() { return make("", "v1", "configmaps", "ConfigMap", true); }
ResourceType secrets() { return make("", "v1", "secrets", "Secret", true); }
ResourceType services() { return make("", "v1", "services", "Service", true); }
ResourceType pods() { return make("", "v1", "pods", "Pod", true); }
ResourceType persistent_volume_claims() {
  return make("", "v1", "persistentvolumeclaims", "PersistentVolumeClaim", true);
}
// Shares its plural and kind with events() below, but the group differs, so the two are served
// under different paths.
ResourceType core_events() { return make("", "v1", "events", "Event", true); }
ResourceType deployments() { return make("apps", "v1", "deployments", "Deployment", true); }
ResourceType leases() { return make("coordination.k8s.io", "v1", "leases", "Lease", true); }
ResourceType events() { return make("events.k8s.io", "v1", "events", "Event", true); }
ResourceType custom_resource_definitions() {
  return make("apiextensions.k8s.io", "v1", "customresourcedefinitions", "CustomResourceDefinition",
              false);
}
}  // namespace resources

// Asks only whether the name can be one path segment, not whether Kubernetes would accept it:
// "system:admin" passes and "a/b" does not. "." and ".." are refused because URL handling treats
// them as steps in the path.
bool is_valid_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return std::none_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return ch == '/' || ch == '%' || c < 0x20 || c == 0x7f;
  });
}

// A DNS label: 1 to 63 lower-case letters, digits or hyphens, with no hyphen at either end. Dots
// are refused, so no percent-encoding is needed in collection_path().
bool is_valid_namespace(std::string_view ns) {
  if (ns.empty() || ns.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(ns.front()) || !alnum(ns.back())) return false;
  return std::all_of(ns.begin(), ns.end(), [&](char c) { return alnum(c) || c == '-'; });
}

std::expected<std::string, Error> collection_path(const ResourceType& type, std::string_view ns) {
  auto prefix = type_prefix(type);
  if (!prefix) return prefix;
  if (!type.namespaced && !ns.empty())
    return std::unexpected(argument_error(fmt::format(
        "{} are cluster-scoped; namespace {} cannot be given", type.plural, shown(ns))));
  // For a namespaced type, an empty namespace means all of them: "/api/v1/pods" lists every pod,
  // "/api/v1/namespaces/prod/pods" those of one namespace.
  if (ns.empty()) return *prefix + "/" + type.plural;
  if (!is_valid_namespace(ns))
    return std::unexpected(
        argument_error(fmt::format("namespace {} is not a DNS label", shown(ns))));
  return fmt::format("{}/namespaces/{}/{}", *prefix, ns, type.plural);
}

std::expected<std::string, Error> object_path(const ResourceType& type, std::string_view ns,
                                              std::string_view name, std::string_view subresource) {
  // collection_path() accepts an empty namespace, so without this check the name would be appended
  // to the path for all namespaces.
  if (type.namespaced && ns.empty())
    return std::unexpected(argument_error(
        fmt::format("{} {} is namespaced; a namespace is needed", type.plural, shown(name))));
  auto collection = collection_path(type, ns);
  if (!collection) return collection;
  if (!is_valid_name(name))
    return std::unexpected(
        argument_error(fmt::format("name {} cannot be a path segment", shown(name))));
  // Names are sent percent-encoded: one that holds "?", "#" or a space stays one segment.
  std::string path =
      *collection + "/" + encoding::percent_encode(name, encoding::Unescaped::unreserved);
  // Optional and limited to one word, so a slash is refused. "status" on deployment "web" in
  // "prod" gives "/apis/apps/v1/namespaces/prod/deployments/web/status".
  if (!subresource.empty()) {
    if (!is_path_word(subresource))
      return std::unexpected(
          argument_error(fmt::format("subresource {} is not a word", shown(subresource))));
    path += "/" + std::string(subresource);
  }
  return path;
}

}  // namespace kube
