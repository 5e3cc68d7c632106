// Helpers for the keyward tests: run awaitables to completion, record the children started,
// and check that a child and its process group are gone.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.hpp"

namespace keyward::testing {

// Runs one awaitable on a fresh single-threaded io_context and returns its result.
template <typename T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> result;
  std::exception_ptr thrown;
  boost::asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
    thrown = e;
    if (!e) result = std::move(value);
  });
  io.run();
  if (thrown) std::rethrow_exception(thrown);
  return std::move(*result);
}

// Records the process id of every child the library starts while it lives. Also makes this
// process the reaper of its orphaned descendants, so that group_is_gone need not wait for the
// init process to reap killed grandchildren.
class ChildRecorder {
 public:
  ChildRecorder() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    detail::set_child_observer([this](int pid) {
      const std::lock_guard lock(mutex_);
      pids_.push_back(pid);
    });
  }
  ~ChildRecorder() { detail::set_child_observer({}); }
  ChildRecorder(const ChildRecorder&) = delete;
  ChildRecorder& operator=(const ChildRecorder&) = delete;

  std::vector<int> pids() const {
    const std::lock_guard lock(mutex_);
    return pids_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int> pids_;
};

// True when the child has been reaped by its parent (this process).
inline bool was_reaped(int pid) {
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// True when no process of the group is left. Killed grandchildren come to this process (see
// ChildRecorder) and are reaped here; gives up after five seconds.
inline bool group_is_gone(int pgid) {
  for (int i = 0; i < 500; ++i) {
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
    if (::kill(-pgid, 0) == -1 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace keyward::testing
