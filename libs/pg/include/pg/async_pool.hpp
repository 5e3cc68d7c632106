// The asynchronous PostgreSQL pool: libpq's asynchronous interface driven by the caller's Asio
// event loop, so that a read never hands its request to another thread and back. Connections
// open on demand, with the same reconnect backoff as the blocking pool (pg::Pool). Each
// connection runs in pipeline mode: the statements that queued up while it was busy go to the
// server in one write and their results come back in as few reads, so that under load the
// system calls per statement shrink on both sides.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pg/connection.hpp"
#include "pg/pool.hpp"

namespace pg {

struct ResultDeleter {
  void operator()(PGresult* result) const noexcept { PQclear(result); }
};
// A statement's result (status PGRES_TUPLES_OK or PGRES_COMMAND_OK).
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct AsyncPoolOptions {
  std::size_t size = 8;                             // connections at most
  std::chrono::milliseconds acquire_timeout{5000};  // wait for a free connection
  // Statements sent together on one connection at most (one pipeline, one Sync).
  std::size_t pipeline_depth = 32;
  std::chrono::milliseconds connect_timeout{5000};
  // A statement with no answer by then fails and its connection is closed (a server that
  // stopped answering holds no request longer than this).
  std::chrono::milliseconds query_timeout{6000};
  std::chrono::milliseconds reconnect_backoff{200};
  std::chrono::milliseconds max_reconnect_backoff{1000};
  // Statements prepared on every connection, as (name, SQL).
  std::vector<std::pair<std::string, std::string>> prepared;
};

// Thread-safe: queries may run from any number of coroutines on any threads of the event
// loop at once. Connection parameters are keyword/value pairs (libpq's), never a string.
// Destroy it before its event loop: the destructor wakes the loop's drivers, which end after
// the batch they run; statements still queued fail.
class AsyncPool {
 public:
  AsyncPool(boost::asio::any_io_executor executor, Params params, AsyncPoolOptions options);
  ~AsyncPool();
  AsyncPool(const AsyncPool&) = delete;
  AsyncPool& operator=(const AsyncPool&) = delete;

  // Runs prepared statement `statement` with text parameters on a connection of the pool
  // (opening one when needed), after the statements queued before it. A connection that broke
  // is closed and the statement runs once more on a new one: use this only for reads, which
  // are safe to repeat and may share an implicit transaction with the statements sent with
  // them. Fails when no connection took it within the acquire timeout. Errors carry the
  // client's or server's message, never a parameter or the password.
  boost::asio::awaitable<std::expected<Result, Error>> query(
      const std::string& statement, const std::vector<std::string>& params);

 private:
  struct Connection;
  struct Request;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace pg
