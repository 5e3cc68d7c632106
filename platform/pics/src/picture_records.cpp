// SQL of the pictures table.
#include "picture_records.hpp"

#include <pqxx/pqxx>

namespace pics {
namespace {

using pg::Error;
using pg::Pool;

// Run top to bottom by ensure_schema. The advisory lock comes first so that programs starting
// together take turns; it is held until the transaction ends. The other statements skip what
// already exists, so each start may repeat them. A fresh table also gets original_name from the
// last one.
constexpr const char* kSchema[] = {
    // Any fixed number that other programs on the database are unlikely to use.
    "SELECT pg_advisory_xact_lock(7069637330)",
    R"(CREATE TABLE IF NOT EXISTS pictures (
         id            text PRIMARY KEY,
         owner_sub     text NOT NULL,
         content_type  text NOT NULL,
         width         integer NOT NULL CHECK (width > 0),
         height        integer NOT NULL CHECK (height > 0),
         size_bytes    bigint NOT NULL CHECK (size_bytes >= 0),
         created_at    timestamptz NOT NULL DEFAULT clock_timestamp()
       ))",
    ("CREATE INDEX IF NOT EXISTS pictures_owner_created_idx ON pictures (owner_sub, created_at "
     "DESC)"),
    // Added after the first version: the uploader's file name, shown and never used as a key.
    "ALTER TABLE pictures ADD COLUMN IF NOT EXISTS original_name text",
};

// The time is converted to UTC before formatting because the "Z" is literal text: without the
// conversion the session's time zone would be labelled as UTC.
constexpr const char* kColumns =
    "id, owner_sub, content_type, width, height, size_bytes, original_name, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"') AS created";

// Looks columns up by name, so a SELECT feeding it must use kColumns, alias "created" included.
// Only original_name may be null, and converting a null to std::string throws, hence the test.
PictureRecord record_of(const pqxx::row& row) {
  PictureRecord r;
  r.id = row["id"].as<std::string>();
  r.owner = row["owner_sub"].as<std::string>();
  r.content_type = row["content_type"].as<std::string>();
  r.width = row["width"].as<int>();
  r.height = row["height"].as<int>();
  r.bytes = row["size_bytes"].as<std::int64_t>();
  r.created = row["created"].as<std::string>();
  if (!row["original_name"].is_null()) r.original_name = row["original_name"].as<std::string>();
  return r;
}

}  // namespace

// The names and the parameter order must match the exec_prepared calls below. In the list, id
// breaks ties between equal times, which keeps the order stable.
std::vector<std::pair<std::string, std::string>> picture_statements() {
  return {
      {"insert_picture",
       "INSERT INTO pictures (id, owner_sub, content_type, width, height, size_bytes, "
       "original_name) VALUES ($1, $2, $3, $4, $5, $6, $7)"},
      {"list_pictures", std::string("SELECT ") + kColumns +
                            " FROM pictures WHERE owner_sub = $1 ORDER BY created_at DESC, id"},
      {"find_picture", std::string("SELECT ") + kColumns + " FROM pictures WHERE id = $1"},
      {"find_owned_picture",
       std::string("SELECT ") + kColumns + " FROM pictures WHERE id = $1 AND owner_sub = $2"},
      {"delete_picture", "DELETE FROM pictures WHERE id = $1 AND owner_sub = $2"},
  };
}

// One transaction covers the whole schema: an exception before the commit leaves nothing half
// made.
std::expected<void, pg::Error> ensure_schema(pg::Pool& db) {
  return db.run([](pqxx::connection_base& c) {
    pqxx::work tx(c);
    for (const char* sql : kSchema) tx.exec(sql);
    tx.commit();
  });
}

// Asks for no retry, unlike the reads and the delete: a commit cut off by a broken connection may
// still have taken effect, and a repeat would hit the primary key. store_upload settles that case
// with find_owned_picture. An absent original_name is stored as NULL.
std::expected<void, pg::Error> insert_picture(pg::Pool& db, const PictureRecord& r) {
  return db.run([&](pqxx::connection_base& c) {
    pqxx::work tx(c);
    tx.exec_prepared("insert_picture", r.id, r.owner, r.content_type, r.width, r.height, r.bytes,
                     r.original_name);
    tx.commit();
  });
}

std::expected<std::vector<PictureRecord>, pg::Error> list_pictures(pg::Pool& db,
                                                                   const std::string& owner) {
  std::vector<PictureRecord> out;
  auto ok = db.run(
      [&](pqxx::connection_base& c) {
        // The function may run again after a broken connection; rows from the first attempt would
        // otherwise appear twice.
        out.clear();
        pqxx::read_transaction tx(c);
        for (const auto& row : tx.exec_prepared("list_pictures", owner))
          out.push_back(record_of(row));
      },
      pg::Retry::on_broken_connection);
  if (!ok) return std::unexpected(ok.error());
  return out;
}

std::expected<std::optional<PictureRecord>, pg::Error> find_picture(pg::Pool& db,
                                                                    const std::string& id) {
  std::optional<PictureRecord> found;
  auto ok = db.run(
      [&](pqxx::connection_base& c) {
        // Drops a row left by an earlier attempt, so that a repeat finding nothing reports
        // nothing.
        found.reset();
        pqxx::read_transaction tx(c);
        auto rows = tx.exec_prepared("find_picture", id);
        if (!rows.empty()) found = record_of(rows[0]);
      },
      pg::Retry::on_broken_connection);
  if (!ok) return std::unexpected(ok.error());
  return found;
}

std::optional<std::string> original_name_from(std::string_view sent) {
  // "a\b/cat.png" becomes "cat.png"; "pics/" leaves nothing and gives nullopt.
  auto slash = sent.find_last_of("/\\");
  if (slash != std::string_view::npos) sent.remove_prefix(slash + 1);
  while (!sent.empty() && sent.front() == ' ') sent.remove_prefix(1);
  while (!sent.empty() && sent.back() == ' ') sent.remove_suffix(1);
  if (sent.empty() || sent.size() > kMaxOriginalNameBytes) return std::nullopt;
  // UTF-8 without control characters (C0, DEL, C1) and without overlong forms or surrogates.
  for (std::size_t i = 0; i < sent.size();) {
    auto c = static_cast<unsigned char>(sent[i]);
    if (c < 0x20 || c == 0x7f) return std::nullopt;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Continuation bytes expected after this lead byte; -1 for a stray continuation byte or a lead
    // no valid sequence has.
    int extra = c >= 0xf5 ? -1 : c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc2 ? 1 : -1;
    // Also refuses a sequence cut off by the end of the name, before the loop below reads past it.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= sent.size()) return std::nullopt;
    // Keeps the lead's payload bits; each continuation adds six. C3 A9 gives 3, then 3 * 64 + 41 =
    // 0xE9.
    std::uint32_t cp = c & (extra == 1 ? 0x1fu : extra == 2 ? 0x0fu : 0x07u);
    for (int k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(sent[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xc0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3fu);
    }
    // E0 80 AF would decode to 0x2F, a slash in disguise. Two-byte forms need no test, as leads C0
    // and C1 are already refused.
    bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
    // C1 controls take two bytes (C2 85 is 0x85), so the single-byte test above misses them. F4 90
    // 80 80 gives 0x110000, beyond Unicode.
    if (overlong || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff || (cp >= 0x80 && cp < 0xa0))
      return std::nullopt;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return std::string(sent);
}

// Another owner's picture and a missing one give the same empty result, so callers cannot tell
// them apart.
std::expected<std::optional<PictureRecord>, pg::Error> find_owned_picture(
    pg::Pool& db, const std::string& id, const std::string& owner) {
  std::optional<PictureRecord> found;
  auto ok = db.run(
      [&](pqxx::connection_base& c) {
        found.reset();
        pqxx::read_transaction tx(c);
        auto rows = tx.exec_prepared("find_owned_picture", id, owner);
        if (!rows.empty()) found = record_of(rows[0]);
      },
      pg::Retry::on_broken_connection);
  if (!ok) return std::unexpected(ok.error());
  return found;
}

// Succeeds even when no row matches, which makes the retry harmless: a repeat after a commit that
// did take effect deletes nothing.
std::expected<void, pg::Error> delete_picture(pg::Pool& db, const std::string& id,
                                              const std::string& owner) {
  return db.run(
      [&](pqxx::connection_base& c) {
        pqxx::work tx(c);
        tx.exec_prepared("delete_picture", id, owner);
        tx.commit();
      },
      pg::Retry::on_broken_connection);
}

}  // namespace pics
