// pastebox: starts the runtime, the database pool, the sign-in client, the router, the
// housekeeping and the listener, in that order, then serves until SIGINT or SIGTERM.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "housekeeping.hpp"
#include "page_models.hpp"
#include "paste_store.hpp"
#include "routes/paste.hpp"
#include "settings.hpp"
#include "web/guards.hpp"
#include "web/http_server.hpp"
#include "web/log.hpp"
#include "web/sign_in.hpp"

namespace asio = boost::asio;
using namespace pastebox;

namespace {

// Threads for calls to the identity provider (sign-in callbacks), apart from the workers
// that serve database work.
constexpr std::size_t kProviderThreads = 4;

int fail(std::string_view event, const std::string& message) {
  web::log::error(event, {{"error", message}});
  return 1;
}

}  // namespace

int main() {
  web::log::init("pastebox");
  const Environment env = process_environment();
  auto settings = service_settings_from(env);
  if (!settings) return fail("bad_settings", settings.error().message);

  // 1. The runtime: I/O threads for the network and timers, worker threads for blocking work.
  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> workers;
  std::optional<asio::thread_pool> provider_threads;
  try {
    io.emplace(static_cast<int>(settings->web.io_threads));
    workers.emplace(settings->db_pool_size);
    provider_threads.emplace(kProviderThreads);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }
  web::log::info("runtime_built", {{"io_threads", std::to_string(settings->web.io_threads)},
                                   {"workers", std::to_string(settings->db_pool_size)}});

  // 2. The database pool, and the table when it is missing.
  auto db_config = db_config_from(env);
  if (!db_config) return fail("bad_settings", db_config.error().message);
  pg::PoolOptions pool_options;
  pool_options.size = settings->db_pool_size;
  pool_options.sslmode = settings->db_sslmode;
  pool_options.prepared = paste_statements();
  auto db = db_config->connect(pool_options);
  if (!db) return fail("database_unreachable", db.error().message);
  if (auto schema = ensure_schema(**db); !schema)
    return fail("schema_failed", schema.error().message);
  web::log::info("database_ready", {{"host", db_config->host},
                                    {"port", std::to_string(db_config->port)},
                                    {"database", db_config->database}});

  // 3. and 4. The sign-in settings and discovery.
  auto oidc = oidc_config_from(env);
  if (!oidc) return fail("bad_settings", oidc.error().message);
  if (auto ok = web::check_issuer_url(oidc->issuer_url); !ok)
    return fail("bad_settings", ok.error().message);
  auto oidc_client = web::OidcClient::discover(*oidc);
  if (!oidc_client) return fail("discovery_failed", oidc_client.error().message);
  web::log::info("provider_discovered", {{"issuer", oidc->issuer_url}});

  // 5. The router with the state and the session store.
  auto templates = Templates::load(settings->template_dir);
  if (!templates) return fail("templates_failed", templates.error().message);
  auto state = std::make_shared<AppState>();
  state->db = *db;
  // Page reads run on the I/O threads through a pool of their own, as large as the workers'.
  AsyncDbOptions read_options;
  read_options.size = pool_options.size;
  read_options.acquire_timeout = pool_options.acquire_timeout;
  read_options.connect_timeout = std::chrono::seconds(pool_options.connect_timeout_seconds);
  read_options.query_timeout = std::chrono::milliseconds(pool_options.statement_timeout_ms + 1000);
  read_options.reconnect_backoff = pool_options.reconnect_backoff;
  read_options.max_reconnect_backoff = pool_options.max_reconnect_backoff;
  read_options.prepared = pool_options.prepared;
  state->reads = std::make_shared<AsyncDb>(
      io->get_executor(), db_config->connection_params(pool_options), std::move(read_options));
  state->oidc = *oidc;
  state->oidc_client = *oidc_client;
  // Over HTTPS (the redirect URL says so) cookies are Secure.
  bool secure = oidc->redirect_url.starts_with("https://");
  state->sessions = std::make_shared<web::SessionStore>(
      web::SessionCookie::for_service("pastebox", secure), settings->web.max_sessions);
  state->templates = std::make_shared<const Templates>(std::move(*templates));
  state->settings = *settings;
  auto sign_in = std::make_shared<web::SignInOptions>();
  sign_in->oidc = state->oidc_client;
  sign_in->sessions = state->sessions;
  sign_in->sealer = std::make_shared<const web::CookieSealer>(
      settings->web.sign_in_key ? *web::CookieSealer::from_hex(*settings->web.sign_in_key)
                                : web::CookieSealer::with_random_key());
  sign_in->session_ttl = settings->web.session_ttl;
  sign_in->sign_in_ttl = settings->web.sign_in_ttl;
  sign_in->failure_page = [templates = state->templates](unsigned status, std::string_view text) {
    auto html =
        render_page(*templates, MessagePage{"Sign-in failed", std::string(text)}, PageFrame{});
    return html ? web::Response::html(status, std::move(*html))
                : web::Response::text(status, fmt::format("Sign-in failed: {}\n", text));
  };
  auto router = std::make_shared<web::Router>();
  add_paste_routes(*router, state);
  web::add_sign_in_routes(*router, sign_in);

  // 6. Housekeeping in the background.
  asio::co_spawn(*io,
                 cleanup_expired_pastes(state->db, state->sessions, workers->get_executor(),
                                        settings->cleanup_interval),
                 asio::detached);

  // 7. The listener. Bodies of signed-in users may hold the largest paste URL-encoded (up to
  // three bytes per byte) and a few short fields; visitors send none of any size.
  web::ServerLimits limits;
  auto largest =
      std::max(settings->free_limits.max_paste_bytes, settings->pro_limits.max_paste_bytes);
  limits.max_body_bytes = static_cast<std::size_t>(largest) * 3 + 16 * 1024;
  limits.max_connections = settings->web.max_connections;
  auto signed_in = [sessions = state->sessions](const web::Request& head) {
    return web::optional_auth(head, *sessions, web::SessionStore::Clock::now()).user.has_value();
  };
  auto server =
      web::HttpServer::bind(*io, *workers, *provider_threads, router, settings->web.listen_address,
                            settings->web.port, limits, signed_in);
  if (!server) return fail("listen_failed", server.error());
  (*server)->start();

  // SIGTERM: stop accepting, answer what is in flight, then exit 0.
  asio::signal_set signals(*io, SIGINT, SIGTERM);
  web::stop_on_signals(signals, *io, **server, settings->web.stop_grace);

  // 8. Serve.
  web::log::info("listening", {{"address", settings->web.listen_address},
                               {"port", std::to_string((*server)->port())},
                               {"max_connections", std::to_string((*server)->max_connections())}});
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < settings->web.io_threads; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  workers->join();
  provider_threads->join();
  return 0;
}
