// What the runtime tests against the loopback API server share: starting and stopping it
// through apiserver.sh, its test controls, a client from its kubeconfig, and running a
// coroutine to completion.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "kube/client.hpp"
#include "kube/config.hpp"

extern char** environ;

namespace kube::testing {

// Set by CMake: the script, the fixture's state folder and port.
inline const std::string kApiserverScript = KUBE_RUNTIME_APISERVER_SCRIPT;
inline const std::string kStateDir = KUBE_RUNTIME_APISERVER_STATE;
inline const std::string kPort = KUBE_RUNTIME_APISERVER_PORT;
inline const std::string kServer = "http://127.0.0.1:" + kPort;

// Runs a program with separate arguments (no shell) and returns its exit status.
inline int run_program(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool stop_server() {
  return run_program({"bash", kApiserverScript, "stop", kStateDir}) == 0;
}
inline bool start_server() {
  return run_program({"bash", kApiserverScript, "start", kStateDir, kPort}) == 0;
}

// Runs `task` on a fresh io_context to completion.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// POSTs to one of the server's /_test controls ("compact", "close-watches", "reset").
inline bool control(const std::string& name) {
  http::Request request;
  request.method = "POST";
  request.url = kServer + "/_test/" + name;
  request.timeout = std::chrono::milliseconds(10000);
  auto response = run_sync(http::perform(std::move(request)));
  return response && response->ok();
}

inline Client make_client() {
  auto config = load_kubeconfig_files({kStateDir + "/kubeconfig"});
  if (!config) throw std::runtime_error(config.error().message);
  auto client = Client::create(std::move(*config));
  if (!client) throw std::runtime_error(client.error().message);
  return std::move(*client);
}

// An io_context running on a thread of its own, which a test can hold still for a while (as a
// process that froze: timers do not fire, bytes wait in the sockets).
class BackgroundLoop {
 public:
  BackgroundLoop() = default;
  BackgroundLoop(const BackgroundLoop&) = delete;
  BackgroundLoop& operator=(const BackgroundLoop&) = delete;
  // `stop` must make the loop's work end (stop an informer or elector); the thread is joined.
  ~BackgroundLoop() { join(); }

  boost::asio::io_context& io() { return io_; }
  void start() {
    thread_ = std::thread([this] {
      auto work = boost::asio::make_work_guard(io_);
      io_.run();
    });
  }
  void post(std::function<void()> task) { boost::asio::post(io_, std::move(task)); }
  // Ends the loop: its work is abandoned (like a process that died).
  void join() {
    if (!thread_.joinable()) return;
    io_.stop();
    thread_.join();
  }

  void hold() {
    release_ = std::promise<void>();
    std::promise<void> held;
    auto held_future = held.get_future();
    post([&held, released = release_.get_future().share()] {
      held.set_value();
      released.wait();
    });
    held_future.wait();
  }
  void release() { release_.set_value(); }

 private:
  boost::asio::io_context io_;
  std::thread thread_;
  std::promise<void> release_;
};

}  // namespace kube::testing
