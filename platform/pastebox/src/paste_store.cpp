// SQL of the paste table. Every statement is prepared and takes its values as parameters.
#include "paste_store.hpp"

#include <fmt/format.h>

#include <pqxx/pqxx>

namespace pastebox {
namespace {

// Keeps pastes in PostgreSQL through statements prepared under fixed names. The functions run
// those names on a pooled connection, and the names and parameter order must match the list given
// to the pool. Blocking calls pass a lambda to `db.run`, which may run it again after a broken
// connection, so results are gathered in variables outside it and read once `run` has succeeded.
// The asynchronous read shares the `find_paste` statement and row reader with the blocking one.
// Expiry is judged by the database's clock, not the service's.
constexpr unsigned kOidInt8 = 20;

// Order matters: the lock comes first and lasts until the transaction ends, so a second instance
// waits and then finds the table present. Without it, two simultaneous CREATE ... IF NOT EXISTS
// can still collide in the catalogue.
constexpr const char* kSchema[] = {
    // Any fixed number that other programs on the database are unlikely to use.
    "SELECT pg_advisory_xact_lock(7461636572)",
    R"(CREATE TABLE IF NOT EXISTS pastes (
         id          text PRIMARY KEY,
         user_id     text NOT NULL,
         title       text,
         content     text NOT NULL,
         language    text,
         size_bytes  bigint NOT NULL CHECK (size_bytes >= 0),
         created_at  timestamptz NOT NULL DEFAULT now(),
         expires_at  timestamptz
       ))",
    "CREATE INDEX IF NOT EXISTS pastes_user_created_idx ON pastes (user_id, created_at DESC)",
    ("CREATE INDEX IF NOT EXISTS pastes_expires_idx ON pastes (expires_at) "
     "WHERE expires_at IS NOT NULL"),
};

// The exact complement of the condition in `delete_expired`: a paste expiring at this very instant
// is already gone, and NULL never expires. Change both together.
constexpr const char* kLive = "(expires_at IS NULL OR expires_at > now())";

// Reads the result of a `count(*)`, which PostgreSQL returns as bigint. Another shape or type
// means the statement and its caller no longer agree, so it throws.
std::int64_t single_bigint(const pqxx::result& r) {
  if (r.size() != 1 || r.columns() != 1)
    throw pqxx::usage_error(fmt::format("expected one value, got {} rows", r.size()));
  const pqxx::field f = r[0][0];
  if (f.type() != kOidInt8 || f.is_null())
    throw pqxx::usage_error(fmt::format("expected a bigint, got type oid {}", f.type()));
  return f.as<std::int64_t>();
}

}  // namespace

// The selected column names are the ones the row readers in records.cpp look up. In `insert_paste`
// a NULL `$7` makes the whole sum NULL, hence no expiry; 3600 gives exactly one hour after
// `created_at`, since both use the same `now()`.
std::vector<std::pair<std::string, std::string>> paste_statements() {
  return {
      {"find_paste",
       fmt::format("SELECT id, user_id, title, content, language, size_bytes, created_at, "
                   "expires_at FROM pastes WHERE id = $1 AND {}",
                   kLive)},
      {"count_pastes", fmt::format("SELECT count(*) FROM pastes WHERE user_id = $1 AND {}", kLive)},
      {"insert_paste",
       "INSERT INTO pastes (id, user_id, title, content, language, size_bytes, created_at, "
       "expires_at) VALUES ($1, $2, $3, $4, $5, $6, now(), "
       "now() + $7::bigint * interval '1 second')"},
      {"list_pastes",
       fmt::format("SELECT id, title, language, size_bytes, created_at, expires_at FROM pastes "
                   "WHERE user_id = $1 AND {} ORDER BY created_at DESC, id",
                   kLive)},
      // An expired paste not yet swept is already gone for its owner too.
      {"delete_paste",
       fmt::format("DELETE FROM pastes WHERE id = $1 AND user_id = $2 AND {}", kLive)},
      // Serialises a user's creations until the end of the transaction (the key is the
      // user's id hashed with a seed of ours).
      {"lock_user", "SELECT pg_advisory_xact_lock(hashtextextended($1, 7461636573))"},
      {"delete_expired", "DELETE FROM pastes WHERE expires_at <= now()"},
  };
}

std::expected<void, pg::Error> ensure_schema(pg::Pool& db) {
  return db.run(
      [](pqxx::connection_base& c) {
        pqxx::work tx(c);
        // One transaction for all the statements, as the lock would otherwise be released after
        // the first.
        for (const char* sql : kSchema) tx.exec(sql);
        tx.commit();
      },
      pg::Retry::on_broken_connection);
}

std::expected<std::optional<Paste>, pg::Error> find_paste(pg::Pool& db, std::string_view id) {
  std::optional<Paste> found;
  std::optional<pg::Error> read_error;
  auto ran = db.run(
      [&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        pqxx::result r = tx.exec_prepared("find_paste", std::string(id));
        // A repeated run must not keep what an earlier attempt found.
        found.reset();
        if (r.empty()) return;
        auto paste = read_paste(r[0]);
        if (!paste)
          read_error = paste.error();
        else
          found = std::move(*paste);
      },
      pg::Retry::on_broken_connection);
  if (!ran) return std::unexpected(ran.error());
  if (read_error) return std::unexpected(*read_error);
  return found;
}

// Takes `id` by value because the coroutine may be suspended after the caller's own string is
// gone.
boost::asio::awaitable<std::expected<std::optional<Paste>, pg::Error>> find_paste(pg::AsyncPool& db,
                                                                                  std::string id) {
  const std::vector<std::string> params{std::move(id)};
  auto result = co_await db.query("find_paste", params);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // No row is a success holding an empty optional, distinct from the error above.
  if (PQntuples(result->get()) == 0) co_return std::optional<Paste>();
  // `PgRow` only borrows the result, so `result` has to stay alive until `read_paste` has copied
  // the columns out.
  auto paste = read_paste(PgRow{result->get(), 0});
  if (!paste) co_return std::unexpected(std::move(paste.error()));
  co_return std::optional<Paste>(std::move(*paste));
}

std::expected<std::int64_t, pg::Error> count_pastes(pg::Pool& db, std::string_view user_id) {
  std::int64_t count = 0;
  auto ran = db.run(
      [&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        count = single_bigint(tx.exec_prepared("count_pastes", std::string(user_id)));
      },
      pg::Retry::on_broken_connection);
  if (!ran) return std::unexpected(ran.error());
  return count;
}

std::expected<void, pg::Error> insert_paste(pg::Pool& db, const NewPaste& p) {
  // Not repeated on a broken connection: the first attempt may have been stored.
  return db.run([&](pqxx::connection_base& c) {
    pqxx::nontransaction tx(c);
    // The size is counted in bytes, not characters: "é" in UTF-8 counts as 2.
    tx.exec_prepared("insert_paste", p.id, p.user_id, p.title, p.content, p.language,
                     static_cast<std::int64_t>(p.content.size()), p.lifetime_seconds);
  });
}

std::expected<bool, pg::Error> insert_paste_within_limit(pg::Pool& db, const NewPaste& p,
                                                         std::int64_t max_pastes) {
  bool stored = false;
  // Not repeated on a broken connection: the first attempt may have been stored.
  auto ran = db.run([&](pqxx::connection_base& c) {
    pqxx::work tx(c);
    // The lock must precede the count. With a limit of 10 and 9 stored, two simultaneous creations
    // are taken in turn: the first counts 9 and inserts, the second waits, counts 10 and is
    // refused.
    tx.exec_prepared("lock_user", p.user_id);
    stored = single_bigint(tx.exec_prepared("count_pastes", p.user_id)) < max_pastes;
    // Leaving without a commit rolls the transaction back, which also releases the user's lock.
    if (!stored) return;
    tx.exec_prepared("insert_paste", p.id, p.user_id, p.title, p.content, p.language,
                     static_cast<std::int64_t>(p.content.size()), p.lifetime_seconds);
    // The commit makes the row visible and frees the lock together, so the next creation counts
    // this paste.
    tx.commit();
  });
  // `stored` turns true before the insert and the commit, so it means nothing until this check has
  // passed.
  if (!ran) return std::unexpected(ran.error());
  return stored;
}

std::expected<std::vector<PasteListRow>, pg::Error> list_pastes(pg::Pool& db,
                                                                std::string_view user_id) {
  std::vector<PasteListRow> rows;
  std::optional<pg::Error> read_error;
  auto ran = db.run(
      [&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        pqxx::result r = tx.exec_prepared("list_pastes", std::string(user_id));
        // Both results are reset because a repeated run would otherwise append to the rows of the
        // first.
        rows.clear();
        read_error.reset();
        rows.reserve(r.size());
        for (const auto& row : r) {
          auto item = read_paste_list_row(row);
          if (!item) {
            // One unreadable row fails the whole list; the rows gathered so far are not returned.
            read_error = item.error();
            return;
          }
          rows.push_back(std::move(*item));
        }
      },
      pg::Retry::on_broken_connection);
  if (!ran) return std::unexpected(ran.error());
  if (read_error) return std::unexpected(*read_error);
  return rows;
}

std::expected<bool, pg::Error> delete_paste(pg::Pool& db, std::string_view id,
                                            std::string_view user_id) {
  bool deleted = false;
  auto ran = db.run(
      [&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        // The id is the primary key, so at most one row is affected. Zero covers a missing paste,
        // an expired one and another user's alike.
        deleted = tx.exec_prepared("delete_paste", std::string(id), std::string(user_id))
                      .affected_rows() > 0;
      },
      pg::Retry::on_broken_connection);
  if (!ran) return std::unexpected(ran.error());
  return deleted;
}

std::expected<std::int64_t, pg::Error> delete_expired_pastes(pg::Pool& db) {
  std::int64_t deleted = 0;
  auto ran = db.run(
      [&](pqxx::connection_base& c) {
        pqxx::nontransaction tx(c);
        deleted = static_cast<std::int64_t>(tx.exec_prepared("delete_expired").affected_rows());
      },
      pg::Retry::on_broken_connection);
  if (!ran) return std::unexpected(ran.error());
  return deleted;
}

}  // namespace pastebox
