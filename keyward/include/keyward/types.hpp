// The records of the keyring library: keys, signatures, validity levels, and the options that
// bound one run of the keyring tool. Plain values: copy them freely; safe to read from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

namespace keyward {

// A calendar date (UTC), as the keyring reports creation and expiry times.
using CalendarDate = std::chrono::year_month_day;

// How far the keyring trusts a key. The values are fixed: 0 to 7 in this order.
enum class KeyValidity : std::uint8_t {
  Unknown = 0,
  Undefined = 1,
  Never = 2,
  Marginal = 3,
  Full = 4,
  Ultimate = 5,
  Expired = 6,
  Revoked = 7,
};

// The level's name, e.g. "Full".
std::string_view to_string(KeyValidity validity);
std::ostream& operator<<(std::ostream& out, KeyValidity validity);

struct KeyType {
  std::string algorithm;  // public-key algorithm: "RSA", "DSA", "ElGamal", "ECDH", "ECDSA", "EdDSA"
  std::uint32_t bits = 0;  // key length in bits; greater than 0 for every listed key

  bool operator==(const KeyType&) const = default;
};

// One public key. Listed keys always have a 40-digit hexadecimal fingerprint.
struct Key {
  std::string fingerprint;              // 40 hexadecimal digits, as the keyring prints them
  std::string uid;                      // the key's primary user ID; empty if it has none
  std::optional<CalendarDate> created;  // absent when the keyring gives no date
  std::optional<CalendarDate> expires;  // absent when the key does not expire
  KeyValidity validity = KeyValidity::Unknown;
  KeyType key_type;

  bool operator==(const Key&) const = default;
};

// One signature on a key, a user ID or a subkey (revocations included). Listed signatures
// always have a non-empty keyid.
struct Signature {
  std::string keyid;  // the signing key's ID (16 hexadecimal digits)
  std::string uid;    // the user ID given with the signature; may be empty
  std::optional<CalendarDate> created;
  std::optional<CalendarDate> expires;
  std::string sig_class;  // as the keyring prints it: e.g. "13x", "10l", "28x,00"

  bool operator==(const Signature&) const = default;
};

// A signal shared between a caller and running operations. Copies share one state: any holder
// may fire it (cancel()); the first call fires it and later calls do nothing. Thread-safe.
class CancellationToken {
 public:
  CancellationToken() = default;  // a new token that has not fired

  void cancel() noexcept { source_.request_stop(); }
  bool is_cancelled() const noexcept { return source_.stop_requested(); }

  // The token's state as a std::stop_token, for registering a std::stop_callback.
  std::stop_token stop_token() const noexcept { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// Bounds one run of the keyring tool.
struct OperationOptions {
  std::optional<std::uint64_t> timeout_secs = std::nullopt;      // time limit in whole seconds
  std::optional<CancellationToken> cancel_token = std::nullopt;  // fire it to abandon the run
};

}  // namespace keyward
