// Picture ids and the object keys made from them. An id is 128 random bits written as 32
// lower-case hexadecimal digits; only keys of that form ever reach the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pics {

std::string new_picture_id();

// Whether `text` has the form of an id this service makes.
bool is_picture_id(std::string_view text);

// The keys of a picture's stored copy and of its thumbnail; nullopt for anything that is not
// an id, so no outside text becomes a key.
std::optional<std::string> picture_key(std::string_view id);
std::optional<std::string> thumbnail_key(std::string_view id);

}  // namespace pics
