// The HTTP/1.1 server: accepts connections on one address up to a cap, reads each request with
// deadlines and size limits, hands it to the router and writes the answer. Handlers marked
// Execution::worker run on the worker threads, Execution::provider on the provider threads,
// the others on the I/O thread.
#pragma once

#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "web/http_router.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace web {

struct ServerLimits {
  // Larger bodies are answered 413 and the connection closed, before they are read: the
  // first limit for requests whose head the server's gate lets through (a signed-in user),
  // the second for all others.
  std::size_t max_body_bytes = 4u << 20;
  std::size_t max_anonymous_body_bytes = 16u << 10;
  std::size_t max_header_bytes = 16u << 10;  // larger heads are answered 431
  // Connections served at once; more are answered 503 and closed. Lowered at bind() to what
  // the process's descriptor limit allows (less a reserve for the database and the provider).
  std::size_t max_connections = 10000;
  std::chrono::seconds head_timeout{10};  // for a request's head, and idle keep-alive time
  std::chrono::seconds body_timeout{30};  // for its body
  std::chrono::seconds write_timeout{30};
};

// What a request's head (no body yet) earns its body: the large limit, the anonymous one, or
// an answer of its own before any of the body is read (e.g. 503 while the service holds as
// many bodies as it can). A gate that returns bool means the first two.
struct BodyVerdict {
  BodyVerdict(bool large_body) : large(large_body) {}  // NOLINT: a bool is a verdict
  static BodyVerdict refuse(Response answer) {
    BodyVerdict verdict(false);
    verdict.refusal = std::move(answer);
    return verdict;
  }
  bool large = false;
  std::optional<Response> refusal;
};

// Runs on the I/O thread and must not block.
using BodyGate = std::function<BodyVerdict(const Request& head)>;

class HttpServer {
 public:
  // Binds and listens on address:port (port 0 picks a free one). Accepts nothing until
  // start(). Without a gate every request gets the anonymous body limit.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      boost::asio::io_context& io, boost::asio::thread_pool& workers,
      boost::asio::thread_pool& provider_threads, std::shared_ptr<const Router> router,
      const std::string& address, std::uint16_t port, ServerLimits limits, BodyGate gate = {});
  // The same for a router whose handlers all run on the I/O thread (Execution::io_thread or
  // asynchronous): a route for other threads is answered 500.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      boost::asio::io_context& io, std::shared_ptr<const Router> router,
      const std::string& address, std::uint16_t port, ServerLimits limits);
  ~HttpServer();

  std::uint16_t port() const;
  // The connection cap in force (ServerLimits::max_connections, perhaps lowered).
  std::size_t max_connections() const;

  // Starts accepting on the I/O context; connections are served until it stops.
  void start();

  // A graceful stop (for SIGTERM): stops accepting at once, lets each connection finish the
  // request it is reading or answering (its answer says Connection: close), and closes idle
  // keep-alive connections after a last call of 200 ms, within which a request that arrives
  // is still answered (a busy client sends its next one the moment it has an answer). Calls `done` once, on an I/O thread, when every connection has
  // ended (drained true) or `grace` has passed (false; the caller then stops the I/O context,
  // which cuts what is left). Thread-safe; a second call does nothing.
  void stop(std::chrono::milliseconds grace, std::function<void(bool drained)> done);
  // Connections open now (served, not counting those refused over the cap).
  std::size_t open_connections() const;

 private:
  struct Impl;
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      boost::asio::io_context& io, boost::asio::thread_pool* workers,
      boost::asio::thread_pool* provider_threads, std::shared_ptr<const Router> router,
      const std::string& address, std::uint16_t port, ServerLimits limits, BodyGate gate);
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a service does on SIGTERM or SIGINT (`signals` waits for both): a graceful stop of
// `server` within `grace`, then io.stop(); a second signal stops at once. Logs "stopping" and
// "stopped" (with whether every connection was answered). `signals`, `server` and `io` must
// outlive the I/O context's run.
void stop_on_signals(boost::asio::signal_set& signals, boost::asio::io_context& io,
                     HttpServer& server, std::chrono::seconds grace);

}  // namespace web
