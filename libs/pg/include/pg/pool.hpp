// The blocking PostgreSQL connection pool: a fixed number of connections opened from separate
// connection parameters (pg::open), lent to one piece of work at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pg/connection.hpp"

namespace pg {

class Pool;

// A failed database operation; `message` is the database client's description.
struct Error {
  std::string message;
};

struct PoolOptions {
  std::size_t size = 8;                             // connections at most
  std::chrono::milliseconds acquire_timeout{5000};  // wait for a free connection
  int connect_timeout_seconds = 5;
  int statement_timeout_ms = 5000;  // the server cancels longer statements
  std::string sslmode = "prefer";   // libpq's sslmode
  // After a failed connection attempt, work that needs a new connection fails at once for
  // this long, doubling with each further failure up to the maximum, instead of every
  // request trying to connect again while the server is down.
  std::chrono::milliseconds reconnect_backoff{200};
  std::chrono::milliseconds max_reconnect_backoff{1000};
  // Statements prepared on every connection, as (name, SQL).
  std::vector<std::pair<std::string, std::string>> prepared;
};

// Where and as whom a service connects. The password is never logged or put in an error
// message.
struct Settings {
  std::string host;
  std::uint16_t port = 5432;
  std::string database;
  std::string username;
  std::string password;
  std::string application_name;  // shown in pg_stat_activity; empty: none

  // Opens the pool and its first connection (so that a wrong setting shows at start-up);
  // the other connections open on first use. Every connection runs in UTC with ISO dates.
  std::expected<std::shared_ptr<Pool>, Error> connect(PoolOptions options = {}) const;

  // libpq's keyword/value connection parameters for these settings and options' sslmode,
  // connect and statement timeouts (UTC, ISO dates, UTF-8).
  Params connection_params(const PoolOptions& options) const;
};

// Whether work that failed because its connection broke is run once more on a new
// connection. Only for work that is safe to repeat.
enum class Retry { never, on_broken_connection };

// Thread-safe. `run` blocks the calling thread: call it from worker threads, never from the
// I/O threads.
class Pool {
 public:
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `work` with a connection of its own. Waits up to the acquire timeout for a free
  // connection and opens it when it is closed or broken (unless a recent attempt failed:
  // see PoolOptions::reconnect_backoff). Exceptions from the database client
  // become an Error with its message; a connection that broke is closed and reopened by
  // the next user.
  std::expected<void, Error> run(const std::function<void(pqxx::connection_base&)>& work,
                                 Retry retry = Retry::never);

  std::size_t size() const;

 private:
  struct Impl;
  friend struct Settings;
  explicit Pool(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pg
