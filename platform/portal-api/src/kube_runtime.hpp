// The Kubernetes client's own I/O thread: request handlers run on worker threads and wait
// there for the client's asynchronous calls, so neither the server's I/O threads nor the
// calls themselves ever block each other.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>
#include <utility>

namespace portal {

class KubeRuntime {
 public:
  KubeRuntime() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~KubeRuntime() { stop(); }
  KubeRuntime(const KubeRuntime&) = delete;
  KubeRuntime& operator=(const KubeRuntime&) = delete;

  // Runs the coroutine on the client's thread and blocks the caller until it ends. Never call
  // it from that thread. Each Kubernetes call has its own deadline, so this returns in time.
  template <class T>
  T run(boost::asio::awaitable<T> call) {
    return boost::asio::co_spawn(io_, std::move(call), boost::asio::use_future).get();
  }

  // Lets running calls finish, then ends the thread. Call after the workers have stopped.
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

}  // namespace portal
