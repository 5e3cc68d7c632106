// The asynchronous runtime's helpers: running blocking work (database, provider) on the
// worker threads and awaiting its result from an I/O coroutine.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace web {

namespace asio = boost::asio;

// Runs `work()` on a worker thread; the awaiting coroutine resumes on its own executor.
// `work` must not throw.
template <class F>
auto run_on_worker(asio::thread_pool::executor_type workers, F work)
    -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Named before the co_await: g++ 12 may copy a capturing lambda temporary written inside
  // the co_await expression byte for byte.
  auto task = [&work]() -> asio::awaitable<R> { co_return work(); };
  co_return co_await asio::co_spawn(workers, task(), asio::use_awaitable);
}

}  // namespace web
