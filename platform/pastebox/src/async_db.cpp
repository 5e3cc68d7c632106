// Asynchronous PostgreSQL connections: PQconnectStartParams/PQconnectPoll to open,
// PQsendQueryPrepared and PQconsumeInput/PQisBusy/PQgetResult to run a statement, each wait
// an event-loop wait on the connection's socket with a deadline.
#include "async_db.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>

namespace pastebox {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;
using WaitType = asio::posix::descriptor_base::wait_type;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

long long milliseconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Waits until `socket` is ready for `what`; false when the deadline came first or the wait
// failed.
asio::awaitable<bool> wait_until(Descriptor& socket, WaitType what, Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Named before they are awaited: g++ 12 mishandles awaitable temporaries in one expression.
  auto ready = socket.async_wait(what, kTuple);
  auto expired = timer.async_wait(kTuple);
  auto first = std::move(ready) || std::move(expired);
  auto outcome = co_await std::move(first);
  co_return outcome.index() == 0 && !std::get<0>(std::get<0>(outcome));
}

}  // namespace

// One libpq connection in non-blocking mode and the event loop's view of its socket.
struct AsyncDb::Connection {
  PGconn* conn = nullptr;
  std::optional<Descriptor> socket;  // wraps PQsocket(conn); libpq closes it

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (socket) socket->release();
    if (conn != nullptr) PQfinish(conn);
  }
  std::string error() const { return trimmed(PQerrorMessage(conn)); }
  bool broken() const { return PQstatus(conn) == CONNECTION_BAD; }
};

struct AsyncDb::Impl {
  asio::any_io_executor executor;
  std::vector<std::pair<std::string, std::string>> params;
  AsyncDbOptions options;

  // A coroutine waiting for a connection; woken by cancelling its timer.
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}
    asio::steady_timer timer;
  };

  std::mutex lock;
  std::vector<std::unique_ptr<Connection>> idle;  // guarded by lock
  std::size_t unopened = 0;                       // slots without a connection; guarded
  std::deque<std::shared_ptr<Waiter>> waiters;    // guarded by lock
  Clock::time_point next_attempt{};               // guarded by lock
  std::chrono::milliseconds backoff{0};           // guarded by lock

  // A slot of the pool: an open connection, or null for leave to open one. Waits up to the
  // acquire timeout when every slot is lent.
  asio::awaitable<std::expected<std::unique_ptr<Connection>, DbError>> acquire() {
    const auto deadline = Clock::now() + options.acquire_timeout;
    const auto executor_here = co_await asio::this_coro::executor;
    std::shared_ptr<Waiter> waiter;
    while (true) {
      {
        std::lock_guard guard(lock);
        if (!idle.empty() || unopened > 0) {
          if (waiter) std::erase(waiters, waiter);
          if (idle.empty()) {
            --unopened;
            co_return std::unique_ptr<Connection>();
          }
          auto conn = std::move(idle.back());
          idle.pop_back();
          co_return conn;
        }
        if (Clock::now() >= deadline) {
          if (waiter) std::erase(waiters, waiter);
          co_return std::unexpected(
              DbError{fmt::format("no database connection became free within {} ms",
                                  options.acquire_timeout.count())});
        }
        if (!waiter) waiter = std::make_shared<Waiter>(executor_here);
        if (std::find(waiters.begin(), waiters.end(), waiter) == waiters.end())
          waiters.push_back(waiter);
        waiter->timer.expires_at(deadline);
      }
      co_await waiter->timer.async_wait(kTuple);
    }
  }

  // Gives a slot back (a connection that still works, or null) and wakes the first waiter.
  void release(std::unique_ptr<Connection> conn) {
    std::shared_ptr<Waiter> woken;
    {
      std::lock_guard guard(lock);
      if (conn)
        idle.push_back(std::move(conn));
      else
        ++unopened;
      if (!waiters.empty()) {
        woken = std::move(waiters.front());
        waiters.pop_front();
      }
    }
    // The timer belongs to the waiter's executor: cancel it there.
    if (woken) asio::post(woken->timer.get_executor(), [woken] { woken->timer.cancel(); });
  }

  std::expected<void, DbError> check_backoff() {
    std::lock_guard guard(lock);
    const auto now = Clock::now();
    if (now < next_attempt)
      return std::unexpected(
          DbError{fmt::format("the database is unreachable; the next connection attempt is in {} ms",
                              milliseconds(next_attempt - now))});
    return {};
  }

  void connect_failed() {
    std::lock_guard guard(lock);
    backoff = backoff.count() == 0 ? options.reconnect_backoff
                                   : std::min(backoff * 2, options.max_reconnect_backoff);
    next_attempt = Clock::now() + backoff;
  }

  void connect_succeeded() {
    std::lock_guard guard(lock);
    backoff = std::chrono::milliseconds(0);
  }

  // Sends what libpq holds and collects the results of one statement: the first result, once
  // the statement has none left. `timed_out` says whether the deadline ended the wait.
  static asio::awaitable<std::expected<PgResult, DbError>> finish(Connection& c,
                                                                   Clock::time_point deadline,
                                                                   bool& timed_out) {
    timed_out = false;
    while (true) {
      const int flushed = PQflush(c.conn);
      if (flushed == 0) break;
      if (flushed < 0) co_return std::unexpected(DbError{c.error()});
      if (!co_await wait_until(*c.socket, Descriptor::wait_write, deadline)) {
        timed_out = true;
        co_return std::unexpected(DbError{"the database did not take the statement in time"});
      }
    }
    PgResult first;
    while (true) {
      while (PQisBusy(c.conn) == 0) {
        PGresult* next = PQgetResult(c.conn);
        if (next == nullptr) {
          if (!first) co_return std::unexpected(DbError{c.error()});
          const auto status = PQresultStatus(first.get());
          if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            co_return std::unexpected(DbError{trimmed(PQresultErrorMessage(first.get()))});
          co_return first;
        }
        if (!first)
          first.reset(next);
        else
          PQclear(next);
      }
      if (!co_await wait_until(*c.socket, Descriptor::wait_read, deadline)) {
        timed_out = true;
        co_return std::unexpected(DbError{"the database did not answer in time"});
      }
      if (PQconsumeInput(c.conn) == 0) co_return std::unexpected(DbError{c.error()});
    }
  }

  // Opens a connection and prepares the statements, or fails (and backs off further).
  asio::awaitable<std::expected<std::unique_ptr<Connection>, DbError>> open() {
    if (auto allowed = check_backoff(); !allowed) co_return std::unexpected(allowed.error());
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    auto c = std::make_unique<Connection>();
    c->conn = PQconnectStartParams(keys.data(), values.data(), 0);
    if (c->conn == nullptr) co_return std::unexpected(DbError{"out of memory"});
    std::optional<DbError> failure;
    const auto deadline = Clock::now() + options.connect_timeout;
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    if (c->broken()) failure = DbError{c->error()};
    while (!failure && poll != PGRES_POLLING_OK) {
      if (poll == PGRES_POLLING_FAILED) {
        failure = DbError{c->error()};
        break;
      }
      // The socket may change while libpq tries addresses: look at it anew each time.
      Descriptor socket(executor, PQsocket(c->conn));
      const WaitType what =
          poll == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write;
      const bool ready = co_await wait_until(socket, what, deadline);
      socket.release();
      if (!ready) {
        failure = DbError{fmt::format("no connection to the database within {} ms",
                                      options.connect_timeout.count())};
        break;
      }
      poll = PQconnectPoll(c->conn);
    }
    if (!failure && PQsetnonblocking(c->conn, 1) != 0) failure = DbError{c->error()};
    if (!failure) c->socket.emplace(executor, PQsocket(c->conn));
    for (const auto& [name, sql] : options.prepared) {
      if (failure) break;
      if (PQsendPrepare(c->conn, name.c_str(), sql.c_str(), 0, nullptr) == 0) {
        failure = DbError{c->error()};
        break;
      }
      bool timed_out = false;
      auto prepared = co_await finish(*c, deadline, timed_out);
      if (!prepared) failure = prepared.error();
    }
    if (failure) {
      connect_failed();
      co_return std::unexpected(std::move(*failure));
    }
    connect_succeeded();
    co_return c;
  }
};

AsyncDb::AsyncDb(asio::any_io_executor executor,
                 std::vector<std::pair<std::string, std::string>> params, AsyncDbOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->params = std::move(params);
  impl_->unopened = options.size == 0 ? 1 : options.size;
  impl_->options = std::move(options);
}

AsyncDb::~AsyncDb() = default;

asio::awaitable<std::expected<PgResult, DbError>> AsyncDb::query(
    const std::string& statement, const std::vector<std::string>& params) {
  const std::shared_ptr<Impl> impl = impl_;
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p.c_str());
  std::expected<PgResult, DbError> result = std::unexpected(DbError{"not run"});
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto lent = co_await impl->acquire();
    if (!lent) co_return std::unexpected(std::move(lent.error()));
    std::unique_ptr<Connection> conn = std::move(*lent);
    if (!conn) {
      auto opened = co_await impl->open();
      if (!opened) {
        impl->release(nullptr);
        co_return std::unexpected(std::move(opened.error()));
      }
      conn = std::move(*opened);
    }
    bool timed_out = false;
    if (PQsendQueryPrepared(conn->conn, statement.c_str(), static_cast<int>(values.size()),
                            values.data(), nullptr, nullptr, 0) == 0) {
      result = std::unexpected(DbError{conn->error()});
    } else {
      result = co_await Impl::finish(*conn, Clock::now() + impl->options.query_timeout, timed_out);
    }
    // A connection in an unknown state (no answer in time, or broken) is not lent again.
    const bool broken = conn->broken();
    if (broken || timed_out || PQtransactionStatus(conn->conn) != PQTRANS_IDLE) conn.reset();
    impl->release(std::move(conn));
    // A statement that may be repeated runs once more when its connection broke under it.
    if (result || !broken) break;
  }
  co_return result;
}

}  // namespace pastebox
