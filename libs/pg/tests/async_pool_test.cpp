// The pipelined asynchronous pool against the throw-away PostgreSQL of the tests: pipelines,
// statements that fail alone, sessions that end, deadlines, and back-off while the database is
// down.
#include "pg/async_pool.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <pqxx/pqxx>
#include <thread>
#include <vector>

#include "pg/pool.hpp"
#include "pg_testing/event_loop.hpp"
#include "pg_testing/forwarder.hpp"
#include "pg_testing/sanitizer_defaults.hpp"

namespace {

using pg_testing::event_loop;
using pg_testing::on_event_loop;

pg::Settings test_db() {
  return pg::Settings{"127.0.0.1",  PG_TEST_PORT,     PG_TEST_DATABASE,
                      PG_TEST_USER, PG_TEST_PASSWORD, "pg-async-pool-test"};
}

// A blocking pool, for ending the asynchronous pool's sessions from outside.
std::shared_ptr<pg::Pool> admin_pool() {
  pg::PoolOptions options;
  options.size = 1;
  options.acquire_timeout = std::chrono::milliseconds(300);
  auto db = test_db().connect(options);
  EXPECT_TRUE(db) << db.error().message;
  return *db;
}

// An asynchronous pool with a sleep, for holding a connection, and a statement that names the
// backend serving it.
std::shared_ptr<pg::AsyncPool> async_pool(
    std::size_t size, std::uint16_t port = PG_TEST_PORT,
    std::chrono::milliseconds query_timeout = std::chrono::milliseconds(5000),
    std::chrono::milliseconds backoff = std::chrono::milliseconds(200),
    std::chrono::milliseconds acquire = std::chrono::milliseconds(300),
    const std::string& application_name = "") {
  pg::AsyncPoolOptions options;
  options.size = size;
  options.acquire_timeout = acquire;
  options.query_timeout = query_timeout;
  options.reconnect_backoff = backoff;
  options.max_reconnect_backoff = backoff;
  options.prepared.emplace_back("sleep", "SELECT pg_sleep($1::float8)");
  options.prepared.emplace_back("backend", "SELECT pg_backend_pid()::text");
  pg::Settings config = test_db();
  config.port = port;
  if (!application_name.empty()) config.application_name = application_name;
  return std::make_shared<pg::AsyncPool>(event_loop().get_executor(), config.connection_params({}),
                                         std::move(options));
}

// The backend serving a query of `db`, or an error.
std::expected<std::string, pg::Error> backend_of(pg::AsyncPool& db) {
  auto read = [&db]() -> boost::asio::awaitable<std::expected<std::string, pg::Error>> {
    const std::vector<std::string> none;
    auto result = co_await db.query("backend", none);
    if (!result) co_return std::unexpected(result.error());
    co_return std::string(PQgetvalue(result->get(), 0, 0));
  };
  return on_event_loop(read());
}

std::expected<pg::Result, pg::Error> sleep_on(pg::AsyncPool& db, const char* seconds) {
  auto sleep = [&db, seconds]() -> boost::asio::awaitable<std::expected<pg::Result, pg::Error>> {
    const std::vector<std::string> params{seconds};
    co_return co_await db.query("sleep", params);
  };
  return on_event_loop(sleep());
}

boost::asio::awaitable<std::expected<std::string, pg::Error>> first_value(
    pg::AsyncPool& db, std::string statement, std::vector<std::string> params) {
  auto result = co_await db.query(statement, params);
  if (!result) co_return std::unexpected(result.error());
  co_return std::string(PQgetvalue(result->get(), 0, 0));
}

// Starts every statement (name, parameters) at once, each from its own coroutine, queued in
// this order (the coroutines start one after another on one strand), and returns each one's
// first value (or error) in order.
std::vector<std::expected<std::string, pg::Error>> run_at_once(
    pg::AsyncPool& db,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& statements) {
  std::vector<std::future<std::expected<std::string, pg::Error>>> started;
  auto strand = boost::asio::make_strand(event_loop());
  for (const auto& [name, params] : statements)
    started.push_back(
        boost::asio::co_spawn(strand, first_value(db, name, params), boost::asio::use_future));
  std::vector<std::expected<std::string, pg::Error>> results;
  for (auto& f : started) results.push_back(f.get());
  return results;
}

TEST(AsyncPool, StatementErrorsKeepTheConnectionAndBrokenOnesAreReplaced) {
  auto db = async_pool(1);
  auto admin = admin_pool();
  const auto first = backend_of(*db);
  ASSERT_TRUE(first) << first.error().message;
  // A statement the server refuses is an error; the connection stays in the pool.
  auto refused = sleep_on(*db, "not a number");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("not a number"), std::string::npos)
      << refused.error().message;
  EXPECT_EQ(backend_of(*db).value(), *first);
  // A connection the server ended is replaced and the read goes through on the new one.
  ASSERT_TRUE(admin->run([&](pqxx::connection_base& c) {
    pqxx::nontransaction(c).exec_params("SELECT pg_terminate_backend($1::int)", *first);
  }));
  const auto second = backend_of(*db);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*second, *first);
}

TEST(AsyncPool, ReadsWaitForAFreeConnectionOnlyUntilTheirDeadline) {
  auto db = async_pool(1);
  ASSERT_TRUE(backend_of(*db));  // open: statements queued while it opens share its first batch
  auto held = std::async(std::launch::async, [&] { return sleep_on(*db, "0.8"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto waited = backend_of(*db);
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().message.find("300 ms"), std::string::npos) << waited.error().message;
  EXPECT_TRUE(held.get());
  // Many reads at once on two threads share the connections in turn.
  auto many = async_pool(2, PG_TEST_PORT, std::chrono::milliseconds(5000),
                         std::chrono::milliseconds(200), std::chrono::milliseconds(30000));
  std::vector<std::future<std::expected<std::string, pg::Error>>> reads;
  for (int i = 0; i < 40; ++i)
    reads.push_back(std::async(std::launch::async, [&] { return backend_of(*many); }));
  for (auto& r : reads) EXPECT_TRUE(r.get());
}

// Statements queued while the connection was busy go to the server together. One that fails
// fails alone: those the server skipped after it run again, on the same connection.
TEST(AsyncPool, AFailingStatementInAPipelineFailsAlone) {
  auto db = async_pool(1, PG_TEST_PORT, std::chrono::milliseconds(5000),
                       std::chrono::milliseconds(200), std::chrono::milliseconds(10000));
  const auto pid = backend_of(*db);
  ASSERT_TRUE(pid) << pid.error().message;
  std::vector<std::pair<std::string, std::vector<std::string>>> statements{{"sleep", {"0.3"}}};
  for (int i = 0; i < 24; ++i) {
    if (i % 3 == 1)
      statements.push_back({"sleep", {"not a number"}});
    else
      statements.push_back({"backend", {}});
  }
  const auto results = run_at_once(*db, statements);
  ASSERT_TRUE(results[0]) << results[0].error().message;
  for (std::size_t i = 1; i < results.size(); ++i) {
    if (statements[i].first == "sleep") {
      ASSERT_FALSE(results[i]) << i;
      EXPECT_NE(results[i].error().message.find("not a number"), std::string::npos)
          << results[i].error().message;
    } else {
      ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
      EXPECT_EQ(*results[i], *pid);
    }
  }
}

// A connection the server ends under a pipeline: every statement not answered yet runs once
// more on a new connection.
TEST(AsyncPool, StatementsInFlightOnAConnectionThatEndsRunAgain) {
  // The statements queue while a short sleep holds the connection, then go out as one
  // pipeline; the server ends the session during its long sleep, after the statements' time
  // to be taken by a connection (600 ms) has passed: they run again all the same.
  auto db =
      async_pool(1, PG_TEST_PORT, std::chrono::milliseconds(5000), std::chrono::milliseconds(200),
                 std::chrono::milliseconds(600), "pipeline-that-ends");
  auto admin = admin_pool();
  ASSERT_TRUE(backend_of(*db));
  auto hold = std::async(std::launch::async, [&] { return sleep_on(*db, "0.3"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::pair<std::string, std::vector<std::string>>> statements{{"sleep", {"2"}}};
  for (int i = 0; i < 10; ++i) statements.push_back({"backend", {}});
  // Ends the session once it has run the sleep for a while, and past the 600 ms.
  auto terminate = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    std::string ended;
    while (ended.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1000)) continue;
      auto ran = admin->run([&](pqxx::connection_base& c) {
        // OFFSET 0 keeps the filter ahead of the call: ending a superuser's session is refused.
        auto rows = pqxx::nontransaction(c).exec(
            "SELECT pid::text FROM (SELECT pid FROM pg_stat_activity "
            "WHERE application_name = 'pipeline-that-ends' AND state = 'active' "
            "AND query LIKE '%pg_sleep%' OFFSET 0) mine WHERE pg_terminate_backend(pid)");
        if (rows.size() == 1) ended = rows[0][0].c_str();
      });
      EXPECT_TRUE(ran) << ran.error().message;
    }
    return ended;
  });
  const auto results = run_at_once(*db, statements);
  const std::string ended = terminate.get();
  EXPECT_TRUE(hold.get());
  ASSERT_FALSE(ended.empty());
  for (std::size_t i = 0; i < results.size(); ++i)
    ASSERT_TRUE(results[i]) << i << ": " << results[i].error().message;
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_NE(*results[i], ended);
}

// A server that takes connections but no longer answers holds a read no longer than the
// query deadline, and the connection it held is not lent again.
TEST(AsyncPool, AServerThatStopsAnsweringEndsReadsAtTheirDeadline) {
  pg_testing::Forwarder forwarder(PG_TEST_PORT);
  auto db = async_pool(1, forwarder.port(), std::chrono::milliseconds(500));
  ASSERT_TRUE(backend_of(*db));
  forwarder.freeze();
  const auto start = std::chrono::steady_clock::now();
  auto stuck = backend_of(*db);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().message.find("in time"), std::string::npos) << stuck.error().message;
  EXPECT_LT(waited, std::chrono::seconds(3));
  auto direct = async_pool(1);
  EXPECT_TRUE(backend_of(*direct));
}

TEST(AsyncPool, ReconnectsBackOffWhileTheDatabaseIsDownAndHealAfter) {
  pg_testing::Forwarder forwarder(PG_TEST_PORT);
  for (auto backoff : {std::chrono::milliseconds(60000), std::chrono::milliseconds(50)}) {
    forwarder.go_up();
    auto db = async_pool(2, forwarder.port(), std::chrono::milliseconds(5000), backoff);
    ASSERT_TRUE(backend_of(*db));
    forwarder.go_down();
    const int before = forwarder.attempts_while_down();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(backend_of(*db));
    if (backoff.count() == 60000) {
      EXPECT_LE(forwarder.attempts_while_down() - before, 1);
      continue;
    }
    forwarder.go_up();
    bool healed = false;
    for (int i = 0; i < 100 && !healed; ++i) {
      healed = backend_of(*db).has_value();
      if (!healed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(healed);
  }
}

}  // namespace
