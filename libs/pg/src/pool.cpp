// Pool of libpqxx connections opened from keyword/value settings (pg::open).
#include "pg/pool.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <mutex>
#include <pqxx/pqxx>

namespace pg {

struct Pool::Impl {
  Params params;
  PoolOptions options;

  std::mutex lock;
  std::condition_variable freed;
  std::vector<ConnectionPtr> idle;  // null entries: not yet opened
  // Slots taken by run() and not yet given back; once connect() has finished, this plus
  // idle.size() equals options.size.
  std::size_t lent = 0;
  // Connection attempts wait until then after a failure; guarded by lock.
  std::chrono::steady_clock::time_point next_attempt{};
  std::chrono::milliseconds backoff{0};

  // Takes the lock only around the back-off state and not while connecting, which blocks and would
  // hold up threads that return or take connections. The caller must not hold the lock already.
  ConnectionPtr open() {
    {
      std::lock_guard guard(lock);
      auto now = std::chrono::steady_clock::now();
      if (now < next_attempt)
        throw pqxx::broken_connection(fmt::format(
            "the database is unreachable; the next connection attempt is in {} ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(next_attempt - now).count()));
    }
    try {
      auto conn = pg::open(params);
      for (const auto& [name, sql] : options.prepared) conn->prepare(name, sql);
      std::lock_guard guard(lock);
      backoff = std::chrono::milliseconds(0);
      return conn;
    } catch (const pqxx::broken_connection&) {
      std::lock_guard guard(lock);
      // Doubles per failure in a row up to the maximum: with 200 ms and a maximum of 1000 ms the
      // waits are 200, 400, 800, 1000. Calls turned away above throw outside this try, so they do
      // not lengthen the wait.
      backoff = backoff.count() == 0 ? options.reconnect_backoff
                                     : std::min(backoff * 2, options.max_reconnect_backoff);
      next_attempt = std::chrono::steady_clock::now() + backoff;
      throw;
    }
  }
};

Pool::Pool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pool::~Pool() = default;

std::size_t Pool::size() const { return impl_->options.size; }

Params Settings::connection_params(const PoolOptions& options) const {
  Params params = {
      {"host", host},
      {"port", std::to_string(port)},
      {"dbname", database},
      {"user", username},
      {"password", password},
      {"connect_timeout", std::to_string(options.connect_timeout_seconds)},
      {"sslmode", options.sslmode},
  };
  if (!application_name.empty()) params.emplace_back("application_name", application_name);
  params.emplace_back("client_encoding", "UTF8");
  // Set at session start, so every connection, reconnected ones included, gives times in UTC and
  // ISO form whatever the server's defaults; the timeout is in milliseconds.
  params.emplace_back("options",
                      fmt::format("-c TimeZone=UTC -c DateStyle=ISO -c statement_timeout={}",
                                  options.statement_timeout_ms));
  return params;
}

std::expected<std::shared_ptr<Pool>, Error> Settings::connect(PoolOptions options) const {
  // Also keeps the size - 1 below from wrapping around.
  if (options.size == 0) return std::unexpected(Error{"the pool needs one connection or more"});
  auto impl = std::make_unique<Pool::Impl>();
  // Reads options before the next line moves them away.
  impl->params = connection_params(options);
  impl->options = std::move(options);
  try {
    // One connection is opened right away so that wrong settings show up here as an error; the
    // other slots are opened by run() when first needed.
    impl->idle.push_back(impl->open());
  } catch (const std::exception& e) {
    return std::unexpected(
        Error{fmt::format("cannot connect to PostgreSQL at {}:{} (database '{}', user '{}'): {}",
                          host, port, database, username, e.what())});
  }
  // Unopened slots go in front: open connections are taken from the back first.
  std::vector<ConnectionPtr> slots(impl->options.size - 1);
  slots.push_back(std::move(impl->idle.front()));
  impl->idle = std::move(slots);
  return std::shared_ptr<Pool>(new Pool(std::move(impl)));
}

// Unless retry is Retry::never, work may be called a second time from its start on a new
// connection, so it must bear repeating.
std::expected<void, Error> Pool::run(const std::function<void(pqxx::connection_base&)>& work,
                                     Retry retry) {
  Impl& p = *impl_;
  ConnectionPtr conn;
  {
    std::unique_lock lock(p.lock);
    if (!p.freed.wait_for(lock, p.options.acquire_timeout, [&] { return !p.idle.empty(); }))
      return std::unexpected(Error{fmt::format("no database connection became free within {} ms",
                                               p.options.acquire_timeout.count())});
    // Prefer an open connection (they sit at the back).
    conn = std::move(p.idle.back());
    p.idle.pop_back();
    ++p.lent;
  }
  // A slot always goes back, even when its connection is lost: as null at the front, where it is
  // picked last. With idle {null, A}, returning a closed connection gives {null, null, A}.
  auto give_back = [&] {
    std::lock_guard lock(p.lock);
    if (conn && conn->is_open())
      p.idle.push_back(std::move(conn));
    else
      p.idle.insert(p.idle.begin(), nullptr);
    --p.lent;
    p.freed.notify_one();
  };

  std::expected<void, Error> result;
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool broken = false;
    try {
      // Opening happens outside the pool's lock, and a failure here is handled below like a
      // connection that broke during work.
      if (!conn || !conn->is_open()) conn = p.open();
      work(*conn);
      result = {};
    } catch (const pqxx::broken_connection& e) {
      broken = true;
      result = std::unexpected(Error{e.what()});
    } catch (const pqxx::sql_error& e) {
      result = std::unexpected(Error{e.what()});
    } catch (const std::exception& e) {
      result = std::unexpected(Error{e.what()});
    }
    // The connection may have closed although the exception was of another type, so its state is
    // checked as well.
    if (conn && !conn->is_open()) broken = true;
    // Null makes the next pass open a new connection, or give_back() record an unopened slot.
    if (broken) conn.reset();
    if (!broken || retry == Retry::never) break;
  }
  if (!result) {
    auto& m = result.error().message;
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  }
  give_back();
  return result;
}

}  // namespace pg
