// The event loop of a database test program: two threads running one io_context for the whole
// program, as a service's I/O threads do, and a way to run a coroutine on it to the end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <utility>
#include <vector>

namespace pg_testing {

// The threads are joined at exit, so that what libraries keep per thread is freed.
struct EventLoop {
  boost::asio::io_context io{2};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard =
      boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  EventLoop() {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~EventLoop() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
};

inline boost::asio::io_context& event_loop() {
  static EventLoop loop;
  return loop.io;
}

// Runs `task` on a strand of the event loop and waits for its result.
template <class T>
T on_event_loop(boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(boost::asio::make_strand(event_loop()), std::move(task),
                               boost::asio::use_future)
      .get();
}

}  // namespace pg_testing
