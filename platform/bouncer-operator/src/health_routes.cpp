// The probe and metrics routes and the address they listen on.
#include "health_routes.hpp"

#include <charconv>

namespace bouncer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Parses the listening address and supplies the route table and limits for a server that answers
// probes and scrapes. The router keeps its own copies of the two handler functions and calls them
// anew for each request, so nothing is cached between scrapes. Parsing failures come back as text
// in the error value rather than as exceptions.
std::expected<tcp::endpoint, std::string> parse_listen_address(const std::string& text) {
  // The last colon splits the text, so "[::1]:8081" gives host "[::1]" and port "8081".
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::unexpected("\"" + text + "\" is not HOST:PORT");
  std::string host = text.substr(0, colon);
  std::string port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must use up the whole text: "80x" stops early, "70000" is past the range, and 0 is
  // accepted.
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty())
    return std::unexpected("\"" + text + "\" has no port from 0 to 65535");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code error;
  // Only numeric addresses parse; a host name such as "localhost" is an error, since nothing is
  // resolved here.
  auto address = asio::ip::make_address(host, error);
  if (error) return std::unexpected("\"" + host + "\" is not an IP address");
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

std::shared_ptr<const web::Router> health_router(HealthHandlers handlers) {
  auto router = std::make_shared<web::Router>();
  auto alive = [](const web::Request&, const web::PathParams&) {
    return web::Response::text(200, "ok\n");
  };
  router->add(web::Method::get, "/healthz", web::Execution::io_thread, alive);
  router->add(web::Method::get, "/livez", web::Execution::io_thread, alive);
  router->add(web::Method::get, "/readyz", web::Execution::io_thread,
              [ready = handlers.ready](const web::Request&, const web::PathParams&) {
                // An unset handler counts as not ready and gives 503.
                return ready && ready() ? web::Response::text(200, "ok\n")
                                        : web::Response::text(503, "not ready\n");
              });
  router->add(web::Method::get, "/metrics", web::Execution::io_thread,
              [metrics = handlers.metrics](const web::Request&, const web::PathParams&) {
                web::Response answer = web::Response::text(200, metrics ? metrics() : "");
                // Replaces the value in place, so the answer does not carry two content types.
                for (auto& [name, value] : answer.headers)
                  if (name == "content-type") value = "text/plain; version=0.0.4; charset=utf-8";
                return answer;
              });
  return router;
}

web::ServerLimits health_limits() {
  web::ServerLimits limits;
  limits.max_body_bytes = 0;
  limits.max_anonymous_body_bytes = 0;
  limits.max_header_bytes = 8u << 10;
  limits.max_connections = 32;
  limits.head_timeout = std::chrono::seconds(10);
  limits.body_timeout = std::chrono::seconds(10);
  limits.write_timeout = std::chrono::seconds(10);
  return limits;
}

}  // namespace bouncer
