// Random identifiers and secrets from the operating system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace web {

// `bytes` random bytes written as unpadded base64url (URL- and cookie-safe). Aborts the
// process if the cryptographic source fails, since no safe fallback exists.
std::string random_token(std::size_t bytes);

// Comparison whose time does not depend on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace web
