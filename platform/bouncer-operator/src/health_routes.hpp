// The operator's own HTTP endpoints, served by the web layer's HTTP server: /healthz and
// /livez (the process answers), /readyz (ready to work, or standing by for leadership) and
// /metrics (Prometheus text).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "web/http_router.hpp"
#include "web/http_server.hpp"

namespace bouncer {

// Both run on the server's I/O thread and must not block.
struct HealthHandlers {
  std::function<bool()> ready;
  std::function<std::string()> metrics;
};

// Splits "HOST:PORT" ("[::1]:8081", ":8081" for every address). The error names the value.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(
    const std::string& text);

// The routes, every one answered on the I/O thread.
std::shared_ptr<const web::Router> health_router(HealthHandlers handlers);

// Probes and scrapes are small and few: requests carry no body, and past `max_connections`
// at once a connection is answered 503 and closed, so that a flood of idle connections can
// neither take the process's descriptors nor leave a probe waiting unanswered.
web::ServerLimits health_limits();

}  // namespace bouncer
