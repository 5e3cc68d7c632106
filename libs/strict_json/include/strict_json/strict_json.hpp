// Strict reading of JSON documents into C++ records, shared by every reader of the workspace.
//
// The rules, the same for every reader:
//   - keys a record does not list are skipped;
//   - a listed key given twice in one object is refused, naming the key;
//   - a missing required key is refused, naming the key;
//   - null is accepted only for std::optional members (and then means "absent");
//   - integers must fit their C++ type exactly: no fractions, no wrap-around;
//   - a type fault names the expected and the found kind.
//
// A record is made readable by declaring its fields once, as a table:
//
//   template <> struct strict_json::Shape<CcIndex> {
//     static constexpr std::string_view name = "struct CcIndex";
//     static constexpr auto fields = std::tuple{strict_json::field("id", &CcIndex::id)};
//   };
//
// and is then read with strict_json::parse_as<CcIndex>(text) or read_as<CcIndex>(value).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace strict_json {

using Json = nlohmann::json;

// A reading failure. `path` locates the bad value ("items[2].spec.port"), `detail` says what
// was wrong with it; message() joins the two.
struct Error {
  std::string path;
  std::string detail;

  std::string message() const { return path.empty() ? detail : path + ": " + detail; }
};

template <class T>
using Result = std::expected<T, Error>;

struct Limits {
  std::size_t max_bytes = 64u << 20;  // longer texts are refused before parsing
  std::size_t max_depth = 64;         // deeper nesting of arrays and objects is refused
};

// Parses one complete JSON text (nothing but white space may follow it). An object that
// gives a key twice keeps the first value; the repetition is remembered so that a reader
// listing that key refuses the document, while a reader that skips the key is not affected.
// The result carries that bookkeeping inside its objects: read it through a Reader (read_as),
// never by walking it directly. Reader<Json> hands out a value only when it holds its part of
// the document exactly as written.
Result<Json> parse(std::string_view text, Limits limits = {});

// True when `object` gave `key` more than once in the parsed text.
bool has_repeated_key(const Json& object, std::string_view key);

// The kind of a value as error messages name it: "null", "boolean", "integer", "number"
// (a number with a fraction or exponent), "string", "array" or "object".
std::string_view kind_name(const Json& value);

// Error for a value of the wrong kind: "expected <expected>, found <kind of found>".
Error kind_error(std::string_view expected, const Json& found);

// Prefixes the error's path with an object key or array index.
Error at_key(Error error, std::string_view key);
Error at_index(Error error, std::size_t index);

// ---- declaring records ----

enum class Presence {
  required,  // a missing key is an error
  optional,  // a missing key leaves the member as default-initialised in the record
};

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  Presence presence;
};

template <class M>
inline constexpr bool is_optional_v = false;
template <class M>
inline constexpr bool is_optional_v<std::optional<M>> = true;

// A member read from `key`: required, unless the member is a std::optional.
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member) {
  return {key, member, is_optional_v<M> ? Presence::optional : Presence::required};
}

// A member read from `key` that keeps its default value when the key is missing. Null is
// still refused unless the member is a std::optional.
template <class T, class M>
constexpr Field<T, M> defaulted(std::string_view key, M T::*member) {
  return {key, member, Presence::optional};
}

// Specialise for a record: `name` (used in messages) and `fields` (a std::tuple of Field).
template <class T>
struct Shape;

template <class T>
concept Shaped = requires {
  { Shape<T>::name } -> std::convertible_to<std::string_view>;
  Shape<T>::fields;
};

// ---- readers ----

// Reader<T>::read(value, out) fills `out` from `value`. Specialise it for types of your own
// that are not records (enumerations read from strings, for example).
template <class T>
struct Reader;

template <class T>
Result<void> read_into(const Json& value, T& out) {
  return Reader<T>::read(value, out);
}

template <class T>
Result<T> read_as(const Json& value) {
  T out{};
  if (auto r = Reader<T>::read(value, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

template <class T>
Result<T> parse_as(std::string_view text, Limits limits = {}) {
  auto doc = parse(text, limits);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return read_as<T>(*doc);
}

template <>
struct Reader<std::string> {
  static Result<void> read(const Json& value, std::string& out) {
    if (!value.is_string()) return std::unexpected(kind_error("string", value));
    out = value.get_ref<const std::string&>();
    return {};
  }
};

template <>
struct Reader<bool> {
  static Result<void> read(const Json& value, bool& out) {
    if (!value.is_boolean()) return std::unexpected(kind_error("boolean", value));
    out = value.get<bool>();
    return {};
  }
};

template <>
struct Reader<double> {
  static Result<void> read(const Json& value, double& out) {
    if (!value.is_number()) return std::unexpected(kind_error("number", value));
    out = value.get<double>();
    return {};
  }
};

Error integer_range_error(const Json& value, std::string_view type_name, std::int64_t min,
                          std::uint64_t max);

template <std::integral I>
  requires(!std::same_as<I, bool>)
struct Reader<I> {
  static Result<void> read(const Json& value, I& out) {
    constexpr auto min = static_cast<std::int64_t>(std::numeric_limits<I>::min());
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
    if (value.is_number_unsigned()) {
      auto v = value.get<std::uint64_t>();
      if (v > max) return std::unexpected(integer_range_error(value, type_name(), min, max));
      out = static_cast<I>(v);
      return {};
    }
    if (value.is_number_integer()) {
      auto v = value.get<std::int64_t>();
      if (v < min || (v > 0 && static_cast<std::uint64_t>(v) > max))
        return std::unexpected(integer_range_error(value, type_name(), min, max));
      out = static_cast<I>(v);
      return {};
    }
    return std::unexpected(kind_error("integer", value));
  }

 private:
  static std::string type_name() {
    return (std::is_signed_v<I> ? "int" : "uint") + std::to_string(8 * sizeof(I));
  }
};

namespace detail {
// Refuses a value that parse() could not keep as written: an object in it gave a key twice
// (only the first value was kept), or used the key parse() reserves for its bookkeeping.
Result<void> check_as_written(const Json& value);
}  // namespace detail

// Any JSON value, kept as the document wrote it (for values read in a second step, such as the
// object of a Kubernetes watch event whose shape depends on the event's type). A value holding
// a repeated key anywhere inside is refused, naming the key.
template <>
struct Reader<Json> {
  static Result<void> read(const Json& value, Json& out) {
    if (auto r = detail::check_as_written(value); !r) return r;
    out = value;
    return {};
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static Result<void> read(const Json& value, std::optional<T>& out) {
    if (value.is_null()) {
      out.reset();
      return {};
    }
    T inner{};
    if (auto r = Reader<T>::read(value, inner); !r) return r;
    out = std::move(inner);
    return {};
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static Result<void> read(const Json& value, std::vector<T>& out) {
    if (!value.is_array()) return std::unexpected(kind_error("array", value));
    out.clear();
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      T item{};
      if (auto r = Reader<T>::read(value[i], item); !r)
        return std::unexpected(at_index(std::move(r.error()), i));
      out.push_back(std::move(item));
    }
    return {};
  }
};

// Objects whose keys are data (labels, annotations). A key given twice is refused.
template <class T>
struct Reader<std::map<std::string, T>> {
  static Result<void> read(const Json& value, std::map<std::string, T>& out);
};

namespace detail {
Result<void> check_object(const Json& value, std::string_view shape_name);
Error repeated_key_error(std::string_view key, std::string_view shape_name);
Error missing_key_error(std::string_view key, std::string_view shape_name);
bool is_internal_key(std::string_view key);
// Refuses an object in which the document itself used the reserved bookkeeping key.
Result<void> check_no_reserved_key(const Json& object);

template <class T, class M>
Result<void> read_field(const Json& object, std::string_view shape_name, const Field<T, M>& f,
                        T& out) {
  if (has_repeated_key(object, f.key))
    return std::unexpected(repeated_key_error(f.key, shape_name));
  auto it = object.find(f.key);
  if (it == object.end()) {
    if (f.presence == Presence::required)
      return std::unexpected(missing_key_error(f.key, shape_name));
    return {};
  }
  if (auto r = Reader<M>::read(*it, out.*(f.member)); !r)
    return std::unexpected(at_key(std::move(r.error()), f.key));
  return {};
}
}  // namespace detail

template <Shaped T>
struct Reader<T> {
  static Result<void> read(const Json& value, T& out) {
    if (auto r = detail::check_object(value, Shape<T>::name); !r) return r;
    Result<void> result;
    std::apply(
        [&](const auto&... f) {
          // Stops at the first failing field, in declaration order.
          (void)((result = detail::read_field(value, Shape<T>::name, f, out)) && ...);
        },
        Shape<T>::fields);
    return result;
  }
};

template <class T>
Result<void> Reader<std::map<std::string, T>>::read(const Json& value,
                                                    std::map<std::string, T>& out) {
  if (!value.is_object()) return std::unexpected(kind_error("object", value));
  if (auto r = detail::check_no_reserved_key(value); !r) return r;
  out.clear();
  for (const auto& [key, item] : value.items()) {
    if (detail::is_internal_key(key)) continue;
    if (has_repeated_key(value, key))
      return std::unexpected(detail::repeated_key_error(key, "map"));
    T parsed{};
    if (auto r = Reader<T>::read(item, parsed); !r)
      return std::unexpected(at_key(std::move(r.error()), key));
    out.emplace(key, std::move(parsed));
  }
  return {};
}

}  // namespace strict_json
