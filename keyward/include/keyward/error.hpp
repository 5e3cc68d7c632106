// The one error type of the keyring library: ten variants, each with its data. Every operation
// returns std::expected<T, Error>; nothing is thrown and nothing is printed.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

namespace keyward {

class Error {
 public:
  // The outside program failed to start, or reading its output failed.
  struct Command {
    std::error_code io_error;
    bool operator==(const Command&) const = default;
  };
  // The keyring tool ran and exited unsuccessfully. stderr_text is what it wrote to standard
  // error (invalid UTF-8 replaced by U+FFFD; at most 1 MiB is kept). A tool ended by signal N
  // reports status 128 + N.
  struct PacmanKey {
    std::int32_t status = 0;
    std::string stderr_text;
    bool operator==(const PacmanKey&) const = default;
  };
  // A key identifier failed validation; keyid is exactly what the caller passed.
  struct InvalidKeyId {
    std::string keyid;
    std::string reason;
    bool operator==(const InvalidKeyId&) const = default;
  };
  // A keyring name failed validation; name is exactly what the caller passed.
  struct InvalidKeyringName {
    std::string name;
    std::string reason;
    bool operator==(const InvalidKeyringName&) const = default;
  };
  // The key is not in the keyring.
  struct KeyNotFound {
    std::string keyid;
    bool operator==(const KeyNotFound&) const = default;
  };
  // The keyring's directory or its public keyring file does not exist.
  struct KeyringNotInitialized {
    bool operator==(const KeyringNotInitialized&) const = default;
  };
  // The caller lacks the rights the operation needs (reading the keyring; root for writing).
  struct PermissionDenied {
    bool operator==(const PermissionDenied&) const = default;
  };
  // The time limit (in seconds) ran out before the tool finished; the tool was killed.
  struct Timeout {
    std::uint64_t secs = 0;
    bool operator==(const Timeout&) const = default;
  };
  // The cancellation token fired before the tool finished; the tool was killed (or never
  // started, if the token had fired before the operation began).
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  // Collecting the tool's standard error failed.
  struct StderrCaptureFailed {
    bool operator==(const StderrCaptureFailed&) const = default;
  };

  using Variant = std::variant<Command, PacmanKey, InvalidKeyId, InvalidKeyringName, KeyNotFound,
                               KeyringNotInitialized, PermissionDenied, Timeout, Cancelled,
                               StderrCaptureFailed>;

 private:
  template <typename T, typename Alternatives>
  struct IsVariant;
  template <typename T, typename... Alternatives>
  struct IsVariant<T, std::variant<Alternatives...>>
      : std::bool_constant<(std::is_same_v<T, Alternatives> || ...)> {};

 public:
  template <typename T>
  static constexpr bool is_variant_v = IsVariant<T, Variant>::value;

  // An Error is made implicitly from any one of its variants: Error e = Error::Timeout{5};
  template <typename V>
  requires is_variant_v<std::remove_cvref_t<V>> Error(V&& variant)
      : variant_(std::forward<V>(variant)) {}  // NOLINT: implicit by design

  const Variant& variant() const noexcept { return variant_; }

  template <typename V>
  bool is() const noexcept {
    return std::holds_alternative<V>(variant_);
  }
  // The variant's data, or nullptr when the error is another variant.
  template <typename V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&variant_);
  }

  // A one-line description naming the variant's data, e.g.
  // "invalid key identifier 'abc': must be 8, 16 or 40 hexadecimal digits".
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Variant variant_;
};

std::ostream& operator<<(std::ostream& out, const Error& error);

}  // namespace keyward
