// A small Beast server for probes and metrics: one request per connection, with a deadline.
#include "health_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

namespace bouncer {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Runs a small HTTP server as coroutines on one io_context. bind opens the listening socket, then
// run accepts connections and starts a detached serve for each, which reads one request, answers
// it and closes. The two share the connection count and a timer used as a signal: run waits on it
// when the limit is reached, and each ending serve cancels it. Neither is locked, so everything,
// stop included, must run on the io_context's single thread. The server object must outlive its
// coroutines, which use its members.
std::expected<tcp::endpoint, std::string> parse_listen_address(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected("\"" + text + "\" is not HOST:PORT");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty())
    return std::unexpected("\"" + text + "\" has no port from 0 to 65535");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code error;
  auto address = asio::ip::make_address(host, error);
  if (error) return std::unexpected("\"" + host + "\" is not an IP address");
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

std::expected<std::unique_ptr<HealthServer>, std::string> HealthServer::bind(
    asio::io_context& io, const tcp::endpoint& endpoint, HealthHandlers handlers) {
  tcp::acceptor acceptor(io);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  // Must come before bind to have effect; it lets a restarted process take the port while old
  // connections linger in TIME_WAIT. Each step is skipped once one has failed, so the message
  // reports the first failure.
  if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error)
    return std::unexpected("cannot listen on " + endpoint.address().to_string() + ":" +
                           std::to_string(endpoint.port()) + ": " + error.message());
  return std::unique_ptr<HealthServer>(new HealthServer(std::move(acceptor), std::move(handlers)));
}

// The timer takes its executor from the member, since the parameter has been moved from by then;
// this relies on acceptor_ being declared before slot_freed_.
HealthServer::HealthServer(tcp::acceptor acceptor, HealthHandlers handlers)
    : acceptor_(std::move(acceptor)),
      handlers_(std::move(handlers)),
      slot_freed_(acceptor_.get_executor()) {}

// After binding to port 0 this gives the port the system picked. It throws once the acceptor is
// closed, so ask before stop.
std::uint16_t HealthServer::port() const { return acceptor_.local_endpoint().port(); }

// Closing ends a pending accept, and the cancel wakes a run that is waiting for a slot; without it
// that run would sleep until a connection ended. Connections already being served carry on to
// their own end or deadline.
void HealthServer::stop() {
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  slot_freed_.cancel();
}

asio::awaitable<void> HealthServer::run() {
  std::chrono::milliseconds pause{10};
  while (acceptor_.is_open()) {
    while (connections_ >= kMaxConnections && acceptor_.is_open()) {
      // This never expires by itself; only a cancel ends the wait, after which the loop checks the
      // count and the acceptor again.
      slot_freed_.expires_at(asio::steady_timer::time_point::max());
      co_await slot_freed_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) {
      // Tells a stop from a passing fault: a closed acceptor ends the loop instead of being
      // retried.
      if (!acceptor_.is_open()) break;
      // Out of descriptors (or another passing fault): accepting again at once would fail
      // again at once.
      asio::steady_timer wait(acceptor_.get_executor(), pause);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
      // Successive failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each; one
      // accepted connection resets this to 10.
      pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::seconds(1));
      continue;
    }
    pause = std::chrono::milliseconds(10);
    // Counted before the coroutine is spawned, so the next limit check includes it even if serve
    // has not started yet.
    ++connections_;
    asio::co_spawn(acceptor_.get_executor(), serve(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HealthServer::serve(tcp::socket socket) {
  // However the connection ends, its slot is given back.
  struct Slot {
    // Declared ahead of the stream and so destroyed after it: the socket is closed before the slot
    // is given back.
    HealthServer& server;
    ~Slot() {
      --server.connections_;
      server.slot_freed_.cancel();
    }
  } slot{*this};
  beast::tcp_stream stream(std::move(socket));
  // Set once and not renewed, so reading the request and writing the answer share these ten
  // seconds.
  stream.expires_after(std::chrono::seconds(10));
  beast::flat_buffer buffer(16 * 1024);
  http::request_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  auto [read_error, n] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  // A timeout, a header over 8 KiB or a request with a body ends here, closed without an answer.
  if (read_error) co_return;
  const auto& request = parser.get();
  http::response<http::string_body> response;
  response.version(request.version());
  response.keep_alive(false);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  const std::string_view target(request.target().data(), request.target().size());
  // Drops the query, so "/metrics?x=1" matches "/metrics"; with no '?' the whole target is kept.
  const std::string_view path = target.substr(0, target.find('?'));
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    response.result(http::status::method_not_allowed);
    response.body() = "only GET\n";
  } else if (path == "/healthz" || path == "/livez") {
    response.result(http::status::ok);
    response.body() = "ok\n";
  } else if (path == "/readyz") {
    // Handlers run inline on the I/O thread, so a slow one holds up every other connection.
    const bool ready = handlers_.ready && handlers_.ready();
    response.result(ready ? http::status::ok : http::status::service_unavailable);
    response.body() = ready ? "ok\n" : "not ready\n";
  } else if (path == "/metrics") {
    response.result(http::status::ok);
    response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    response.body() = handlers_.metrics ? handlers_.metrics() : "";
  } else {
    response.result(http::status::not_found);
    response.body() = "not found\n";
  }
  // Derives Content-Length from the body, so it must follow the last change to it.
  response.prepare_payload();
  co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace bouncer
