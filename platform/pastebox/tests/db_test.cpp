// The records, the paste table and its reads on the event loop against the throw-away PostgreSQL
// of the tests (the pools' own tests are in libs/pg).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <pqxx/pqxx>
#include <thread>
#include <vector>

#include "display.hpp"
#include "page_models.hpp"
#include "paste_store.hpp"
#include "pg/async_pool.hpp"
#include "pg/pool.hpp"
#include "pg_testing/event_loop.hpp"
#include "pg_testing/sanitizer_defaults.hpp"

namespace pastebox {
namespace {

using pg_testing::event_loop;
using pg_testing::on_event_loop;

pg::Settings test_db() {
  return pg::Settings{"127.0.0.1", PASTEBOX_TEST_PG_PORT,     "pastebox",
                      "pastebox",  PASTEBOX_TEST_PG_PASSWORD, "pastebox"};
}

// A blocking pool on the test database with the paste statements prepared. The acquire timeout is
// only 300 ms, so a test that runs out of connections fails quickly instead of hanging.
std::shared_ptr<pg::Pool> pool(std::size_t size = 2) {
  pg::PoolOptions options;
  options.size = size;
  options.acquire_timeout = std::chrono::milliseconds(300);
  options.prepared = paste_statements();
  auto db = test_db().connect(options);
  EXPECT_TRUE(db) << db.error().message;
  return *db;
}

// An asynchronous pool with the paste statements, as the service's page reads use.
std::shared_ptr<pg::AsyncPool> async_pool(std::size_t size) {
  pg::AsyncPoolOptions options;
  options.size = size;
  options.acquire_timeout = std::chrono::milliseconds(300);
  options.query_timeout = std::chrono::milliseconds(5000);
  options.prepared = paste_statements();
  // The one-connection pool lives only for this statement. It has to finish before the
  // asynchronous pool is built.
  EXPECT_TRUE(ensure_schema(*pool(1)));  // the paste statements are prepared on connect
  return std::make_shared<pg::AsyncPool>(event_loop().get_executor(),
                                         test_db().connection_params({}), std::move(options));
}

// Runs one query and reads its first row with `read`.
template <class F>
auto read_first(pg::Pool& db, const std::string& sql, F read) {
  // The result type is whatever `read` returns. The optional lets the callback fill it in without
  // that type needing a default constructor.
  std::optional<decltype(read(std::declval<pqxx::row>()))> out;
  auto ran = db.run([&](pqxx::connection_base& c) {
    pqxx::nontransaction tx(c);
    // Takes row 0 unchecked, so the query must return at least one row.
    out = read(tx.exec(sql)[0]);
  });
  EXPECT_TRUE(ran) << ran.error().message;
  return *out;
}

// The reader looks columns up by name, so their order and an extra `owner` column do not matter.
// NULL title and language stay empty in the record; the defaults appear only when the entry for
// the page is made.
TEST(Records, ListRowsAreReadByColumnName) {
  auto db = pool();
  // Columns in another order than the record's, plus one the row does not have.
  auto row = read_first(
      *db,
      "SELECT 'extra' AS owner, NULL::timestamptz AS expires_at, 1536::bigint AS size_bytes, "
      "NULL::text AS language, NULL::text AS title, 'p1'::text AS id, "
      "'0999-03-05 09:07:59.5+00'::timestamptz AS created_at",
      read_paste_list_row);
  ASSERT_TRUE(row) << row.error().message;
  EXPECT_EQ(row->id, "p1");
  EXPECT_EQ(row->title, std::nullopt);
  EXPECT_EQ(row->expires_at, std::nullopt);
  PasteEntry entry = make_paste_entry(*row);
  EXPECT_EQ(entry.title, kDefaultTitle);
  EXPECT_EQ(entry.language, kDefaultLanguage);
  // 1536 / 1024 = 1.5.
  EXPECT_EQ(entry.size, "1.5 KB");
  EXPECT_EQ(entry.created_at, "0999-03-05 09:07 UTC");
  EXPECT_FALSE(entry.expires_at);

  // Sessions run in UTC whatever the input's offset.
  auto shifted = read_first(*db,
                            "SELECT 'p' AS id, NULL::text AS title, NULL::text AS language, "
                            "0::bigint AS size_bytes, '2024-03-05 14:37:00+05:30'::timestamptz "
                            "AS created_at, now() AS expires_at",
                            read_paste_list_row);
  ASSERT_TRUE(shifted);
  // 14:37 at +05:30 is 09:07 in UTC, five and a half hours earlier.
  EXPECT_EQ(format_time(shifted->created_at), "2024-03-05 09:07 UTC");
}

// One bad column must fail the whole read, and the message must name that column, so no half-read
// record reaches a page.
TEST(Records, AReadWithAWrongColumnFailsWhole) {
  auto db = pool();
  // Leaves out `id` and `size_bytes`, which each case supplies itself or omits on purpose.
  const std::string good_rest =
      "NULL::text AS title, NULL::text AS language, now() AS created_at, "
      "NULL::timestamptz AS expires_at";
  // Each query has exactly one fault, so the column named in the error is unambiguous. The types
  // must match exactly: 12 as int, numeric or text is refused where bigint is expected, although
  // the value would fit. A NULL or absent size, a numeric id and a timestamp without time zone are
  // refused too.
  struct Case {
    std::string sql;
    const char* column;
  } cases[] = {
      {"SELECT 'p' AS id, 12::int AS size_bytes, " + good_rest, "size_bytes"},
      {"SELECT 'p' AS id, 12::numeric AS size_bytes, " + good_rest, "size_bytes"},
      {"SELECT 'p' AS id, '12'::text AS size_bytes, " + good_rest, "size_bytes"},
      {"SELECT 'p' AS id, NULL::bigint AS size_bytes, " + good_rest, "size_bytes"},
      {"SELECT 'p' AS id, " + good_rest, "size_bytes"},
      {"SELECT 7 AS id, 1::bigint AS size_bytes, " + good_rest, "id"},
      {"SELECT 'p' AS id, 1::bigint AS size_bytes, NULL::text AS title, NULL::text AS language, "
       "now()::timestamp AS created_at, NULL::timestamptz AS expires_at",
       "created_at"},
  };
  for (const auto& c : cases) {
    auto row = read_first(*db, c.sql, read_paste_list_row);
    ASSERT_FALSE(row) << c.sql;
    EXPECT_NE(row.error().message.find(c.column), std::string::npos) << row.error().message;
  }
  // These columns are enough for a list row, but a full paste needs its owner as well, so the same
  // row fails here on `user_id`.
  auto paste = read_first(*db, "SELECT 'p' AS id, 1::bigint AS size_bytes, " + good_rest,
                          [](const pqxx::row& row) { return read_paste(row); });
  ASSERT_FALSE(paste);
  EXPECT_NE(paste.error().message.find("user_id"), std::string::npos);
}

// Gives each test a fresh pool on the shared test database. Tests must use user ids starting with
// `store-`, because only those rows are cleared.
class PasteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = pool();
    ASSERT_TRUE(ensure_schema(*db_));
    ASSERT_TRUE(ensure_schema(*db_));  // a second start finds everything in place
    // Clearing before the test rather than after it also removes rows left by an aborted run,
    // whose ids would otherwise clash with the inserts.
    ASSERT_TRUE(db_->run([](pqxx::connection_base& c) {
      pqxx::nontransaction(c).exec("DELETE FROM pastes WHERE user_id LIKE 'store-%'");
    }));
  }
  // Moves a stored paste in time so that no test has to sleep. Both intervals are relative to now,
  // so "-2 days" and "-1 day" make a paste that expired yesterday. An unknown id changes no row
  // and raises no failure.
  void age(const std::string& id, const std::string& created, const std::string& expires) {
    ASSERT_TRUE(db_->run([&](pqxx::connection_base& c) {
      pqxx::nontransaction tx(c);
      tx.exec_params(
          "UPDATE pastes SET created_at = now() + $2::interval, "
          "expires_at = now() + $3::interval WHERE id = $1",
          id, created, expires);
    }));
  }
  std::shared_ptr<pg::Pool> db_;
};

TEST_F(PasteStore, StoresListsAndDeletesByOwner) {
  ASSERT_TRUE(insert_paste(*db_, {"store-a", "store-ann", "T", "héllo", "C", std::nullopt}));
  // The last field is the lifetime in seconds; an empty one means no expiry.
  ASSERT_TRUE(insert_paste(*db_, {"store-b", "store-ann", std::nullopt, "x", std::nullopt, 60}));
  ASSERT_TRUE(
      insert_paste(*db_, {"store-c", "store-bob", std::nullopt, "y", std::nullopt, std::nullopt}));
  // The two inserts are only moments apart, so ageing one makes the list order certain. Its expiry
  // lies an hour ahead, which keeps it visible.
  age("store-a", "-2 hours", "1 hour");  // created first

  auto a = find_paste(*db_, "store-a");
  // The outer check is for a failed query, the inner one for a paste that was not found.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->user_id, "store-ann");
  EXPECT_EQ((*a)->content, "héllo");
  // The accented letter takes two bytes in UTF-8, so five characters make 4 + 2 = 6 bytes.
  EXPECT_EQ((*a)->size_bytes, 6);  // bytes, not characters
  EXPECT_EQ((*a)->created_at.offset_seconds, 0);
  auto b = find_paste(*db_, "store-b");
  ASSERT_TRUE(b && *b && (*b)->expires_at);
  EXPECT_EQ(find_paste(*db_, "store-none").value(), std::nullopt);
  // An id is a value, never SQL.
  EXPECT_EQ(find_paste(*db_, "' OR '1'='1").value(), std::nullopt);
  // The event loop's read gives the same paste.
  auto reads = async_pool(2);
  auto read = on_event_loop(find_paste(*reads, "store-a"));
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
  EXPECT_EQ((*read)->content, "héllo");
  EXPECT_EQ((*read)->size_bytes, 6);
  // Both ways of reading must decode timestamps to the same value.
  EXPECT_EQ((*read)->created_at, (*a)->created_at);
  EXPECT_EQ((*read)->expires_at, (*a)->expires_at);
  EXPECT_EQ(on_event_loop(find_paste(*reads, "store-none")).value(), std::nullopt);

  auto list = list_pastes(*db_, "store-ann");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "store-b");  // newest first
  EXPECT_EQ((*list)[1].id, "store-a");
  EXPECT_EQ(count_pastes(*db_, "store-ann").value(), 2);

  // A refused deletion is a plain false and not an error. The next line checks that the row really
  // stayed.
  EXPECT_EQ(delete_paste(*db_, "store-c", "store-ann").value(), false);  // not hers
  EXPECT_TRUE(find_paste(*db_, "store-c").value());
  EXPECT_EQ(delete_paste(*db_, "store-a", "store-ann").value(), true);
  EXPECT_EQ(find_paste(*db_, "store-a").value(), std::nullopt);
  // `store-b` is still stored, so a second insert with its id must fail and not overwrite it.
  EXPECT_FALSE(insert_paste(
      *db_, {"store-b", "store-ann", std::nullopt, "dup", std::nullopt, std::nullopt}));
}

// Reads have to hide an expired paste by themselves, since its row stays in the table until the
// sweep runs.
TEST_F(PasteStore, ExpiredPastesAreGoneBeforeAndAfterTheSweep) {
  ASSERT_TRUE(insert_paste(*db_, {"store-old", "store-cy", std::nullopt, "o", std::nullopt, 60}));
  ASSERT_TRUE(insert_paste(*db_, {"store-new", "store-cy", std::nullopt, "n", std::nullopt, 60}));
  age("store-old", "-2 days", "-1 day");
  EXPECT_EQ(find_paste(*db_, "store-old").value(), std::nullopt);
  EXPECT_EQ(count_pastes(*db_, "store-cy").value(), 1);
  EXPECT_EQ(list_pastes(*db_, "store-cy").value().size(), 1u);
  auto swept = delete_expired_pastes(*db_);
  ASSERT_TRUE(swept);
  // The sweep covers the whole table and may also remove expired rows of other users, so only a
  // lower bound is certain.
  EXPECT_GE(*swept, 1);
  // The first sweep left nothing expired, so a second one finds no rows.
  EXPECT_EQ(delete_expired_pastes(*db_).value(), 0);
  // This paste has a lifetime of 60 seconds, so the sweep must spare it.
  EXPECT_TRUE(find_paste(*db_, "store-new").value());
}

}  // namespace
}  // namespace pastebox
