// The rules for the outside texts that reach pacman-key's and GnuPG's command lines: key
// identifiers and keyring names. Pure functions; they never look at a keyring.
#pragma once

#include <expected>
#include <string_view>

#include "keyward/error.hpp"

namespace keyward::detail {

// A key identifier is 8, 16 or 40 hexadecimal digits (either case: a short ID, a long ID or a
// fingerprint), optionally after one "0x". Anything else is InvalidKeyId with the identifier
// exactly as given.
std::expected<void, Error> validate_key_id(std::string_view keyid);

// A keyring name is refused (InvalidKeyringName, with the name exactly as given) when it is
// empty, holds any of ; & | ` $ ( ), starts with "-" (it would read as an option) or "." (a
// hidden or relative path), holds "/", white space or a control character, or is not UTF-8.
std::expected<void, Error> validate_keyring_name(std::string_view name);

}  // namespace keyward::detail
