/*
 * Checks key identifiers and keyring names, stopping at the first rule broken and returning an
 * Error with the whole input and the reason. The order of tests matters: emptiness comes before
 * looking at the first character, and UTF-8 validity before decoding. Nothing is normalised, so a
 * caller goes on with the string it passed in, "0x" included.
 */
#include "identifiers.hpp"

#include <algorithm>
#include <string>

#include "utf8.hpp"

namespace keyward::detail {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// White space (ASCII and Unicode's White_Space property) and control characters (C0, DEL, C1).
bool is_space_or_control(char32_t c) {
  // Also covers tab, line feed and U+0085, which is why the switch does not list them.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Copies the input, so the error does not depend on the caller's view staying alive.
std::unexpected<Error> invalid_key_id(std::string_view keyid, std::string reason) {
  return std::unexpected<Error>(Error::InvalidKeyId{std::string(keyid), std::move(reason)});
}

std::unexpected<Error> invalid_name(std::string_view name, std::string reason) {
  return std::unexpected<Error>(Error::InvalidKeyringName{std::string(name), std::move(reason)});
}

}  // namespace

std::expected<void, Error> validate_key_id(std::string_view keyid) {
  if (keyid.empty()) return invalid_key_id(keyid, "the key identifier is empty");
  std::string_view digits = keyid;
  // Only one lower-case prefix is removed. "0x0x123456" leaves eight characters and passes the
  // length test, then fails on the 'x' below. The length message counts what is left after the
  // prefix.
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  if (digits.size() != 8 && digits.size() != 16 && digits.size() != 40) {
    return invalid_key_id(keyid,
                          "must be 8, 16 or 40 hexadecimal digits (after an optional "
                          "\"0x\"), not " +
                              std::to_string(digits.size()) + " characters");
  }
  if (!std::all_of(digits.begin(), digits.end(), is_hex_digit)) {
    return invalid_key_id(keyid, "holds a character that is not a hexadecimal digit");
  }
  return {};
}

std::expected<void, Error> validate_keyring_name(std::string_view name) {
  if (name.empty()) return invalid_name(name, "the keyring name is empty");
  // Characters a shell would act on: refused even though no shell is involved.
  for (const char c : name) {
    // Comparing single bytes before the UTF-8 check is sound: these are all ASCII, and no byte of
    // a multi-byte character is.
    if (std::string_view(";&|`$()").find(c) != std::string_view::npos) {
      return invalid_name(name,
                          std::string("holds '") + c + "', which a keyring name may not hold");
    }
  }
  // pacman-key would read a leading "-" as an option and joins the name into a path.
  if (name.front() == '-')
    return invalid_name(name, "starts with '-' and could be read as an option");
  // Covers "." and ".." too; a dot further on is accepted, as in "my.ring".
  if (name.front() == '.')
    return invalid_name(name, "starts with '.' and could name a hidden or relative path");
  if (name.find('/') != std::string_view::npos) {
    return invalid_name(name, "holds '/': a keyring name is not a path");
  }
  if (!is_valid_utf8(name)) return invalid_name(name, "is not valid UTF-8");
  // The loop has no step of its own: next_code_point moves pos past the character it returns.
  for (std::size_t pos = 0; pos < name.size();) {
    if (is_space_or_control(next_code_point(name, pos))) {
      return invalid_name(name, "holds white space or a control character");
    }
  }
  return {};
}

}  // namespace keyward::detail
