// Applying rendered objects: read the live object, compare the fields we own, write only on a
// difference. Claims get their own rules so that no data is ever lost through them.
#include "fleet_operator/apply.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace fleet_operator {
namespace {

// Planning is kept apart from talking to the cluster. plan_change() and its helpers are pure
// functions over JSON: they hash the desired object, compare it with the live one and return a
// Change holding the body to send. The coroutine apply() finds the kind in the table below,
// fetches the live object, asks for a plan and sends it, going round again on a conflict. The
// digest ties runs together: each body that creates or replaces an object stores it as an
// annotation, and the next run compares against it.
struct KnownKind {
  std::string_view group;
  std::string_view version;
  std::string_view kind;
  std::string_view plural;
  bool namespaced;
};

// A kind missing here makes apply() stop with an error, so a newly rendered kind needs a row. The
// last column decides whether apply() passes the object's namespace or an empty one.
constexpr std::array kKnownKinds = {
    KnownKind{"", "v1", "Namespace", "namespaces", false},
    KnownKind{"", "v1", "ServiceAccount", "serviceaccounts", true},
    KnownKind{"", "v1", "Service", "services", true},
    KnownKind{"", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", true},
    KnownKind{"", "v1", "ConfigMap", "configmaps", true},
    KnownKind{"apps", "v1", "Deployment", "deployments", true},
    KnownKind{"rbac.authorization.k8s.io", "v1", "Role", "roles", true},
    KnownKind{"rbac.authorization.k8s.io", "v1", "RoleBinding", "rolebindings", true},
    KnownKind{"rbac.authorization.k8s.io", "v1", "ClusterRole", "clusterroles", false},
    KnownKind{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", "clusterrolebindings",
              false},
    KnownKind{"apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions",
              false},
};

bool is_quantity_parent(std::string_view key) {
  return key == "requests" || key == "limits" || key == "capacity";
}

// Walks `desired` and looks up each part in `live`, so keys found only in `live` are ignored.
// `quantities` turns true below a key such as "limits" and stays true for nested objects, but
// array elements start again with false. Under "requests", cpu "0.5" matches a live "500m" because
// both parse to 500000000; elsewhere those strings differ.
bool covers_at(const Json& live, const Json& desired, bool quantities) {
  if (desired.is_object()) {
    if (!live.is_object()) return false;
    for (const auto& [key, value] : desired.items()) {
      auto it = live.find(key);
      if (it == live.end() || !covers_at(*it, value, quantities || is_quantity_parent(key)))
        return false;
    }
    return true;
  }
  if (desired.is_array()) {
    if (!live.is_array() || live.size() != desired.size()) return false;
    for (std::size_t i = 0; i < desired.size(); ++i)
      if (!covers_at(live[i], desired[i], false)) return false;
    return true;
  }
  // Falls through to plain equality when either text does not parse, so two identical malformed
  // strings still match.
  if (quantities && desired.is_string() && live.is_string()) {
    auto a = parse_quantity(desired.get_ref<const std::string&>());
    auto b = parse_quantity(live.get_ref<const std::string&>());
    if (a && b) return *a == *b;
  }
  return live == desired;
}

// Returns a reference into `object`, or to a shared empty object when the metadata is missing or
// not an object. The result must not outlive `object`.
const Json& metadata_of(const Json& object) {
  static const Json empty = Json::object();
  auto it = object.find("metadata");
  return it != object.end() && it->is_object() ? *it : empty;
}

std::string describe(const Json& object) {
  const Json& meta = metadata_of(object);
  std::string where = meta.value("namespace", "");
  return object.value("kind", "object") + " " + (where.empty() ? "" : where + "/") +
         meta.value("name", "");
}

// An empty result stands for "no digest". It can never equal a computed one, which is always 16
// hex digits, so an object that lacks the annotation is written once even if all its fields
// already match.
std::string live_digest(const Json& live) {
  const Json* annotations = nullptr;
  if (auto m = live.find("metadata"); m != live.end() && m->is_object())
    if (auto a = m->find("annotations"); a != m->end() && a->is_object()) annotations = &*a;
  if (!annotations) return {};
  auto it = annotations->find(std::string(kDigestAnnotation));
  return it != annotations->end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Labels and annotations we set are present; the digest matches.
bool metadata_in_line(const Json& desired, const Json& live, const std::string& digest) {
  const Json& want = metadata_of(desired);
  const Json& have = metadata_of(live);
  for (const char* key : {"labels", "annotations"}) {
    if (!want.contains(key)) continue;
    if (!have.contains(key) || !covers_at(have[key], want[key], false)) return false;
  }
  return live_digest(live) == digest;
}

// Metadata is skipped because metadata_in_line() judges it by other rules. Top-level parts that
// only the live object has, such as a status, are not looked at.
bool owned_fields_in_line(const Json& desired, const Json& live) {
  for (const auto& [key, value] : desired.items()) {
    if (key == "metadata" || key == "apiVersion" || key == "kind") continue;
    auto it = live.find(key);
    if (it == live.end() || !covers_at(*it, value, false)) return false;
  }
  return true;
}

Json with_digest(Json object, const std::string& digest) {
  object["metadata"]["annotations"][std::string(kDigestAnnotation)] = digest;
  return object;
}

// Labels and annotations others added are kept; ours win.
Json merged_map(const Json& live_meta, const Json& desired_meta, const char* key) {
  Json out = Json::object();
  if (live_meta.contains(key) && live_meta[key].is_object()) out = live_meta[key];
  if (desired_meta.contains(key)) out.update(desired_meta[key]);
  return out;
}

// Builds the whole body for a PUT. Anything in the live spec that `desired` leaves out is dropped
// by it, which is how a removed field disappears, so what must survive has to be copied over here.
Json replacement(const Json& desired, const Json& live, const std::string& digest) {
  Json body = desired;
  const Json& live_meta = metadata_of(live);
  Json& meta = body["metadata"];
  // With the version that was read, the API server refuses the PUT if the object has changed
  // since; apply() relies on that conflict to plan again.
  meta["resourceVersion"] = live_meta.value("resourceVersion", "");
  // The right-hand side is evaluated before meta["labels"] is created, so merged_map() still sees
  // a missing map as missing rather than as null.
  meta["labels"] = merged_map(live_meta, meta, "labels");
  meta["annotations"] = merged_map(live_meta, meta, "annotations");
  meta["annotations"][std::string(kDigestAnnotation)] = digest;
  if (meta["labels"].empty()) meta.erase("labels");
  if (desired.value("kind", "") == "Service" && live.contains("spec")) {
    // Addresses the cluster allocated stay the Service's for its whole life.
    for (const char* key :
         {"clusterIP", "clusterIPs", "ipFamilies", "ipFamilyPolicy", "healthCheckNodePort"})
      if (live["spec"].contains(key) && !body["spec"].contains(key))
        body["spec"][key] = live["spec"][key];
  }
  return body;
}

// Follows the keys down and gives nullptr as soon as one is missing or its parent is not an
// object. The pointer leads into `object` and is valid only as long as that is unchanged.
const Json* at_path(const Json& object, std::initializer_list<const char*> path) {
  const Json* at = &object;
  for (const char* key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// Every refusal comes before the patch is started, so an error never carries a partial change. For
// a live claim of 10Gi, a wanted 5Gi is an error, 10Gi leaves the size out of the patch, and 20Gi
// puts it in.
std::expected<Change, Error> plan_claim(const Json& desired, const Json& live,
                                        const std::string& digest) {
  const std::string claim = "persistent volume claim " +
                            desired["metadata"].value("namespace", "") + "/" +
                            desired["metadata"].value("name", "");
  const Json* want_size = at_path(desired, {"spec", "resources", "requests", "storage"});
  const Json* have_size = at_path(live, {"spec", "resources", "requests", "storage"});
  if (!want_size || !want_size->is_string())
    return std::unexpected(Error{claim + ": the description gives no size"});
  if (!have_size || !have_size->is_string())
    return std::unexpected(Error{claim + ": the live claim has no requested size"});
  auto want = parse_quantity(want_size->get_ref<const std::string&>());
  auto have = parse_quantity(have_size->get_ref<const std::string&>());
  if (!want || !have)
    return std::unexpected(Error{claim + ": size " + want_size->get<std::string>() + " or " +
                                 have_size->get<std::string>() + " is not a quantity"});
  if (*want < *have)
    return std::unexpected(Error{claim + ": the description asks for " +
                                 want_size->get<std::string>() + " but the claim holds " +
                                 have_size->get<std::string>() +
                                 "; a claim is never shrunk (its data would not fit)"});
  // Class and access modes cannot change on a bound claim; rewriting them would mean a new
  // claim, that is a new, empty volume.
  for (const char* key : {"storageClassName", "accessModes"}) {
    const Json* w = at_path(desired, {"spec", key});
    const Json* h = at_path(live, {"spec", key});
    // Only what the description sets is compared. Without a storage class in the description, the
    // one the cluster filled in is accepted.
    if (w && (!h || *w != *h))
      return std::unexpected(Error{
          claim + ": " + key + " " + w->dump() + " differs from the claim's " +
          (h ? h->dump() : std::string("(none)")) + "; it cannot change without a new volume"});
  }
  // A merge patch leaves unnamed keys alone, so labels and annotations set by others need no
  // copying here, unlike in replacement().
  Json patch = Json::object();
  if (!metadata_in_line(desired, live, digest)) {
    patch["metadata"]["labels"] = desired["metadata"].value("labels", Json::object());
    patch["metadata"]["annotations"] = desired["metadata"].value("annotations", Json::object());
    patch["metadata"]["annotations"][std::string(kDigestAnnotation)] = digest;
  }
  // Compared by value, so "1Gi" against "1024Mi" is no growth. apply() takes the presence of
  // spec.resources in the patch as the sign of a resize, so nothing else may add it.
  if (*want > *have) patch["spec"]["resources"]["requests"]["storage"] = *want_size;
  if (patch.empty()) return Change{};
  return Change{Change::Kind::patch, std::move(patch)};
}

Error object_error(const Json& object, const kube::Error& error) {
  return Error{"apply " + describe(object) + ": " + error.message};
}

}  // namespace

std::optional<kube::ResourceType> resource_type_of(std::string_view api_version,
                                                   std::string_view kind) {
  for (const auto& known : kKnownKinds) {
    std::string expected_version =
        known.group.empty() ? std::string(known.version)
                            : std::string(known.group) + "/" + std::string(known.version);
    if (known.kind == kind && expected_version == api_version)
      return kube::ResourceType{std::string(known.group), std::string(known.version),
                                std::string(known.plural), std::string(known.kind),
                                known.namespaced};
  }
  return std::nullopt;
}

bool covers(const Json& live, const Json& desired) { return covers_at(live, desired, false); }

// Works on a copy without the digest annotation, and without an annotations map left empty by
// that, so the result is the same whether or not the digest was already attached. Changing the
// hash or the text fed to it makes every stored digest mismatch, and each object is then written
// once more.
std::string digest_of(const Json& desired) {
  Json copy = desired;
  if (auto m = copy.find("metadata"); m != copy.end() && m->contains("annotations")) {
    (*m)["annotations"].erase(std::string(kDigestAnnotation));
    if ((*m)["annotations"].empty()) m->erase("annotations");
  }
  // FNV-1a over the canonical text (keys sorted): stable across builds and machines.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char ch : copy.dump()) {
    hash ^= ch;
    hash *= 0x100000001b3ull;
  }
  // Sixteen hex digits and the terminating zero.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The order of the checks matters: a missing object is created whatever its kind, and an existing
// claim must branch off before the general path, which would replace it whole.
std::expected<Change, Error> plan_change(const Json& desired, const std::optional<Json>& live) {
  if (!desired.is_object() || !desired.contains("metadata") || !desired["metadata"].is_object() ||
      !desired["metadata"].contains("name"))
    return std::unexpected(Error{"an object to apply has no metadata.name: " + desired.dump()});
  const std::string digest = digest_of(desired);
  if (!live) return Change{Change::Kind::create, with_digest(desired, digest)};
  if (desired.value("kind", "") == "PersistentVolumeClaim")
    return plan_claim(desired, *live, digest);
  if (metadata_in_line(desired, *live, digest) && owned_fields_in_line(desired, *live))
    return Change{};
  return Change{Change::Kind::replace, replacement(desired, *live, digest)};
}

// The objects are held by value in the coroutine, but `client` is only a reference and must live
// until the awaitable completes.
boost::asio::awaitable<std::expected<std::vector<Applied>, Error>> apply(
    const kube::Client& client, std::vector<Json> objects) {
  std::vector<Applied> applied;
  constexpr int kAttempts = 3;
  for (const Json& desired : objects) {
    auto type = resource_type_of(desired.value("apiVersion", ""), desired.value("kind", ""));
    if (!type)
      co_return std::unexpected(Error{"apply " + describe(desired) + ": unknown kind " +
                                      desired.value("apiVersion", "") + " " +
                                      desired.value("kind", "")});
    const std::string ns = type->namespaced ? desired["metadata"].value("namespace", "") : "";
    const std::string name = desired["metadata"].value("name", "");
    Applied record{desired.value("kind", ""), ns, name, Change::Kind::none, false};
    bool done = false;
    // Each round reads, plans and writes afresh, at most three in all. `record` is overwritten
    // every time, so it reports the last plan: a create that lost a race may end up as a replace
    // or as none.
    for (int attempt = 0; attempt < kAttempts && !done; ++attempt) {
      auto live = co_await client.get(*type, ns, name);
      std::optional<Json> current;
      if (live) {
        // `current` stays empty on not_found, which plan_change() takes as a create. Any other
        // read error ends the run, since treating it as absence would lead to a wrong create.
        current = std::move(*live);
      } else if (live.error().kind != kube::Error::Kind::not_found) {
        co_return std::unexpected(object_error(desired, live.error()));
      }
      auto change = plan_change(desired, current);
      if (!change) co_return std::unexpected(change.error());
      record.change = change->kind;
      // Must be read before the body is moved into the request below.
      record.resized =
          change->kind == Change::Kind::patch && at_path(change->body, {"spec", "resources"});
      std::expected<Json, kube::Error> written;
      switch (change->kind) {
        case Change::Kind::none:
          done = true;
          // Goes to the loop's condition, where `done` ends it without a write.
          continue;
        case Change::Kind::create:
          written = co_await client.create(*type, ns, std::move(change->body));
          break;
        case Change::Kind::replace:
          written = co_await client.replace(*type, ns, std::move(change->body));
          break;
        case Change::Kind::patch:
          written = co_await client.patch(*type, ns, name, kube::PatchType::merge,
                                          std::move(change->body));
          break;
      }
      if (written) {
        // already_exists counts as a conflict because it means the object appeared after the read;
        // the next round finds it and compares.
        done = true;
      } else if (written.error().kind != kube::Error::Kind::conflict &&
                 written.error().kind != kube::Error::Kind::already_exists) {
        co_return std::unexpected(object_error(desired, written.error()));
      }
      // A conflict: someone wrote in between; read again and plan anew.
    }
    if (!done)
      co_return std::unexpected(Error{"apply " + describe(desired) + ": still conflicting after " +
                                      std::to_string(kAttempts) + " attempts"});
    applied.push_back(std::move(record));
  }
  co_return applied;
}

}  // namespace fleet_operator
