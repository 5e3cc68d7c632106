// The HTTP/1.1 server: accepts connections on one address, reads each request with a
// deadline and size limits, hands it to the router and writes the answer. Handlers marked
// Execution::worker run on the worker threads, the others on the I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "web/http_router.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace web {

struct ServerLimits {
  std::size_t max_body_bytes = 4u << 20;     // larger bodies are answered 413
  std::size_t max_header_bytes = 16u << 10;  // larger heads are answered 431
  std::chrono::seconds read_timeout{30};     // per request, and idle keep-alive time
  std::chrono::seconds write_timeout{30};
};

class HttpServer {
 public:
  // Binds and listens on address:port (port 0 picks a free one). Accepts nothing until
  // start().
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(
      boost::asio::io_context& io, boost::asio::thread_pool& workers,
      std::shared_ptr<const Router> router, const std::string& address, std::uint16_t port,
      ServerLimits limits);
  ~HttpServer();

  std::uint16_t port() const;

  // Starts accepting on the I/O context; connections are served until it stops.
  void start();

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace web
