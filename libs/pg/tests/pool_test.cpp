// The blocking pool against the throw-away PostgreSQL of the tests: reconnection, back-off
// while the database is down, the wait for a free connection, and what connect errors show.
#include "pg/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <pqxx/pqxx>
#include <thread>

#include "pg_testing/forwarder.hpp"
#include "pg_testing/sanitizer_defaults.hpp"

namespace {

pg::Settings test_db() {
  return pg::Settings{"127.0.0.1",  PG_TEST_PORT,     PG_TEST_DATABASE,
                      PG_TEST_USER, PG_TEST_PASSWORD, "pg-pool-test"};
}

// Every pool of these tests prepares this statement on each connection it opens.
pg::PoolOptions options_of(std::size_t size) {
  pg::PoolOptions options;
  options.size = size;
  options.acquire_timeout = std::chrono::milliseconds(300);
  options.prepared = {{"one", "SELECT 1"}};
  return options;
}

std::shared_ptr<pg::Pool> pool(std::size_t size = 2) {
  auto db = test_db().connect(options_of(size));
  EXPECT_TRUE(db) << db.error().message;
  return *db;
}

// Runs the prepared statement: work that is safe to repeat when asked to.
std::expected<void, pg::Error> select_one(pg::Pool& db, pg::Retry retry) {
  return db.run([](pqxx::connection_base& c) { pqxx::nontransaction(c).exec_prepared("one"); },
                retry);
}

int backend_of(pg::Pool& db) {
  int pid = 0;
  EXPECT_TRUE(db.run([&](pqxx::connection_base& c) { pid = c.backendpid(); }));
  return pid;
}

void terminate(pg::Pool& admin, int pid) {
  ASSERT_TRUE(admin.run([&](pqxx::connection_base& c) {
    pqxx::nontransaction(c).exec_params("SELECT pg_terminate_backend($1)", pid);
  }));
}

TEST(Pool, SessionsRunInUtcWithIsoDatesUnderTheSettingsApplicationName) {
  auto db = pool(1);
  std::string zone, style, name, timeout;
  ASSERT_TRUE(db->run([&](pqxx::connection_base& c) {
    pqxx::nontransaction tx(c);
    auto row = tx.exec1(
        "SELECT current_setting('TimeZone'), current_setting('DateStyle'), "
        "current_setting('application_name'), current_setting('statement_timeout')");
    zone = row[0].as<std::string>();
    style = row[1].as<std::string>();
    name = row[2].as<std::string>();
    timeout = row[3].as<std::string>();
  }));
  EXPECT_EQ(zone, "UTC");
  EXPECT_EQ(style.substr(0, 3), "ISO");
  EXPECT_EQ(name, "pg-pool-test");
  EXPECT_EQ(timeout, "5s");
}

TEST(Pool, ReconnectsAfterTheServerDropsItsConnections) {
  auto db = pool(2);
  auto admin = pool(1);
  const int first = backend_of(*db);
  terminate(*admin, first);
  // Work that may be repeated goes through on a new connection, its statements prepared...
  EXPECT_TRUE(select_one(*db, pg::Retry::on_broken_connection));
  // ...work that may not be repeated reports the broken connection once, then the pool heals.
  const int second = backend_of(*db);
  EXPECT_NE(second, first);
  terminate(*admin, second);
  EXPECT_FALSE(select_one(*db, pg::Retry::never));
  EXPECT_TRUE(select_one(*db, pg::Retry::never));
}

// Regression: while the database was down every request tried to connect again (and wrote
// an error line): 19,394 of each in 10 s. Attempts now back off.
TEST(Pool, ReconnectsBackOffWhileTheDatabaseIsDown) {
  pg_testing::Forwarder forwarder(PG_TEST_PORT);
  pg::Settings via = test_db();
  via.port = forwarder.port();
  for (auto backoff : {std::chrono::milliseconds(60000), std::chrono::milliseconds(50)}) {
    pg::PoolOptions options = options_of(2);
    options.reconnect_backoff = backoff;
    options.max_reconnect_backoff = backoff;
    forwarder.go_up();
    auto db = via.connect(options);
    ASSERT_TRUE(db) << db.error().message;
    forwarder.go_down();
    const int before = forwarder.attempts_while_down();
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(select_one(**db, pg::Retry::on_broken_connection));
    if (backoff.count() == 60000) {
      EXPECT_LE(forwarder.attempts_while_down() - before, 1);
      auto refused = select_one(**db, pg::Retry::on_broken_connection);
      ASSERT_FALSE(refused);
      EXPECT_NE(refused.error().message.find("next connection attempt"), std::string::npos)
          << refused.error().message;
      continue;
    }
    forwarder.go_up();  // and with a short backoff the pool comes back by itself
    bool healed = false;
    for (int i = 0; i < 100 && !healed; ++i) {
      healed = select_one(**db, pg::Retry::on_broken_connection).has_value();
      if (!healed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(healed);
  }
}

TEST(Pool, WaitsForAFreeConnectionOnlyUntilItsDeadline) {
  auto db = pool(1);
  std::atomic<bool> holding = false;
  std::thread holder([&] {
    auto held = db->run([&](pqxx::connection_base&) {
      holding = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
    });
    EXPECT_TRUE(held);
  });
  while (!holding) std::this_thread::yield();
  auto waited = db->run([](pqxx::connection_base&) {});
  holder.join();
  ASSERT_FALSE(waited);
  EXPECT_NE(waited.error().message.find("300 ms"), std::string::npos);
  EXPECT_TRUE(db->run([](pqxx::connection_base&) {}));
}

TEST(Pool, ConnectFailuresNameTheServerButNotThePassword) {
  pg::Settings wrong = test_db();
  wrong.password = "not-the-password-4711";
  auto db = wrong.connect();
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().message.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(db.error().message.find("4711"), std::string::npos);

  pg::Settings odd = test_db();
  odd.database = "pool' host='elsewhere";  // a parameter, never spliced into a string
  auto quoted = odd.connect();
  ASSERT_FALSE(quoted);
  EXPECT_NE(quoted.error().message.find("does not exist"), std::string::npos)
      << quoted.error().message;

  pg::PoolOptions none;
  none.size = 0;
  auto empty = test_db().connect(none);
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message.find("one connection"), std::string::npos);
}

}  // namespace
