// Comparing a built child with the live object and planning the one write that brings it in
// line.
#include "apply.hpp"

#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "children.hpp"

namespace bouncer {
namespace {

// Values below these keys are resource amounts, which can be spelled in several ways.
bool is_quantity_parent(std::string_view key) { return key == "requests" || key == "limits"; }

// Tells whether live holds everything desired asks for. Extra fields in live objects are ignored,
// so defaults filled in by the cluster cause no write. Arrays must agree in length and order,
// though their elements may again hold extra fields. The quantities flag, once set by a parent
// key, carries down through nested objects.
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
  // "500m" and "0.5" are the same amount, as are "1Gi" and "1024Mi". The relative tolerance
  // absorbs rounding in the decimal factors. If either text does not parse, the plain comparison
  // below decides.
  if (quantities && desired.is_string() && live.is_string()) {
    auto a = parse_quantity(desired.get_ref<const std::string&>());
    auto b = parse_quantity(live.get_ref<const std::string&>());
    if (a && b) return std::fabs(*a - *b) <= 1e-12L * std::max(std::fabs(*a), std::fabs(*b));
  }
  return live == desired;
}

// Yields an empty object when the key is absent or not an object, so lookups can be chained
// without checks. The result refers into the argument, which must outlive it.
const Json& member(const Json& object, const char* key) {
  static const Json empty = Json::object();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : empty;
}

// The annotations the operator sets on its children; others' annotations are kept.
constexpr std::array<std::string_view, 2> kOwnedAnnotations = {kDigestAnnotation,
                                                               kExternalDnsAnnotation};

// Builds the full body for a replace: the desired object plus what must survive from the live one.
Json replacement(const Json& desired, const Json& live) {
  Json body = desired;
  const Json& live_meta = member(live, "metadata");
  Json& meta = body["metadata"];
  // With the version that was read, the API server refuses the write if someone changed the object
  // in between.
  meta["resourceVersion"] = live_meta.value("resourceVersion", "");
  for (const char* key : {"labels", "annotations"}) {
    // Live entries come first and desired ones overwrite them, so labels and annotations set by
    // others survive. The operator's own annotations are erased beforehand; otherwise one that is
    // no longer desired would be carried over from the live object.
    Json merged = member(live_meta, key);
    if (std::string_view(key) == "annotations")
      for (auto owned : kOwnedAnnotations) merged.erase(std::string(owned));
    if (meta.contains(key)) merged.update(meta[key]);
    if (merged.empty())
      meta.erase(key);
    else
      meta[key] = std::move(merged);
  }
  if (body.value("kind", "") == "Service") {
    // Addresses the cluster allocated stay the Service's for its whole life.
    const Json& live_spec = member(live, "spec");
    // An address field that the desired spec sets itself takes precedence over the live one.
    for (const char* key : {"clusterIP", "clusterIPs", "ipFamilies", "ipFamilyPolicy"})
      if (live_spec.contains(key) && !body["spec"].contains(key))
        body["spec"][key] = live_spec[key];
  }
  return body;
}

}  // namespace

// Reads a Kubernetes quantity: optional sign, decimal number, suffix. "1.5Gi" gives 1.5 *
// 1073741824 = 1610612736. Returns nullopt for text it cannot read in full.
std::optional<long double> parse_quantity(std::string_view text) {
  std::size_t i = 0;
  long double sign = 1;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) sign = text[i++] == '-' ? -1 : 1;
  long double value = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, digits = true)
    value = value * 10 + (text[i] - '0');
  if (i < text.size() && text[i] == '.') {
    long double scale = 0.1L;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
         ++i, digits = true, scale /= 10)
      value += (text[i] - '0') * scale;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and the empty text do
  // not.
  if (!digits) return std::nullopt;
  std::string_view suffix = text.substr(i);
  static constexpr std::array<std::pair<std::string_view, long double>, 16> kSuffixes = {{
      {"", 1.0L},
      {"n", 1e-9L},
      {"u", 1e-6L},
      {"m", 1e-3L},
      {"k", 1e3L},
      {"M", 1e6L},
      {"G", 1e9L},
      {"T", 1e12L},
      {"P", 1e15L},
      {"E", 1e18L},
      {"Ki", 1024.0L},
      {"Mi", 1048576.0L},
      {"Gi", 1073741824.0L},
      {"Ti", 1099511627776.0L},
      {"Pi", 1125899906842624.0L},
      {"Ei", 1152921504606846976.0L},
  }};
  // The table is tried before the exponent form, so "1E" is 1e18 while "1E3" falls through and
  // gives 1000. The whole rest must match, so "5 Mi" with a space is refused.
  for (auto [name, factor] : kSuffixes)
    if (suffix == name) return sign * value * factor;
  if (suffix.size() >= 2 && (suffix[0] == 'e' || suffix[0] == 'E')) {
    std::string_view exponent = suffix.substr(1);
    int exp_sign = 1;
    if (exponent[0] == '+' || exponent[0] == '-') {
      exp_sign = exponent[0] == '-' ? -1 : 1;
      exponent.remove_prefix(1);
    }
    // A sign with nothing after it is refused, and three digits at most keep e below 1000, far
    // from overflow.
    if (exponent.empty() || exponent.size() > 3) return std::nullopt;
    int e = 0;
    for (char c : exponent) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      e = e * 10 + (c - '0');
    }
    return sign * value * std::pow(10.0L, exp_sign * e);
  }
  return std::nullopt;
}

bool covers(const Json& live, const Json& desired) { return covers_at(live, desired, false); }

// Hashes the object without its own digest annotation, since a digest cannot cover itself. An
// annotations map left empty goes too, so that adding the digest to an object without annotations
// does not change its hash.
std::string digest_of(const Json& desired) {
  Json copy = desired;
  if (auto m = copy.find("metadata"); m != copy.end() && m->is_object())
    if (auto a = m->find("annotations"); a != m->end() && a->is_object()) {
      a->erase(std::string(kDigestAnnotation));
      if (a->empty()) m->erase(a);
    }
  return sha256_hex(copy.dump());
}

// The digest is computed before it is inserted; indexing creates metadata and annotations where
// they are missing.
Json with_digest(Json desired) {
  std::string digest = digest_of(desired);
  desired["metadata"]["annotations"][std::string(kDigestAnnotation)] = std::move(digest);
  return desired;
}

// Empty when the annotation is absent or not a string.
std::string live_digest(const Json& live) {
  const Json& annotations = member(member(live, "metadata"), "annotations");
  auto it = annotations.find(std::string(kDigestAnnotation));
  return it != annotations.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

// Being listed as an owner is not enough: the same reference must carry the uid and be marked as
// controller.
bool controlled_by(const Json& live, std::string_view owner_uid) {
  const Json& meta = member(live, "metadata");
  auto refs = meta.find("ownerReferences");
  if (refs == meta.end() || !refs->is_array()) return false;
  for (const auto& ref : *refs)
    if (ref.is_object() && ref.value("controller", false) && ref.value("uid", "") == owner_uid)
      return true;
  return false;
}

// Ownership is settled before any comparison, so an object controlled by someone else is reported
// as foreign and no write is planned for it.
ApplyPlan plan_apply(const Json& desired, const std::optional<Json>& live,
                     std::string_view owner_uid) {
  if (!live) return ApplyPlan{ApplyPlan::Kind::create, desired};
  if (!controlled_by(*live, owner_uid)) return ApplyPlan{ApplyPlan::Kind::foreign, {}};
  bool in_line = true;
  for (const auto& [key, value] : desired.items()) {
    if (key == "apiVersion" || key == "kind") continue;
    if (key == "metadata") {
      // Of the metadata, labels and annotations alone count; the uid, version and other fields
      // kept by the server would differ every time. A field dropped from desired is invisible to
      // covers(), but if desired came through with_digest() its changed digest shows up here as a
      // difference.
      const Json& live_meta = member(*live, "metadata");
      for (const char* k : {"labels", "annotations"})
        if (value.contains(k) && (!live_meta.contains(k) || !covers(live_meta[k], value[k])))
          in_line = false;
      continue;
    }
    // Walking desired rather than live means that sections the cluster adds, such as status, are
    // not compared.
    auto it = live->find(key);
    if (it == live->end() || !covers(*it, value)) in_line = false;
  }
  if (in_line) return ApplyPlan{ApplyPlan::Kind::none, {}};
  return ApplyPlan{ApplyPlan::Kind::replace, replacement(desired, *live)};
}

}  // namespace bouncer
