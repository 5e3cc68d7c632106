// Parsing with repeated-key tracking and the shared error texts of the strict readers.
#include "strict_json/strict_json.hpp"

#include <deque>
#include <set>

namespace strict_json {
namespace {

// Keys an object gave twice are listed under this key of that object. A document's own key
// of this name is dropped while parsing and listed as repeated, so the entry is always ours and
// a reader that must keep every key (Reader<Json>, maps) can refuse the document.
constexpr std::string_view kRepeatedKeys = "\x01strict_json:repeated";

// Builds the document from parser events, like nlohmann's own DOM builder, but keeps the
// first value of a repeated key, records the repetition and bounds the nesting depth.
class DomBuilder {
 public:
  DomBuilder(Json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }

  bool key(std::string& key) {
    Json& object = *frames_.back().value;
    if (key == kRepeatedKeys || object.contains(key)) {
      frames_.back().repeated.insert(key);
      slot_ = &discarded_.emplace_back();
    } else {
      slot_ = &object[key];
    }
    return true;
  }

  bool end_object() {
    Frame& frame = frames_.back();
    if (!frame.repeated.empty()) {
      Json keys = Json::array();
      for (const auto& k : frame.repeated) keys.push_back(k);
      (*frame.value)[std::string(kRepeatedKeys)] = std::move(keys);
    }
    frames_.pop_back();
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Json* value;
    std::set<std::string> repeated;
  };

  // Places a value where the parser is: the root, the end of the open array, or the slot of
  // the last key. Returns where it went.
  Json* place(Json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *frames_.back().value;
    if (top.is_array()) {
      top.push_back(std::move(value));
      return &top.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }
  bool put(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json::value_t type) {
    if (frames_.size() >= max_depth_)
      return fail("nesting deeper than " + std::to_string(max_depth_) + " levels");
    frames_.push_back(Frame{place(Json(type)), {}});
    return true;
  }
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  Json& root_;
  std::size_t max_depth_;
  std::vector<Frame> frames_;
  Json* slot_ = nullptr;
  std::deque<Json> discarded_;  // values of repeated keys; deque keeps their addresses stable
  std::string error_;
};

}  // namespace

Result<Json> parse(std::string_view text, Limits limits) {
  if (text.size() > limits.max_bytes)
    return std::unexpected(Error{"", "document of " + std::to_string(text.size()) +
                                         " bytes exceeds the limit of " +
                                         std::to_string(limits.max_bytes)});
  Json root;
  DomBuilder builder(root, limits.max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {  // the parser reports through parse_error; be safe
    return std::unexpected(Error{"", e.what()});
  }
  if (!ok)
    return std::unexpected(Error{"", builder.error().empty() ? "invalid JSON" : builder.error()});
  return root;
}

bool has_repeated_key(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(kRepeatedKeys);
  if (it == object.end()) return false;
  for (const auto& k : *it)
    if (k.get_ref<const std::string&>() == key) return true;
  return false;
}

std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "binary";
  }
}

Error kind_error(std::string_view expected, const Json& found) {
  return Error{"", "expected " + std::string(expected) + ", found " + std::string(kind_name(found))};
}

Error at_key(Error error, std::string_view key) {
  std::string segment(key);
  if (error.path.empty())
    error.path = std::move(segment);
  else if (error.path.front() == '[')
    error.path = segment + error.path;
  else
    error.path = segment + "." + error.path;
  return error;
}

Error at_index(Error error, std::size_t index) {
  std::string segment = "[" + std::to_string(index) + "]";
  if (error.path.empty() || error.path.front() == '[')
    error.path = segment + error.path;
  else
    error.path = segment + "." + error.path;
  return error;
}

Error integer_range_error(const Json& value, std::string_view type_name, std::int64_t min,
                          std::uint64_t max) {
  return Error{"", "integer " + value.dump() + " out of range for " + std::string(type_name) +
                       " (" + std::to_string(min) + " to " + std::to_string(max) + ")"};
}

namespace detail {

Result<void> check_object(const Json& value, std::string_view shape_name) {
  if (!value.is_object()) return std::unexpected(kind_error(shape_name, value));
  return {};
}

Error repeated_key_error(std::string_view key, std::string_view shape_name) {
  return Error{"", "duplicate field \"" + std::string(key) + "\" in " + std::string(shape_name)};
}

Error missing_key_error(std::string_view key, std::string_view shape_name) {
  return Error{"", "missing field \"" + std::string(key) + "\" in " + std::string(shape_name)};
}

bool is_internal_key(std::string_view key) { return key == kRepeatedKeys; }

Result<void> check_no_reserved_key(const Json& object) {
  if (!has_repeated_key(object, kRepeatedKeys)) return {};
  return std::unexpected(
      Error{"", "reserved key " + Json(std::string(kRepeatedKeys)).dump() + " in object"});
}

Result<void> check_as_written(const Json& value) {
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto r = check_as_written(value[i]); !r)
        return std::unexpected(at_index(std::move(r.error()), i));
    }
    return {};
  }
  if (!value.is_object()) return {};
  if (auto r = check_no_reserved_key(value); !r) return r;
  if (auto marker = value.find(kRepeatedKeys); marker != value.end()) {
    return std::unexpected(
        repeated_key_error(marker->front().get_ref<const std::string&>(), "object"));
  }
  for (const auto& [key, item] : value.items()) {
    if (auto r = check_as_written(item); !r)
      return std::unexpected(at_key(std::move(r.error()), key));
  }
  return {};
}

}  // namespace detail
}  // namespace strict_json
