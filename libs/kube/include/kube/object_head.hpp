// What a controller keeps of an object it only watches by metadata (its children): identity,
// version, generation, labels and the controller owner reference, without the JSON tree and
// without annotations. A metadata-only informer caches these (TypedInformer<ObjectHead>); a
// controller holds one per child, so each keeps its texts in one string, the owner's apiVersion
// and kind shared by every object that names them, and, when asked, only some labels.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kube {

// An owner reference as an ObjectHead hands it out: views into the head (valid while it lives).
struct OwnerReference {
  std::string_view api_version;
  std::string_view kind;
  std::string_view name;
  std::string_view uid;
};

struct HeadOptions {
  // The labels to keep; empty: every label.
  std::vector<std::string> labels;
};

class ObjectHead {
 public:
  std::string_view name() const { return field(kName); }
  std::string_view namespace_name() const { return field(kNamespace); }  // empty: cluster-scoped
  std::string_view uid() const { return field(kUid); }
  std::string_view resource_version() const { return field(kResourceVersion); }
  std::int64_t generation() const { return generation_; }
  bool deleting() const { return deleting_; }  // metadata.deletionTimestamp is set

  // The label's value; nullopt when the object has no such label (or it was not kept).
  std::optional<std::string_view> label(std::string_view key) const;
  // The owner reference with controller: true; nullopt when none (other owners are not kept).
  std::optional<OwnerReference> controller() const;
  // True when the controller owner reference has `owner_uid`.
  bool controlled_by(std::string_view owner_uid) const;

 private:
  friend std::expected<ObjectHead, std::string> decode_head(const nlohmann::json& object,
                                                            const HeadOptions& options);
  enum Field { kName, kNamespace, kUid, kResourceVersion, kOwnerName, kOwnerUid, kFields };
  std::string_view field(Field f) const;

  // The fields in order, then the labels as key '\0' value '\0'.
  std::string text_;
  std::array<std::uint32_t, kFields> ends_{};  // where each field ends in text_
  std::string_view owner_api_version_;         // interned; empty: no controller reference
  std::string_view owner_kind_;                // interned
  std::int64_t generation_ = 0;
  bool has_controller_ = false;
  bool deleting_ = false;
};

// The one copy of `text` the process keeps (for the few texts, such as apiVersion and kind, that
// many objects repeat). Thread-safe.
std::string_view intern(std::string_view text);

// Reads the metadata of an object (whole, or PartialObjectMetadata). Fields of the wrong type
// are an error naming them; absent ones are empty.
std::expected<ObjectHead, std::string> decode_head(const nlohmann::json& object,
                                                   const HeadOptions& options = {});

}  // namespace kube
