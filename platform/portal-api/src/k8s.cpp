// The portal's bouncer objects: JSON writing, strict reading, names and paths.
#include "k8s.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <k8s/bouncer_resource.hpp>

namespace portal {
namespace {

using Json = nlohmann::ordered_json;

// Decoding target for a list response, from which only "items" is kept. Its strict_json::Shape has
// to be specialized outside namespace portal, so the namespaces close and reopen further down.
struct ListItems {
  std::vector<SojuBouncer> items;
};

Json to_json(const Listener& l) {
  return Json{{"address", l.address}, {"tls", l.tls}, {"websocket", l.websocket}};
}

Json to_json(const AuthSpec& a) {
  Json out = Json::object();
  out["oauth2_url"] = a.oauth2_url;
  if (a.secret_ref) out["secret_ref"] = *a.secret_ref;
  return out;
}

Json to_json(const SojuBouncerSpec& s) {
  Json out = Json::object();
  out["hostname"] = s.hostname;
  if (s.owner) out["owner"] = *s.owner;
  if (s.hostname_cloak) out["hostname_cloak"] = *s.hostname_cloak;
  if (!s.listeners.empty()) {
    // The reference points into `out`, and ordered_json keeps its members in a vector, so adding
    // another key may move them. The loop must therefore finish before "auth" is set.
    Json& listeners = out["listeners"] = Json::array();
    for (const auto& l : s.listeners) listeners.push_back(to_json(l));
  }
  if (s.auth) out["auth"] = to_json(*s.auth);
  return out;
}

// Status texts that are unset are written as null, whereas unset spec fields are left out.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json to_json(const SojuBouncerStatus& s) {
  Json conditions = Json::array();
  for (const auto& c : s.conditions) {
    conditions.push_back(Json{{"type", c.type},
                              {"status", c.status},
                              {"reason", optional_text(c.reason)},
                              {"message", optional_text(c.message)}});
  }
  Json out = Json::object();
  out["conditions"] = std::move(conditions);
  return out;
}

// Alphabetic does not cover digits, so the number categories are tested as well. "²" passes here,
// as does "É", while "." and a space do not.
bool passes_character_map(UChar32 c) {
  if (c == '-') return true;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

bool is_name_character(UChar32 c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Calls `each(c)` for every scalar value of the UTF-8 text; a bad sequence gives c < 0.
template <class F>
void for_each_scalar(std::string_view text, F each) {
  // UTF-8 lead bytes are above 127 and would turn negative as signed char, so the bytes are read
  // unsigned.
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    // U8_NEXT moves `i` past the whole sequence, at least one byte even when it is malformed. That
    // is why the loop has no increment of its own and still ends.
    U8_NEXT(bytes, i, length, c);
    each(c);
  }
}

constexpr std::size_t kMaxNameLength = 253;

}  // namespace
}  // namespace portal

template <>
struct strict_json::Shape<portal::ListItems> {
  static constexpr std::string_view name = "struct SojuBouncerList";
  static constexpr auto fields = std::tuple{field("items", &portal::ListItems::items)};
};

namespace portal {

// ordered_json writes keys in insertion order, so the order of these assignments is the order of
// the output.
std::string encode_soju_bouncer(const SojuBouncer& bouncer) {
  Json out = Json::object();
  out["apiVersion"] = k8s::bouncer_resource::kApiVersion;
  out["kind"] = k8s::bouncer_resource::kKind;
  out["metadata"] = k8s::to_json(bouncer.metadata);
  out["spec"] = to_json(bouncer.spec);
  if (bouncer.status) out["status"] = to_json(*bouncer.status);
  // With its default settings dump() throws on text that is not valid UTF-8, so strings in the
  // object must be valid before they get here.
  return out.dump();
}

std::expected<SojuBouncer, DecodeError> decode_soju_bouncer(std::string_view json) {
  auto bouncer = strict_json::parse_as<SojuBouncer>(json);
  if (!bouncer) return std::unexpected(DecodeError{bouncer.error().message()});
  return std::move(*bouncer);
}

std::expected<std::vector<SojuBouncer>, DecodeError> decode_soju_bouncer_list(
    std::string_view json) {
  auto list = strict_json::parse_as<ListItems>(json);
  if (!list) return std::unexpected(DecodeError{list.error().message()});
  return std::move(list->items);
}

// The pointer refers into `bouncer`: it is valid only while that object lives and its conditions
// stay unchanged. Null means no status or an empty list.
const SojuBouncerCondition* current_condition(const SojuBouncer& bouncer) {
  if (!bouncer.status || bouncer.status->conditions.empty()) return nullptr;
  return &bouncer.status->conditions.front();
}

std::string map_bouncer_name_characters(std::string_view requested) {
  std::string out;
  for_each_scalar(requested, [&](UChar32 c) {
    // The negative test must stay, since U8_APPEND_UNSAFE below does not check the code point it
    // encodes.
    if (c < 0 || !passes_character_map(c)) {
      out.push_back('-');
      return;
    }
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(buffer, static_cast<std::size_t>(n));
  });
  return out;
}

// Example: "My  Böuncer!" becomes "my-b-uncer". The second space is dropped because a "-" already
// stands there, "ö" turns into "-", and the "-" from "!" is trimmed at the end.
std::expected<std::string, NameError> sanitize_bouncer_name(std::string_view requested) {
  std::string name;
  for_each_scalar(map_bouncer_name_characters(requested), [&](UChar32 c) {
    // Lower-casing comes before the ASCII test, so a character such as the Kelvin sign, whose
    // lower case is a plain "k", is kept as a letter.
    const UChar32 lower = u_tolower(c);
    const char next = is_name_character(lower) ? static_cast<char>(lower) : '-';
    if (next == '-' && (name.empty() || name.back() == '-')) return;  // collapse, trim front
    name.push_back(next);
  });
  // The text is pure ASCII by now, so cutting at a byte count cannot split a character.
  if (name.size() > kMaxNameLength) name.resize(kMaxNameLength);
  while (!name.empty() && name.back() == '-') name.pop_back();
  if (name.empty())
    return std::unexpected(NameError{"the requested name \"" + std::string(requested) +
                                     "\" has no letter or digit that can form an object name"});
  return name;
}

std::string collection_path(std::optional<std::string_view> namespace_name) {
  std::string path = "/apis/";
  path += k8s::bouncer_resource::kGroup;
  path += "/";
  path += k8s::bouncer_resource::kVersion;
  path += "/";
  if (namespace_name) {
    path += "namespaces/";
    path += *namespace_name;
    path += "/";
  }
  path += k8s::bouncer_resource::kPlural;
  return path;
}

// The name is appended without percent-encoding, so it must already be a valid object name.
std::string object_path(std::optional<std::string_view> namespace_name, std::string_view name) {
  return collection_path(namespace_name) + "/" + std::string(name);
}

}  // namespace portal
