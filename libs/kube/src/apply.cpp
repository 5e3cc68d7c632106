// Writing only on a difference: the comparison of a description with the live object, the
// planned write, and the read-plan-write loop.
#include "kube/apply.hpp"

#include <array>
#include <initializer_list>
#include <utility>

#include "encoding/sha256.hpp"
#include "kube/quantity.hpp"

namespace kube {
namespace {

using Json = nlohmann::json;

// covers_at passes this answer down as `list`, so the values one level below these keys are
// compared as quantities: in {"limits": {"cpu": "1"}} the key limits sets `list`, and cpu is then
// reached with `quantity` set.
bool is_quantity_parent(std::string_view key) {
  return key == "requests" || key == "limits" || key == "capacity";
}

// `list`: `desired` is the value of "requests", "limits" or "capacity"; `quantity`: it is one
// of the values inside such a list.
bool covers_at(const Json& live, const Json& desired, bool list, bool quantity) {
  if (desired.is_object()) {
    if (!live.is_object()) return false;
    for (const auto& [key, value] : desired.items()) {
      auto it = live.find(key);
      // Keys that only the live object has are never looked at, so fields the server filled in are
      // no difference.
      if (it == live.end() || !covers_at(*it, value, is_quantity_parent(key), list)) return false;
    }
    return true;
  }
  if (desired.is_array()) {
    // Arrays must agree in length and order, but objects inside an element are again compared
    // one-sidedly.
    if (!live.is_array() || live.size() != desired.size()) return false;
    for (std::size_t i = 0; i < desired.size(); ++i)
      if (!covers_at(live[i], desired[i], false, false)) return false;
    return true;
  }
  // Two spellings of one amount, such as "1000m" and "1", would otherwise count as a difference
  // and cause a needless write. Strings that same_quantity does not match fall through to plain
  // equality.
  if (quantity && desired.is_string() && live.is_string() &&
      same_quantity(desired.get_ref<const std::string&>(), live.get_ref<const std::string&>()))
    return true;
  return live == desired;
}

// Returns a reference into `object`, or to a shared empty object when the member is missing or is
// not an object, so calls can be nested without checks. The reference is good only as long as
// `object` is.
const Json& member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

// Steps through objects only and returns a pointer into `object`, or null at the first missing
// key. A key that holds JSON null still gives a non-null pointer, so plan_claim also tests the
// type of the sizes.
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

std::string describe(const Json& object) {
  const Json& meta = member(object, "metadata");
  const std::string ns = meta.value("namespace", "");
  return object.value("kind", "object") + " " + (ns.empty() ? "" : ns + "/") +
         meta.value("name", "");
}

// The labels and annotations the description sets are on the live object, and its digest is
// the description's.
bool metadata_in_line(const Json& desired, const Json& live, const std::string& digest,
                      const ApplyRules& rules) {
  const Json& want = member(desired, "metadata");
  const Json& have = member(live, "metadata");
  for (const char* key : {"labels", "annotations"}) {
    Json wanted = member(want, key);
    // The digest is compared on its own below; a copy of it already in the description may be
    // stale and must not count here.
    if (std::string_view(key) == "annotations") wanted.erase(rules.digest_annotation);
    if (!wanted.empty() && !covers_at(member(have, key), wanted, false, false)) return false;
  }
  // A field dropped from the description leaves the live object still covering it, so the
  // comparisons of fields cannot notice the removal. The digest can, because it is taken over the
  // whole description.
  return annotation_of(live, rules.digest_annotation) == digest;
}

bool fields_in_line(const Json& desired, const Json& live) {
  for (const auto& [key, value] : desired.items()) {
    if (key == "metadata" || key == "apiVersion" || key == "kind") continue;
    auto it = live.find(key);
    if (it == live.end() || !covers_at(*it, value, is_quantity_parent(key), false)) return false;
  }
  return true;
}

// Turns the description into the body of a full replacement. A PUT drops whatever it leaves out,
// so labels and annotations set by others, and a Service's allocated addresses, are carried over
// from the live object.
Json replacement(Json body, const Json& live, const ApplyRules& rules) {
  const Json& live_meta = member(live, "metadata");
  Json& meta = body["metadata"];
  // With this version in the body the API server answers with a conflict if the object changed
  // since it was read, and apply_object then reads and plans again.
  meta["resourceVersion"] = live_meta.value("resourceVersion", "");
  for (const char* key : {"labels", "annotations"}) {
    Json merged = member(live_meta, key);
    if (std::string_view(key) == "annotations") {
      // Annotations this writer owns are not carried over, so one that is gone from the
      // description also goes from the object. Labels have no such list: a label dropped from the
      // description stays.
      merged.erase(rules.digest_annotation);
      for (const auto& owned : rules.owned_annotations) merged.erase(owned);
    }
    // The description wins for a key both sides have: live {a: 1, b: 2} and described {b: 3} give
    // {a: 1, b: 3}.
    if (meta.contains(key)) merged.update(meta[key]);
    if (merged.empty())
      meta.erase(key);
    else
      meta[key] = std::move(merged);
  }
  if (body.value("kind", "") == "Service") {
    // Addresses the cluster allocated stay the Service's for its whole life.
    const Json& live_spec = member(live, "spec");
    for (const char* key :
         {"clusterIP", "clusterIPs", "ipFamilies", "ipFamilyPolicy", "healthCheckNodePort"})
      if (live_spec.contains(key) && !body["spec"].contains(key))
        body["spec"][key] = live_spec[key];
  }
  return body;
}

// Plans a claim as a merge patch of metadata and a larger size, never as a replacement. A smaller
// size or a different class or access mode is refused before anything is planned.
std::expected<ApplyPlan, std::string> plan_claim(const Json& desired, const Json& live,
                                                 const std::string& digest,
                                                 const ApplyRules& rules) {
  const std::string claim = "persistent volume claim " +
                            member(desired, "metadata").value("namespace", "") + "/" +
                            member(desired, "metadata").value("name", "");
  const Json* want_size = at_path(desired, {"spec", "resources", "requests", "storage"});
  const Json* have_size = at_path(live, {"spec", "resources", "requests", "storage"});
  if (!want_size || !want_size->is_string())
    return std::unexpected(claim + ": the description gives no size");
  if (!have_size || !have_size->is_string())
    return std::unexpected(claim + ": the live claim has no requested size");
  auto want = parse_quantity(want_size->get_ref<const std::string&>());
  auto have = parse_quantity(have_size->get_ref<const std::string&>());
  if (!want || !have)
    return std::unexpected(claim + ": size " + want_size->get<std::string>() + " or " +
                           have_size->get<std::string>() + " is not a quantity");
  if (*want < *have)
    return std::unexpected(claim + ": the description asks for " + want_size->get<std::string>() +
                           " but the claim holds " + have_size->get<std::string>() +
                           "; a claim is never shrunk (its data would not fit)");
  // Class and access modes cannot change on a bound claim; rewriting them would mean a new
  // claim, that is a new, empty volume.
  for (const char* key : {"storageClassName", "accessModes"}) {
    const Json* w = at_path(desired, {"spec", key});
    const Json* h = at_path(live, {"spec", key});
    // A field the description leaves out is not checked. The comparison is exact, so access modes
    // in another order also count as different.
    if (w && (!h || *w != *h))
      return std::unexpected(claim + ": " + key + " " + w->dump() + " differs from the claim's " +
                             (h ? h->dump() : std::string("(none)")) +
                             "; it cannot change without a new volume");
  }
  Json patch = Json::object();
  if (!metadata_in_line(desired, live, digest, rules)) {
    const Json& meta = member(desired, "metadata");
    patch["metadata"]["labels"] = member(meta, "labels");
    patch["metadata"]["annotations"] = member(meta, "annotations");
    patch["metadata"]["annotations"][rules.digest_annotation] = digest;
  }
  // A claim of 10Gi described with 20Gi gets the new size in its patch; with equal sizes the patch
  // holds metadata at most, and an empty one means no write.
  if (*want > *have) patch["spec"]["resources"]["requests"]["storage"] = *want_size;
  if (patch.empty()) return ApplyPlan{};
  return ApplyPlan{ApplyPlan::Kind::patch, std::move(patch)};
}

// Picks the errors that sending the same request again would not cure; apply_object reports the
// others as transient.
bool refusal(const Error& e) {
  using K = Error::Kind;
  return e.kind == K::invalid || e.kind == K::forbidden || e.kind == K::argument;
}

}  // namespace

// The test is one-sided: {a: 1, b: 2} covers {a: 1}, but not the reverse. Both flags start off, so
// quantities are recognised only below a requests, limits or capacity key inside the arguments.
bool covers(const Json& live, const Json& desired) {
  return covers_at(live, desired, false, false);
}

std::string digest_of(const Json& desired, std::string_view annotation) {
  const Json& annotations = member(member(desired, "metadata"), "annotations");
  if (!annotations.contains(std::string(annotation))) return encoding::sha256_hex(desired.dump());
  // The digest must not depend on its own annotation, so that is taken out of a copy before
  // hashing. The dump lists object keys in sorted order, so the order in which they were set does
  // not matter.
  Json copy = desired;
  Json& meta = copy["metadata"];
  meta["annotations"].erase(std::string(annotation));
  // Without this, a description whose metadata has no annotations would hash differently once
  // with_digest had added the first one.
  if (meta["annotations"].empty()) meta.erase("annotations");
  return encoding::sha256_hex(copy.dump());
}

Json with_digest(Json desired, std::string_view annotation) {
  std::string digest = digest_of(desired, annotation);
  desired["metadata"]["annotations"][std::string(annotation)] = std::move(digest);
  return desired;
}

std::string annotation_of(const Json& object, std::string_view annotation) {
  const Json& annotations = member(member(object, "metadata"), "annotations");
  auto it = annotations.find(std::string(annotation));
  // A missing digest comes back as an empty string, which never equals a computed one, so
  // metadata_in_line treats the object as out of line.
  return it != annotations.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool controlled_by(const Json& object, std::string_view owner_uid) {
  const Json& meta = member(object, "metadata");
  auto refs = meta.find("ownerReferences");
  if (refs == meta.end() || !refs->is_array()) return false;
  // Being listed as an owner is not enough; the reference with this uid must also be marked as the
  // controller.
  for (const auto& ref : *refs)
    if (ref.is_object() && ref.value("controller", false) && ref.value("uid", "") == owner_uid)
      return true;
  return false;
}

std::string_view plan_name(ApplyPlan::Kind kind) {
  switch (kind) {
    case ApplyPlan::Kind::none:
      return "unchanged";
    case ApplyPlan::Kind::create:
      return "create";
    case ApplyPlan::Kind::replace:
      return "replace";
    case ApplyPlan::Kind::patch:
      return "patch";
    case ApplyPlan::Kind::foreign:
      return "foreign";
  }
  return "?";
}

// Decides without any I/O, in an order that matters: absent objects are created, foreign ones are
// left alone before their content is looked at, claims take their own path, and the rest are
// compared and replaced.
std::expected<ApplyPlan, std::string> plan_apply(const Json& desired,
                                                 const std::optional<Json>& live,
                                                 const ApplyRules& rules) {
  const Json* name = at_path(desired, {"metadata", "name"});
  if (!name || !name->is_string() || name->get_ref<const std::string&>().empty())
    return std::unexpected("an object to apply has no metadata.name: " + desired.dump());
  const std::string digest = digest_of(desired, rules.digest_annotation);
  Json body = desired;
  body["metadata"]["annotations"][rules.digest_annotation] = digest;
  if (!live) return ApplyPlan{ApplyPlan::Kind::create, std::move(body)};
  // An empty owner_uid switches the ownership check off.
  if (!rules.owner_uid.empty() && !controlled_by(*live, rules.owner_uid))
    return ApplyPlan{ApplyPlan::Kind::foreign, {}};
  if (desired.value("kind", "") == "PersistentVolumeClaim")
    return plan_claim(desired, *live, digest, rules);
  // Both tests are needed. If someone scales the live object from 3 to 5 replicas, its digest
  // still matches and only the field comparison sees the change.
  if (metadata_in_line(desired, *live, digest, rules) && fields_in_line(desired, *live))
    return ApplyPlan{};
  return ApplyPlan{ApplyPlan::Kind::replace, replacement(std::move(body), *live, rules)};
}

boost::asio::awaitable<std::expected<Applied, ApplyFailure>> apply_object(const Client& client,
                                                                          ResourceType type,
                                                                          Json desired,
                                                                          ApplyOptions options) {
  const std::string ns = type.namespaced ? member(desired, "metadata").value("namespace", "") : "";
  const std::string name = member(desired, "metadata").value("name", "");
  const std::string what = describe(desired);
  auto failed = [&](const Error& e) {
    return std::unexpected(
        ApplyFailure{refusal(e) ? ApplyFailure::Kind::refused : ApplyFailure::Kind::transient,
                     what + ": " + e.message});
  };
  Applied applied;
  // The caller's word that the object is absent saves one read, but holds for the first attempt
  // only: if the create then meets an existing object, the next attempt must read it.
  bool known_absent = options.known_absent;
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::optional<Json> live;
    if (!known_absent) {
      ++applied.requests;
      auto read = co_await client.get(type, ns, name);
      if (read) {
        live = std::move(*read);
      } else if (read.error().kind != Error::Kind::not_found) {
        co_return failed(read.error());
      }
    }
    known_absent = false;
    // `desired` is not consumed by planning, so a later attempt can plan again from the same
    // description.
    auto plan = plan_apply(desired, live, options.rules);
    if (!plan) co_return std::unexpected(ApplyFailure{ApplyFailure::Kind::refused, plan.error()});
    applied.change = plan->kind;
    // Patches come only from plan_claim, which includes spec.resources just when the size grows.
    applied.resized =
        plan->kind == ApplyPlan::Kind::patch && at_path(plan->body, {"spec", "resources"});
    if (plan->kind == ApplyPlan::Kind::foreign)
      co_return std::unexpected(
          ApplyFailure{ApplyFailure::Kind::foreign, what + " exists and is not this writer's"});
    // A dry run reports the planned change with the live object, if there is one, and zero writes.
    // Foreign objects and refused plans have already failed above, in a dry run too.
    if (plan->kind == ApplyPlan::Kind::none || options.dry_run) {
      if (live) applied.object = std::move(*live);
      co_return applied;
    }
    std::expected<Json, Error> written;
    switch (plan->kind) {
      case ApplyPlan::Kind::create:
        written = co_await client.create(type, ns, std::move(plan->body));
        break;
      case ApplyPlan::Kind::replace:
        written = co_await client.replace(type, ns, std::move(plan->body));
        break;
      // Only patch is left here, since none and foreign have returned above.
      default:
        written = co_await client.patch(type, ns, name, PatchType::merge, std::move(plan->body));
        break;
    }
    ++applied.requests;
    if (written) {
      ++applied.writes;
      if (options.on_write) options.on_write(plan_name(plan->kind));
      applied.object = std::move(*written);
      co_return applied;
    }
    using K = Error::Kind;
    const K kind = written.error().kind;
    // Someone wrote in between, or the cache was behind: read again and plan anew.
    if (kind != K::conflict && kind != K::already_exists && kind != K::not_found)
      co_return failed(written.error());
  }
  // Reached when all three attempts lost to a conflict, an object that appeared or one that
  // vanished.
  co_return std::unexpected(
      ApplyFailure{ApplyFailure::Kind::transient, what + " kept changing while it was written"});
}

}  // namespace kube
