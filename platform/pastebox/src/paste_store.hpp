// The paste table: its schema and every statement the service runs on it. Expired pastes
// that the housekeeping has not yet deleted are treated as gone by every read.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pg/async_pool.hpp"
#include "pg/pool.hpp"
#include "records.hpp"

namespace pastebox {

// The statements to prepare on every pooled connection (PoolOptions::prepared).
std::vector<std::pair<std::string, std::string>> paste_statements();

// Creates the table and its indexes when they are missing. Safe when several instances
// start at once (an advisory lock serialises them).
std::expected<void, pg::Error> ensure_schema(pg::Pool& db);

// The paste with this id, or nothing when there is none or it has expired.
std::expected<std::optional<Paste>, pg::Error> find_paste(pg::Pool& db, std::string_view id);
// The same read on the event loop, for pages served without a worker thread.
boost::asio::awaitable<std::expected<std::optional<Paste>, pg::Error>> find_paste(pg::AsyncPool& db,
                                                                                  std::string id);

// How many unexpired pastes the user has.
std::expected<std::int64_t, pg::Error> count_pastes(pg::Pool& db, std::string_view user_id);

struct NewPaste {
  std::string id;
  std::string user_id;
  std::optional<std::string> title;
  std::string content;
  std::optional<std::string> language;
  // Seconds from creation to expiry; absent: never expires.
  std::optional<std::int64_t> lifetime_seconds;
};

// Stores the paste; `size_bytes` is the content's length, the creation time the database's.
std::expected<void, pg::Error> insert_paste(pg::Pool& db, const NewPaste& paste);

// Stores the paste when its owner has fewer than `max_pastes` unexpired pastes; false when
// the limit is reached. The count and the insert are one transaction under a lock of the
// user's, so concurrent creations of one user cannot pass the limit together.
std::expected<bool, pg::Error> insert_paste_within_limit(pg::Pool& db, const NewPaste& paste,
                                                         std::int64_t max_pastes);

// The user's unexpired pastes, newest first.
std::expected<std::vector<PasteListRow>, pg::Error> list_pastes(pg::Pool& db,
                                                                std::string_view user_id);

// Deletes the paste only when `user_id` owns it and it has not expired; true when a paste
// was deleted.
std::expected<bool, pg::Error> delete_paste(pg::Pool& db, std::string_view id,
                                            std::string_view user_id);

// Deletes every paste whose expiry has passed; the number deleted.
std::expected<std::int64_t, pg::Error> delete_expired_pastes(pg::Pool& db);

}  // namespace pastebox
