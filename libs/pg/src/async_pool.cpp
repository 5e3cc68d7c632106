// Asynchronous PostgreSQL connections: PQconnectStartParams/PQconnectPoll to open, then
// pipeline mode: a batch of PQsendQueryPrepared and one PQpipelineSync, results read with
// PQconsumeInput/PQisBusy/PQgetResult; each wait an event-loop wait on the connection's socket
// with a deadline. Every connection has a driver coroutine that takes the statements queued
// while it was busy; a statement's coroutine waits for its result without holding a thread.
#include "pg/async_pool.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "pg/connection.hpp"

namespace pg {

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

// An event-loop view of libpq's socket `fd`, on a duplicate of it (closed with the view).
std::expected<Descriptor, Error> watch(const asio::any_io_executor& executor, int fd) {
  const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(Error{"the database connection has no socket"});
  Descriptor view(executor);
  boost::system::error_code ec;
  view.assign(copy, ec);
  if (ec) {
    ::close(copy);
    return std::unexpected(Error{"cannot watch the database connection: " + ec.message()});
  }
  return view;
}

}  // namespace

// One libpq connection in non-blocking mode and the event loop's view of its socket.
struct AsyncPool::Connection {
  PGconn* conn = nullptr;
  // A duplicate of PQsocket(conn): libpq may close its own descriptor when the connection
  // fails, and the number could then be reused by another socket while the event loop still
  // watched it.
  std::optional<Descriptor> socket;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    socket.reset();
    if (conn != nullptr) PQfinish(conn);
  }
  std::string error() const { return trimmed(PQerrorMessage(conn)); }
  bool broken() const { return PQstatus(conn) == CONNECTION_BAD; }
};

// A statement waiting for, or holding, its result. `done`, `result` and `resume` are guarded
// by the pool's lock.
struct AsyncPool::Request {
  std::string statement;
  std::vector<std::string> params;
  Clock::time_point deadline;  // to be taken by a connection
  bool retried = false;        // ran once on a connection that broke
  bool done = false;
  std::expected<Result, Error> result = std::unexpected(Error{"not run"});
  std::move_only_function<void()> resume;  // the statement's coroutine, once it waits
};

namespace {

// Resumes a suspended coroutine: posts its completion handler to the handler's own executor
// (a strand, or the event loop).
using Resume = std::move_only_function<void()>;

// Suspends the calling coroutine until `park`, given its Resume, calls it (at once, or later
// from any thread).
template <class Park>
asio::awaitable<void> suspend(Park park) {
  auto initiate = [park = std::move(park)](auto handler) mutable {
    auto executor = asio::get_associated_executor(handler);
    park(Resume([handler = std::move(handler), executor]() mutable {
      asio::post(executor, std::move(handler));
    }));
  };
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiate),
                                                                     asio::use_awaitable);
}

// Whether an error result says the server ended the session (FATAL or PANIC): the connection
// cannot run anything more.
bool ends_session(const PGresult* result) {
  if (PQresultStatus(result) != PGRES_FATAL_ERROR) return false;
  const char* severity = PQresultErrorField(result, PG_DIAG_SEVERITY_NONLOCALIZED);
  return severity != nullptr &&
         (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC");
}

}  // namespace

struct AsyncPool::Impl {
  using RequestPtr = std::shared_ptr<Request>;

  asio::any_io_executor executor;
  Params params;
  AsyncPoolOptions options;

  std::mutex lock;
  std::deque<RequestPtr> queued;         // not yet sent; guarded by lock
  std::vector<Resume> parked;            // drivers waiting for work; guarded by lock
  std::size_t drivers = 0;               // driver coroutines running; guarded by lock
  bool reaping = false;                  // the deadline keeper runs; guarded by lock
  bool stopped = false;                  // guarded by lock
  Clock::time_point next_attempt{};      // guarded by lock
  std::chrono::milliseconds backoff{0};  // guarded by lock

  // Gives `request` its result and resumes its coroutine if it waits already.
  void settle(const RequestPtr& request, std::expected<Result, Error> result) {
    Resume waiting;
    {
      std::lock_guard guard(lock);
      if (request->done) return;
      request->result = std::move(result);
      request->done = true;
      waiting = std::exchange(request->resume, nullptr);
    }
    if (waiting) waiting();
  }

  Error no_connection_in_time() const {
    return Error{fmt::format("no database connection became free within {} ms",
                             options.acquire_timeout.count())};
  }

  // Removes the queued requests whose time to be taken has passed; called under the lock.
  std::vector<RequestPtr> take_expired(Clock::time_point now) {
    std::vector<RequestPtr> expired;
    // All wait the same acquire timeout: the oldest are at the front, but a retried request
    // may stand before them, so look at every one.
    for (auto it = queued.begin(); it != queued.end();) {
      if ((*it)->deadline <= now) {
        expired.push_back(std::move(*it));
        it = queued.erase(it);
      } else {
        ++it;
      }
    }
    return expired;
  }

  // Queues a request, waking a parked driver or starting one when every driver is busy and the
  // pool has room.
  void submit(const std::shared_ptr<Impl>& self, const RequestPtr& request) {
    Resume driver;
    bool start_driver = false;
    bool start_reaper = false;
    bool closed = false;
    {
      std::lock_guard guard(lock);
      closed = stopped;
      if (!closed) {
        queued.push_back(request);
        if (!parked.empty()) {
          driver = std::move(parked.back());
          parked.pop_back();
        } else if (drivers < std::max<std::size_t>(options.size, 1)) {
          ++drivers;
          start_driver = true;
        }
        start_reaper = !reaping;
        reaping = true;
      }
    }
    if (closed) {
      settle(request, std::unexpected(Error{"the database pool is closed"}));
      return;
    }
    if (driver) driver();
    if (start_driver) asio::co_spawn(asio::make_strand(executor), drive(self), asio::detached);
    if (start_reaper) asio::co_spawn(executor, reap(self), asio::detached);
  }

  // Ends requests that no connection took in time, a few times per acquire timeout, until
  // the pool stops.
  static asio::awaitable<void> reap(std::shared_ptr<Impl> self) {
    const auto period = std::clamp(self->options.acquire_timeout / 8, std::chrono::milliseconds(5),
                                   std::chrono::milliseconds(250));
    asio::steady_timer timer(self->executor);
    while (true) {
      timer.expires_after(period);
      co_await timer.async_wait(kTuple);
      std::vector<RequestPtr> expired;
      {
        std::lock_guard guard(self->lock);
        if (self->stopped) co_return;
        expired = self->take_expired(Clock::now());
      }
      for (auto& request : expired)
        self->settle(request, std::unexpected(self->no_connection_in_time()));
    }
  }

  // The next requests for a driver to send, at most the pipeline depth; empty once the pool
  // stopped. Parks the driver while there is nothing to do.
  asio::awaitable<std::vector<RequestPtr>> next_batch() {
    while (true) {
      std::vector<RequestPtr> batch, expired;
      {
        std::lock_guard guard(lock);
        if (stopped) {
          --drivers;
          co_return batch;
        }
        expired = take_expired(Clock::now());
      }
      top_up(batch);
      for (auto& request : expired) settle(request, std::unexpected(no_connection_in_time()));
      if (!batch.empty()) co_return batch;
      auto park = [this](Resume driver) {
        std::unique_lock guard(lock);
        if (stopped || !queued.empty()) {
          guard.unlock();
          driver();
        } else {
          parked.push_back(std::move(driver));
        }
      };
      co_await suspend(std::move(park));
    }
  }

  // Puts back requests that did not run, before the others, with a new acquire deadline; a
  // request whose connection broke twice fails with `error`, and every one fails once the pool
  // has stopped.
  void requeue(std::vector<RequestPtr> requests, bool broke, const Error& error) {
    std::vector<std::pair<RequestPtr, Error>> failed;
    {
      std::lock_guard guard(lock);
      const auto deadline = Clock::now() + options.acquire_timeout;
      for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
        if (stopped) {
          failed.emplace_back(std::move(*it), Error{"the database pool is closed"});
          continue;
        }
        if (broke && (*it)->retried) {
          failed.emplace_back(std::move(*it), error);
          continue;
        }
        if (broke) (*it)->retried = true;
        (*it)->deadline = deadline;
        queued.push_front(std::move(*it));
      }
    }
    for (auto& [request, why] : failed) settle(request, std::unexpected(std::move(why)));
  }

  // One connection's life: take a batch, open the connection when there is none (the
  // requests queued meanwhile join the batch), run the batch. Runs on a strand of its own (the
  // waits race a timer). An exception fails the batch and closes the connection, not the
  // driver.
  static asio::awaitable<void> drive(std::shared_ptr<Impl> self) {
    std::unique_ptr<Connection> conn;
    while (true) {
      auto batch = co_await self->next_batch();
      if (batch.empty()) co_return;
      std::optional<Error> failure;
      try {
        if (!conn) {
          auto opened = co_await self->open();
          if (!opened) {
            failure = std::move(opened.error());
          } else {
            conn = std::move(*opened);
            self->top_up(batch);
          }
        }
        if (conn) co_await self->run(conn, batch);
      } catch (const std::exception& e) {
        conn.reset();
        failure = Error{fmt::format("the database client failed: {}", e.what())};
      }
      // Requests settled or queued again are skipped (settled, or moved out of the batch).
      if (failure)
        for (auto& request : batch)
          if (request) self->settle(request, std::unexpected(*failure));
    }
  }

  // Adds queued requests to `batch` up to the pipeline depth.
  void top_up(std::vector<RequestPtr>& batch) {
    std::lock_guard guard(lock);
    while (!queued.empty() && batch.size() < std::max<std::size_t>(options.pipeline_depth, 1)) {
      batch.push_back(std::move(queued.front()));
      queued.pop_front();
    }
  }

  // Sends a batch as one pipeline and settles each request as its result comes in. Leaves
  // `conn` null when the connection may not be used again: broken (the requests not answered
  // are queued again, once), or without an answer in time (they fail).
  // The statements run one after another: each has the query timeout from the answer before.
  asio::awaitable<void> run(std::unique_ptr<Connection>& conn, std::vector<RequestPtr>& batch) {
    auto deadline = Clock::now() + options.query_timeout;
    std::size_t answered = 0;         // requests settled, in the order they were sent
    std::vector<RequestPtr> skipped;  // did not run: a statement before them failed
    // Closes the connection; the requests not answered yet go back to the queue when it broke
    // (once), else they fail with `error`.
    auto give_up = [&](bool broke, Error error) {
      if (!skipped.empty()) requeue(std::move(skipped), false, error);
      const auto first_unanswered = batch.begin() + static_cast<std::ptrdiff_t>(answered);
      std::vector<RequestPtr> rest(std::make_move_iterator(first_unanswered),
                                   std::make_move_iterator(batch.end()));
      conn.reset();
      if (broke) {
        requeue(std::move(rest), true, error);
      } else {
        for (auto& request : rest) settle(request, std::unexpected(error));
      }
    };
    std::vector<const char*> values;
    for (const auto& request : batch) {
      values.clear();
      for (const auto& p : request->params) values.push_back(p.c_str());
      if (PQsendQueryPrepared(conn->conn, request->statement.c_str(),
                              static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                              0) == 0) {
        give_up(conn->broken(), Error{conn->error()});
        co_return;
      }
    }
    if (PQpipelineSync(conn->conn) == 0) {
      give_up(conn->broken(), Error{conn->error()});
      co_return;
    }
    if (auto sent = co_await flush(*conn, deadline); !sent) {
      give_up(conn->broken(), std::move(sent.error()));
      co_return;
    }
    // Results: each statement's, then a null, in order; the Sync's last. A statement that
    // failed makes the server skip the rest up to the Sync (PGRES_PIPELINE_ABORTED): those
    // did not run and go back to the queue.
    Result first;
    while (true) {
      while (PQisBusy(conn->conn) == 0) {
        PGresult* next = PQgetResult(conn->conn);
        if (next == nullptr) {
          if (answered == batch.size()) break;  // nothing pending: the Sync is next
          if (!first || ends_session(first.get()) ||
              (PQresultStatus(first.get()) == PGRES_FATAL_ERROR && conn->broken())) {
            // The server ended the session (terminated, shutting down) or the connection
            // failed: this request and the ones after it go to another connection.
            give_up(true,
                    Error{first ? trimmed(PQresultErrorMessage(first.get())) : conn->error()});
            co_return;
          }
          auto& request = batch[answered++];
          const auto status = PQresultStatus(first.get());
          if (status == PGRES_PIPELINE_ABORTED) {
            skipped.push_back(std::move(request));
          } else if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            settle(request, std::unexpected(Error{trimmed(PQresultErrorMessage(first.get()))}));
          } else {
            settle(request, std::move(first));
          }
          first.reset();
          deadline = Clock::now() + options.query_timeout;
          continue;
        }
        if (PQresultStatus(next) == PGRES_PIPELINE_SYNC) {
          PQclear(next);
          if (!skipped.empty()) requeue(std::move(skipped), false, Error{});
          // Every result is in; a connection left in a transaction is not used again.
          if (PQtransactionStatus(conn->conn) != PQTRANS_IDLE) conn.reset();
          co_return;
        }
        if (!first)
          first.reset(next);
        else
          PQclear(next);
      }
      if (!co_await wait_until(*conn->socket, Descriptor::wait_read, deadline)) {
        give_up(false, Error{"the database did not answer in time"});
        co_return;
      }
      if (PQconsumeInput(conn->conn) == 0) {
        give_up(conn->broken(), Error{conn->error()});
        co_return;
      }
    }
  }

  std::expected<void, Error> check_backoff() {
    std::lock_guard guard(lock);
    const auto now = Clock::now();
    if (now < next_attempt)
      return std::unexpected(
          Error{fmt::format("the database is unreachable; the next connection attempt is in {} ms",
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

  // Sends what libpq holds, waiting for the socket to take it. A failure with the connection
  // still good is a timeout.
  static asio::awaitable<std::expected<void, Error>> flush(Connection& c,
                                                           Clock::time_point deadline) {
    while (true) {
      const int flushed = PQflush(c.conn);
      if (flushed == 0) co_return std::expected<void, Error>{};
      if (flushed < 0) co_return std::unexpected(Error{c.error()});
      if (!co_await wait_until(*c.socket, Descriptor::wait_write, deadline))
        co_return std::unexpected(Error{"the database did not take the statement in time"});
    }
  }

  // Sends what libpq holds and collects the results of one statement outside pipeline mode:
  // the first result, once the statement has none left.
  static asio::awaitable<std::expected<Result, Error>> finish(Connection& c,
                                                              Clock::time_point deadline) {
    if (auto sent = co_await flush(c, deadline); !sent) co_return std::unexpected(sent.error());
    Result first;
    while (true) {
      while (PQisBusy(c.conn) == 0) {
        PGresult* next = PQgetResult(c.conn);
        if (next == nullptr) {
          if (!first) co_return std::unexpected(Error{c.error()});
          const auto status = PQresultStatus(first.get());
          if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
            co_return std::unexpected(Error{trimmed(PQresultErrorMessage(first.get()))});
          co_return first;
        }
        if (!first)
          first.reset(next);
        else
          PQclear(next);
      }
      if (!co_await wait_until(*c.socket, Descriptor::wait_read, deadline))
        co_return std::unexpected(Error{"the database did not answer in time"});
      if (PQconsumeInput(c.conn) == 0) co_return std::unexpected(Error{c.error()});
    }
  }

  // Opens a connection and prepares the statements, or fails (and backs off further).
  asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> open() {
    if (auto allowed = check_backoff(); !allowed) co_return std::unexpected(allowed.error());
    const KeywordArrays arrays(params);
    auto c = std::make_unique<Connection>();
    c->conn = PQconnectStartParams(arrays.keys.data(), arrays.values.data(), 0);
    if (c->conn == nullptr) co_return std::unexpected(Error{"out of memory"});
    std::optional<Error> failure;
    const auto deadline = Clock::now() + options.connect_timeout;
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    if (c->broken()) failure = Error{c->error()};
    while (!failure && poll != PGRES_POLLING_OK) {
      if (poll == PGRES_POLLING_FAILED) {
        failure = Error{c->error()};
        break;
      }
      // The socket may change while libpq tries addresses: look at it anew each time.
      auto socket = watch(executor, PQsocket(c->conn));
      if (!socket) {
        failure = socket.error();
        break;
      }
      const WaitType what =
          poll == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write;
      const bool ready = co_await wait_until(*socket, what, deadline);
      if (!ready) {
        failure = Error{fmt::format("no connection to the database within {} ms",
                                    options.connect_timeout.count())};
        break;
      }
      poll = PQconnectPoll(c->conn);
    }
    if (!failure && PQsetnonblocking(c->conn, 1) != 0) failure = Error{c->error()};
    if (!failure) {
      auto socket = watch(executor, PQsocket(c->conn));
      if (socket)
        c->socket.emplace(std::move(*socket));
      else
        failure = socket.error();
    }
    for (const auto& [name, sql] : options.prepared) {
      if (failure) break;
      if (PQsendPrepare(c->conn, name.c_str(), sql.c_str(), 0, nullptr) == 0) {
        failure = Error{c->error()};
        break;
      }
      auto prepared = co_await finish(*c, deadline);
      if (!prepared) failure = prepared.error();
    }
    if (!failure && PQenterPipelineMode(c->conn) == 0) failure = Error{c->error()};
    if (failure) {
      connect_failed();
      co_return std::unexpected(std::move(*failure));
    }
    connect_succeeded();
    co_return c;
  }
};

AsyncPool::AsyncPool(asio::any_io_executor executor, Params params, AsyncPoolOptions options)
    : impl_(std::make_shared<Impl>()) {
  impl_->executor = std::move(executor);
  impl_->params = std::move(params);
  impl_->options = std::move(options);
}

// Drivers and the deadline keeper end on their own (after the batch they run); statements
// still queued fail.
AsyncPool::~AsyncPool() {
  std::vector<Resume> parked;
  std::deque<Impl::RequestPtr> queued;
  {
    std::lock_guard guard(impl_->lock);
    impl_->stopped = true;
    parked.swap(impl_->parked);
    queued.swap(impl_->queued);
  }
  for (auto& driver : parked) driver();
  for (auto& request : queued)
    impl_->settle(request, std::unexpected(Error{"the database pool is closed"}));
}

asio::awaitable<std::expected<Result, Error>> AsyncPool::query(
    const std::string& statement, const std::vector<std::string>& params) {
  const std::shared_ptr<Impl> impl = impl_;
  auto request = std::make_shared<Request>();
  request->statement = statement;
  request->params = params;
  request->deadline = Clock::now() + impl->options.acquire_timeout;
  impl->submit(impl, request);
  auto wait = [&impl, &request](Resume self) {
    std::unique_lock guard(impl->lock);
    if (request->done) {
      guard.unlock();
      self();
    } else {
      request->resume = std::move(self);
    }
  };
  co_await suspend(std::move(wait));
  std::lock_guard guard(impl->lock);
  co_return std::move(request->result);
}

}  // namespace pg
