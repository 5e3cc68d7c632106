// Any bytes as GnuPG's output, a key identifier or a keyring name: no crash, no hang, and every
// record read keeps the invariants the library promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gpg_listing.hpp"
#include "identifiers.hpp"
#include "utf8.hpp"

namespace {

// Unlike assert, this still checks when NDEBUG is defined, and the fuzzer reports the abort as a
// crash.
void require(bool holds) {
  if (!holds) std::abort();
}

// True for empty text, so callers check the length as well.
bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace keyward::detail;
  // Views the fuzzer's bytes in place; they may be empty and have no terminating null.
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  for (const keyward::Key& key : parse_key_listing(input)) {
    require(key.fingerprint.size() == 40 && is_hex(key.fingerprint));
    require(key.key_type.bits > 0);
    require(is_valid_utf8(key.uid));
    // A missing date is fine, but one that is present must exist in the calendar: 30 February
    // fails ok().
    require(!key.created || key.created->ok());
  }
  for (const keyward::Signature& signature : parse_signature_listing(input)) {
    require(!signature.keyid.empty());
    require(is_valid_utf8(signature.uid));
  }
  (void)status_reports_missing_key(input);
  require(without_status_lines(input).size() <= input.size());
  require(is_valid_utf8(utf8_lossy(input)));

  if (validate_key_id(input)) {
    std::string_view digits = input;
    // The prefix does not count towards the length: 0x1234ABCD leaves 8 digits.
    if (digits.starts_with("0x")) digits.remove_prefix(2);
    require((digits.size() == 8 || digits.size() == 16 || digits.size() == 40) && is_hex(digits));
  }
  if (validate_keyring_name(input)) {
    // A leading dash could be taken for an option on a command line.
    require(!input.empty() && input.front() != '-' && input.front() != '.');
    require(input.find_first_of(";&|`$()/ \t\n") == std::string_view::npos);
    require(is_valid_utf8(input));
  }
  auto rejected = validate_keyring_name(input);
  // A refused name may itself contain a newline, yet the message must stay on one line.
  if (!rejected) require(rejected.error().message().find('\n') == std::string::npos);
  return 0;
}
