// Boost.Beast server with one coroutine per connection.
#include "web/http_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "web/log.hpp"
#include "web/runtime.hpp"

namespace web {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Method method_of(http::verb verb) {
  switch (verb) {
    case http::verb::get:
      return Method::get;
    case http::verb::head:
      return Method::head;
    case http::verb::post:
      return Method::post;
    case http::verb::delete_:
      return Method::delete_;
    default:
      return Method::other;
  }
}

Request to_request(http::request<http::string_body>&& in) {
  Request r;
  r.method = method_of(in.method());
  std::string_view target = in.target();
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  for (const auto& field : in) {
    std::string name(field.name_string());
    for (char& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    r.headers.emplace_back(std::move(name), std::string(field.value()));
  }
  r.body = std::move(in.body());
  return r;
}

Response call_handler(const Route& route, const Request& request, const PathParams& params) {
  try {
    return route.handler(request, params);
  } catch (const std::exception& e) {
    log::error("handler_failed", {{"path", route.pattern}, {"error", e.what()}});
  } catch (...) {
    log::error("handler_failed", {{"path", route.pattern}});
  }
  return Response::text(500, "Internal error.\n");
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context& io;
  asio::thread_pool& workers;
  std::shared_ptr<const Router> router;
  ServerLimits limits;
  tcp::acceptor acceptor;

  Impl(asio::io_context& io_, asio::thread_pool& workers_, std::shared_ptr<const Router> router_,
       ServerLimits limits_)
      : io(io_), workers(workers_), router(std::move(router_)), limits(limits_), acceptor(io_) {}

  asio::awaitable<Response> respond(Request request) {
    auto found = router->match(request.method, request.path);
    if (auto* status = std::get_if<unsigned>(&found))
      co_return Response::text(*status, *status == 404 ? "Not found.\n" : "Method not allowed.\n");
    auto& match = std::get<RouteMatch>(found);
    if (match.route->execution == Execution::io_thread)
      co_return call_handler(*match.route, request, match.params);
    const Route& route = *match.route;
    const PathParams& params = match.params;
    auto work = [&route, &request, &params] { return call_handler(route, request, params); };
    co_return co_await run_on_worker(workers.get_executor(), work);
  }

  static http::response<http::string_body> to_wire(Response&& r, unsigned version, bool head,
                                                   bool keep_alive) {
    http::response<http::string_body> out;
    out.version(version);
    out.result(r.status);
    for (auto& [name, value] : r.headers) out.insert(name, value);
    std::size_t size = r.body.size();
    out.body() = std::move(r.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    if (head) {
      out.body().clear();
      out.content_length(size);
    }
    return out;
  }

  asio::awaitable<void> write(beast::tcp_stream& stream, Response r, unsigned version, bool head,
                              bool keep_alive, bool& ok) {
    auto out = to_wire(std::move(r), version, head, keep_alive);
    stream.expires_after(limits.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, out, kTuple);
    ok = !ec;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    while (true) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
      parser.body_limit(limits.max_body_bytes);
      stream.expires_after(limits.read_timeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      if (ec) {
        // A peer that closes between requests, or a timeout, ends the connection quietly;
        // a request we refuse to read gets an answer first.
        std::optional<Response> refusal;
        if (ec == http::error::body_limit)
          refusal = Response::text(413, "Request body too large.\n");
        else if (ec == http::error::header_limit)
          refusal = Response::text(431, "Request header too large.\n");
        else if (ec.category() == make_error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message)
          refusal = Response::text(400, "Malformed request.\n");
        if (refusal) {
          bool ok = false;
          co_await write(stream, std::move(*refusal), 11, false, false, ok);
        }
        break;
      }
      auto message = parser.release();
      unsigned version = message.version();
      bool keep_alive = message.keep_alive();
      bool head = message.method() == http::verb::head;
      Response response = co_await respond(to_request(std::move(message)));
      bool ok = false;
      co_await write(stream, std::move(response), version, head, keep_alive, ok);
      if (!ok || !keep_alive) break;
    }
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(io), kTuple);
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) {
        log::error("accept_failed", {{"error", ec.message()}});
        // Out of descriptors and similar: pause briefly instead of spinning.
        asio::steady_timer pause(io, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto executor = socket.get_executor();
      asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpServer::~HttpServer() = default;

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(
    asio::io_context& io, asio::thread_pool& workers, std::shared_ptr<const Router> router,
    const std::string& address, std::uint16_t port, ServerLimits limits) {
  auto impl = std::make_unique<Impl>(io, workers, std::move(router), limits);
  beast::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected(fmt::format("'{}' is not an IP address", address));
  tcp::endpoint endpoint(ip, port);
  auto& a = impl->acceptor;
  if (a.open(endpoint.protocol(), ec); !ec)
    a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return std::unexpected(fmt::format("cannot listen on {}:{}: {}", address, port, ec.message()));
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void HttpServer::start() {
  asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

}  // namespace web
