// The expiry sweep on an interval timer.
#include "housekeeping.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "paste_store.hpp"
#include "web/log.hpp"
#include "web/runtime.hpp"

namespace pastebox {

namespace asio = boost::asio;
namespace log = web::log;
using web::run_on_worker;

bool run_cleanup_pass(pg::Pool& db) {
  auto deleted = delete_expired_pastes(db);
  if (!deleted) {
    log::error("cleanup_failed", {{"error", deleted.error().message}});
    return false;
  }
  log::info("cleanup_done", {{"deleted", std::to_string(*deleted)}});
  return true;
}

asio::awaitable<void> cleanup_expired_pastes(std::shared_ptr<pg::Pool> db,
                                             std::shared_ptr<web::SessionStore> sessions,
                                             asio::thread_pool::executor_type workers,
                                             std::chrono::seconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next_tick = std::chrono::steady_clock::now();  // the first tick is immediate
  while (true) {
    timer.expires_at(next_tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the runtime is stopping
    // Ticks missed while a pass ran long are skipped, not run back to back.
    auto now = std::chrono::steady_clock::now();
    while (next_tick <= now) next_tick += interval;
    auto pass = [&db] { return run_cleanup_pass(*db); };
    co_await run_on_worker(workers, pass);
    sessions->purge_expired(std::chrono::steady_clock::now());
  }
}

}  // namespace pastebox
