// Paste identifiers: 128 random bits in unpadded base64url, 22 characters.
#pragma once

#include <string>
#include <string_view>

namespace pastebox {

std::string new_paste_id();

// True when `text` has exactly the form new_paste_id makes: 22 base64url characters whose
// last one carries only the final two bits. Anything else names no paste and is answered as
// missing without a query.
bool is_paste_id(std::string_view text);

}  // namespace pastebox
