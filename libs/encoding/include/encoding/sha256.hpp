// SHA-256 digests written as text, for names and digests that must be stable across runs
// (object names, change digests in annotations).
#pragma once

#include <string>
#include <string_view>

namespace encoding {

// SHA-256 of `text`, as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

}  // namespace encoding
