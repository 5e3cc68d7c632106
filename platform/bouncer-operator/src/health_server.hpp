// The operator's own HTTP endpoint: /healthz (the process answers), /readyz (ready to work, or
// standing by for leadership) and /metrics (Prometheus text).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <expected>
#include <functional>
#include <string>

namespace bouncer {

struct HealthHandlers {
  std::function<bool()> ready;
  std::function<std::string()> metrics;
};

// Splits "HOST:PORT" ("[::1]:8081", ":8081" for every address). The error names the value.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(
    const std::string& text);

// Serves on one single-threaded io_context. At most `kMaxConnections` connections are served at
// once (the rest wait in the kernel's backlog), and a failing accept (no descriptors left) is
// tried again after a pause that doubles up to a second, never in a busy loop.
class HealthServer {
 public:
  static constexpr std::size_t kMaxConnections = 32;

  // Binds at once, so that a taken port is an error at start-up.
  static std::expected<std::unique_ptr<HealthServer>, std::string> bind(
      boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
      HealthHandlers handlers);
  boost::asio::awaitable<void> run();
  void stop();
  std::uint16_t port() const;

 private:
  HealthServer(boost::asio::ip::tcp::acceptor acceptor, HealthHandlers handlers);
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
  boost::asio::ip::tcp::acceptor acceptor_;
  HealthHandlers handlers_;
  std::size_t connections_ = 0;
  boost::asio::steady_timer slot_freed_;  // cancelled whenever a connection ends
};

}  // namespace bouncer
