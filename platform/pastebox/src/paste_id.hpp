// Paste identifiers: 128 random bits in unpadded base64url, 22 characters.
#pragma once

#include <string>

namespace pastebox {

std::string new_paste_id();

}  // namespace pastebox
