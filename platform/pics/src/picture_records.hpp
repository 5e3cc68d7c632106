// The pictures' records in PostgreSQL: who owns which picture, its type, size and dimensions.
// Every statement is prepared and takes its values as parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/pool.hpp"

namespace pics {

struct PictureRecord {
  std::string id;
  std::string owner;  // the owner's `sub`
  std::string content_type;
  int width = 0;
  int height = 0;
  std::int64_t bytes = 0;  // the stored copy's size
  std::string created;     // ISO 8601, UTC
  // The file name the uploader's browser gave (checked by original_name_from), shown on cards
  // and used as the alt text; data only, never part of a key or a path.
  std::optional<std::string> original_name{};
};

// Longest original file name kept, in bytes.
inline constexpr std::size_t kMaxOriginalNameBytes = 255;

// The original file name to keep from what a browser sent: the last segment after any '/' or
// '\', trimmed of spaces; nullopt when nothing is left or it is not UTF-8 without control
// characters, or is longer than kMaxOriginalNameBytes.
std::optional<std::string> original_name_from(std::string_view sent);

// The statements to prepare on every connection of the pool.
std::vector<std::pair<std::string, std::string>> picture_statements();

// Creates the table and its index when missing, and adds the columns that later versions
// brought to a table made before them.
std::expected<void, pg::Error> ensure_schema(pg::Pool& db);

std::expected<void, pg::Error> insert_picture(pg::Pool& db, const PictureRecord& record);

// The owner's pictures, newest first.
std::expected<std::vector<PictureRecord>, pg::Error> list_pictures(pg::Pool& db,
                                                                   const std::string& owner);

// The picture `id`, whoever owns it (for its public page); nullopt when there is none.
std::expected<std::optional<PictureRecord>, pg::Error> find_picture(pg::Pool& db,
                                                                    const std::string& id);

// The picture `id` when `owner` owns it; nullopt otherwise.
std::expected<std::optional<PictureRecord>, pg::Error> find_owned_picture(pg::Pool& db,
                                                                          const std::string& id,
                                                                          const std::string& owner);

std::expected<void, pg::Error> delete_picture(pg::Pool& db, const std::string& id,
                                              const std::string& owner);

}  // namespace pics
