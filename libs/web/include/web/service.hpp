// The shell every web service starts from: its runtime (I/O, worker and provider threads), the
// session store, the provider client and the sign-in routes, the listener, and the graceful
// stop on SIGTERM. A service's main reads its settings, makes its own dependencies, starts the
// shell, adds its routes and serves.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "web/http_router.hpp"
#include "web/http_server.hpp"
#include "web/log.hpp"
#include "web/oidc.hpp"
#include "web/session_store.hpp"
#include "web/settings.hpp"
#include "web/sign_in.hpp"

namespace web {

struct ServiceConfig {
  std::string name;  // names its cookies: "<name>_session", "<name>_sign_in"
  WebSettings web;
  OidcConfig oidc;
  std::size_t worker_threads = 4;    // blocking work: database, object store, cluster
  std::size_t provider_threads = 4;  // sign-in callbacks, which wait on the provider
};

// A start-up failure: the log event and what went wrong (never a secret).
struct StartFailure {
  std::string event;  // "bad_settings", "discovery_failed", "listen_failed", ...
  std::string message;
};

// Logs the failure as an error event and gives the exit status for it (1); for main only.
int exit_status_for(const StartFailure& failure);
int exit_status_for(std::string event, std::string message);

class Service {
 public:
  // Checks the issuer URL, discovers the provider (blocking, with its time limit) and builds
  // the runtime and the session store; nothing listens yet.
  static std::expected<std::unique_ptr<Service>, StartFailure> start(ServiceConfig config);
  ~Service();

  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& workers() { return workers_; }
  const std::shared_ptr<SessionStore>& sessions() const { return sign_in_->sessions; }
  const std::shared_ptr<OidcClient>& oidc() const { return sign_in_->oidc; }
  // The sign-in routes' options, to adjust (failure page, landing page) before serve().
  SignInOptions& sign_in() { return *sign_in_; }
  // The service's routes go here before serve(); the sign-in routes are added by serve().
  Router& router() { return *router_; }

  // Adds the sign-in routes and GET /healthz, listens on the settings' address with `limits` (its connection
  // cap from the settings), logs "listening" with `fields` added, and serves until SIGTERM
  // or SIGINT; then stops gracefully within the settings' grace and joins every thread.
  // Returns once all is stopped; a failure to listen is returned before anything is served.
  std::expected<void, StartFailure> serve(ServerLimits limits, BodyGate gate = {},
                                          log::FieldList fields = {});

 private:
  explicit Service(const ServiceConfig& config);

  WebSettings settings_;
  boost::asio::io_context io_;
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool provider_threads_;
  std::shared_ptr<SignInOptions> sign_in_;
  std::shared_ptr<Router> router_;
};

}  // namespace web
