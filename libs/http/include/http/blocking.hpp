// Calling the asynchronous client from a thread that may block (a worker thread, a command-line
// program): either on an event loop of the call's own, or on a client thread shared by many
// callers. The other way round, blocking work awaited from a coroutine, is web::run_on_worker.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>
#include <utility>

namespace http {

// Runs `operation` to completion on an event loop of its own, on the calling thread, and
// returns its result. Connections it opens end with it. Never call it on an event loop's
// thread: it blocks until the operation (with its own deadlines) is done.
template <class T>
T run_blocking(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return result.get();
}

// An event loop on a thread of its own, for a client whose connections outlive one call:
// request handlers on worker threads wait here for the client's calls, so that neither the
// server's I/O threads nor the calls ever block each other.
class ClientThread {
 public:
  ClientThread() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ClientThread() { stop(); }
  ClientThread(const ClientThread&) = delete;
  ClientThread& operator=(const ClientThread&) = delete;

  // Runs the coroutine on the client's thread and blocks the caller until it ends. Never call
  // it from that thread. Each of the client's calls has its own deadline, so this returns.
  template <class T>
  T run(boost::asio::awaitable<T> call) {
    return boost::asio::co_spawn(io_, std::move(call), boost::asio::use_future).get();
  }

  // Lets running calls finish, then ends the thread. Call after the callers have stopped.
  void stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    thread_.join();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace http
