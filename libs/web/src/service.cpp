// The web services' common start-up and stop.
#include "web/service.hpp"

#include <boost/asio/signal_set.hpp>
#include <thread>
#include <vector>

#include "web/sealed_cookie.hpp"

namespace web {

// Brings a web service up, runs it until a stop signal and turns start-up failures into an exit
// status. Service::start contacts the identity provider, builds the thread pools and fills the
// shared sign-in options; the caller may then add its own routes before Service::serve adds the
// common ones and listens. The router and the sign-in options are shared pointers, so the handlers
// and the server see the same objects. Failures travel as a StartFailure, which is logged here
// under its event name and gives status 1.
int exit_status_for(const StartFailure& failure) {
  log::error(failure.event, {{"error", failure.message}});
  return 1;
}

int exit_status_for(std::string event, std::string message) {
  return exit_status_for(StartFailure{std::move(event), std::move(message)});
}

// The sign-in options start out empty here, and start fills them before it hands the service out.
Service::Service(const ServiceConfig& config)
    : settings_(config.web),
      io_(static_cast<int>(config.web.io_threads)),
      workers_(config.worker_threads),
      provider_threads_(config.provider_threads),
      sign_in_(std::make_shared<SignInOptions>()),
      router_(std::make_shared<Router>()) {}

Service::~Service() {
  // Work still queued (a grace that ran out) is dropped with the I/O context; the threads
  // end before anything they use goes.
  workers_.join();
  provider_threads_.join();
}

std::expected<std::unique_ptr<Service>, StartFailure> Service::start(ServiceConfig config) {
  // The issuer URL is checked before discovery, so a bad one is reported as a settings error and
  // no request is sent to it.
  if (auto ok = check_issuer_url(config.oidc.issuer_url); !ok)
    return std::unexpected(StartFailure{"bad_settings", ok.error().message});
  auto oidc = OidcClient::discover(config.oidc);
  if (!oidc) return std::unexpected(StartFailure{"discovery_failed", oidc.error().message});
  log::info("provider_discovered", {{"issuer", config.oidc.issuer_url}});

  std::unique_ptr<Service> service;
  try {
    // An exception while the runtime is built is turned into a StartFailure, so callers have one
    // way to handle errors.
    service.reset(new Service(config));
  } catch (const std::exception& e) {
    return std::unexpected(StartFailure{"runtime_failed", e.what()});
  }
  log::info("runtime_built", {{"io_threads", std::to_string(config.web.io_threads)},
                              {"workers", std::to_string(config.worker_threads)},
                              {"provider_threads", std::to_string(config.provider_threads)}});

  SignInOptions& sign_in = *service->sign_in_;
  sign_in.oidc = *oidc;
  // Over HTTPS (the redirect URL says so) cookies are Secure.
  const bool secure = config.oidc.redirect_url.starts_with("https://");
  sign_in.sessions = std::make_shared<SessionStore>(SessionCookie::for_service(config.name, secure),
                                                    config.web.max_sessions);
  // The sign-in key was checked with the settings.
  sign_in.sealer = std::make_shared<const CookieSealer>(
      config.web.sign_in_key ? *CookieSealer::from_hex(*config.web.sign_in_key)
                             : CookieSealer::with_random_key());
  sign_in.session_ttl = config.web.session_ttl;
  sign_in.sign_in_ttl = config.web.sign_in_ttl;
  return service;
}

// Blocks the calling thread until the service has stopped. The one error it returns is a failure
// to listen.
std::expected<void, StartFailure> Service::serve(ServerLimits limits, BodyGate gate,
                                                 log::FieldList fields) {
  add_sign_in_routes(*router_, sign_in_);
  // Liveness: the process serves HTTP.
  router_->add(Method::get, "/healthz", Execution::io_thread,
               [](const Request&, const PathParams&) { return Response::text(200, "ok\n"); });
  // The configured maximum replaces whatever the caller put in its limits.
  limits.max_connections = settings_.max_connections;
  auto server = HttpServer::bind(io_, workers_, provider_threads_, router_,
                                 settings_.listen_address, settings_.port, limits, std::move(gate));
  if (!server) return std::unexpected(StartFailure{"listen_failed", server.error()});
  (*server)->start();

  // SIGTERM: stop accepting, answer what is in flight, then return.
  boost::asio::signal_set signals(io_, SIGINT, SIGTERM);
  stop_on_signals(signals, io_, **server, settings_.stop_grace);

  // The port is asked of the server because the setting may be 0, which lets the system choose a
  // free one.
  fields.insert(fields.begin(),
                {{"address", settings_.listen_address},
                 {"port", std::to_string((*server)->port())},
                 {"max_connections", std::to_string((*server)->max_connections())}});
  log::info("listening", fields);
  std::vector<std::thread> threads;
  // Counting starts at 1 because the calling thread also runs the I/O context: with 4 I/O threads,
  // 3 are started here.
  for (unsigned i = 1; i < settings_.io_threads; ++i) threads.emplace_back([this] { io_.run(); });
  io_.run();
  for (auto& t : threads) t.join();
  // The pools are joined while the server and the signal set still exist, as both are destroyed
  // when this function returns.
  workers_.join();
  provider_threads_.join();
  return {};
}

}  // namespace web
