// Reading an object's metadata into an ObjectHead.
#include "kube/object_head.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>

namespace kube {

using Json = nlohmann::json;

namespace {

// Reads object[key] into `out` when it is a string; an error names the key otherwise.
bool read_string(const Json& object, const char* key, std::string_view& out, std::string& error) {
  auto it = object.find(key);
  // A missing or null key is a success that leaves `out` as it was.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) {
    error = std::string(key) + " is not a string";
    return false;
  }
  // The view points into the JSON's own string, so it is valid only while `object` is alive and
  // unchanged.
  out = it->get_ref<const std::string&>();
  return true;
}

}  // namespace

// Gives equal texts one shared copy, added on first sight. Nodes of a std::set do not move, so
// views handed out earlier stay valid while it grows. Entries stay until the process ends, which
// suits values that repeat, such as kinds and API versions.
std::string_view intern(std::string_view text) {
  static std::mutex mutex;
  static auto* texts = new std::set<std::string, std::less<>>();  // never freed: views outlive
  std::lock_guard lock(mutex);
  auto it = texts->find(text);
  if (it == texts->end()) it = texts->emplace(text).first;
  return *it;
}

// text_ holds the fields one after another, each followed by a NUL, and ends_ holds the position
// of each of those NULs. For "web" and then "prod", ends_ begins with 3 and 8, so the second field
// is the 4 bytes from position 4.
std::string_view ObjectHead::field(Field f) const {
  const std::uint32_t begin = f == kName ? 0 : ends_[f - 1] + 1;
  return std::string_view(text_).substr(begin, ends_[f] - begin);
}

// Walks the pairs stored behind the last field as key, NUL, value, NUL. A label that decode_head()
// filtered out is reported as absent, just like one the object never had.
std::optional<std::string_view> ObjectHead::label(std::string_view key) const {
  std::string_view rest = std::string_view(text_).substr(ends_[kFields - 1] + 1);
  while (!rest.empty()) {
    const auto key_end = rest.find('\0');
    const auto value_end = rest.find('\0', key_end + 1);
    if (rest.substr(0, key_end) == key) return rest.substr(key_end + 1, value_end - key_end - 1);
    rest.remove_prefix(value_end + 1);
  }
  return std::nullopt;
}

// Name and uid are views into text_, so the result must not outlive this head; the API version and
// kind are interned and do not depend on it.
std::optional<OwnerReference> ObjectHead::controller() const {
  if (!has_controller_) return std::nullopt;
  return OwnerReference{owner_api_version_, owner_kind_, field(kOwnerName), field(kOwnerUid)};
}

bool ObjectHead::controlled_by(std::string_view owner_uid) const {
  auto ref = controller();
  return ref && ref->uid == owner_uid;
}

// First gathers views into the JSON while checking types and adding up sizes, then copies the lot
// into text_ with one reservation. A missing name is accepted here, unlike in identify().
std::expected<ObjectHead, std::string> decode_head(const Json& object, const HeadOptions& options) {
  if (!object.is_object()) return std::unexpected(std::string("the object is not a JSON object"));
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object())
    return std::unexpected(std::string("the object has no metadata"));
  std::string error;
  std::array<std::string_view, 6> fields{};
  if (!read_string(*metadata, "name", fields[0], error) ||
      !read_string(*metadata, "namespace", fields[1], error) ||
      !read_string(*metadata, "uid", fields[2], error) ||
      !read_string(*metadata, "resourceVersion", fields[3], error))
    return std::unexpected("metadata." + error);
  ObjectHead head;
  if (auto it = metadata->find("generation"); it != metadata->end() && !it->is_null()) {
    if (!it->is_number_integer())
      return std::unexpected(std::string("metadata.generation is not an integer"));
    head.generation_ = it->get<std::int64_t>();
  }
  if (auto it = metadata->find("ownerReferences"); it != metadata->end() && !it->is_null()) {
    if (!it->is_array())
      return std::unexpected(std::string("metadata.ownerReferences is not a list"));
    for (const auto& ref : *it) {
      if (!ref.is_object())
        return std::unexpected(std::string("an owner reference is not an object"));
      std::string_view api_version, kind, name, uid;
      if (!read_string(ref, "apiVersion", api_version, error) ||
          !read_string(ref, "kind", kind, error) || !read_string(ref, "name", name, error) ||
          !read_string(ref, "uid", uid, error))
        return std::unexpected("an owner reference's " + error);
      auto c = ref.find("controller");
      // Only a reference whose `controller` is true is recorded, and if several are, the last one
      // wins. The others have still had their strings checked above.
      if (c == ref.end() || !c->is_boolean() || !c->get<bool>()) continue;
      head.has_controller_ = true;
      head.owner_api_version_ = intern(api_version);
      head.owner_kind_ = intern(kind);
      fields[4] = name;
      fields[5] = uid;
    }
  }
  std::size_t size = 0;
  // One more byte for each field's closing NUL; a label below needs two, one after the key and one
  // after the value.
  for (auto f : fields) size += f.size() + 1;
  std::vector<std::pair<std::string_view, std::string_view>> labels;
  if (auto it = metadata->find("labels"); it != metadata->end() && !it->is_null()) {
    if (!it->is_object()) return std::unexpected(std::string("metadata.labels is not an object"));
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string()) return std::unexpected("metadata.labels." + key + " is not a string");
      // An empty options.labels keeps every label. The type check stands before this filter, so a
      // value that is not a string fails the decode even for a label that would be dropped.
      if (!options.labels.empty() && std::ranges::find(options.labels, key) == options.labels.end())
        continue;
      const auto& text = value.get_ref<const std::string&>();
      // NUL is the separator in text_, so one inside a key or value would shift where label() sees
      // the next pair begin.
      if (key.find('\0') != std::string::npos || text.find('\0') != std::string::npos)
        return std::unexpected("metadata.labels." + key + " holds a NUL");
      labels.emplace_back(key, text);
      size += key.size() + text.size() + 2;
    }
  }
  for (auto f : fields)
    if (f.find('\0') != std::string_view::npos)
      return std::unexpected(std::string("the metadata holds a NUL"));
  // ends_ stores 32-bit positions, so the total is checked before the narrowing casts below.
  if (size > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(std::string("the metadata is too large"));
  head.text_.reserve(size);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    head.text_.append(fields[i]);
    // Taken before the NUL is appended: field() and label() add 1 to step over it.
    head.ends_[i] = static_cast<std::uint32_t>(head.text_.size());
    head.text_.push_back('\0');
  }
  for (const auto& [key, value] : labels)
    head.text_.append(key).append(1, '\0').append(value).append(1, '\0');
  // Only presence counts: a value other than null marks the object as being deleted, and its text
  // is not parsed.
  if (auto it = metadata->find("deletionTimestamp"); it != metadata->end())
    head.deleting_ = !it->is_null();
  return head;
}

}  // namespace kube
