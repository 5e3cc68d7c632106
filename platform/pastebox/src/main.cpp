// pastebox: reads its settings, opens the database pool (making the table when missing), starts
// the service shell (runtime, sign-in, sessions), adds its routes and housekeeping, then serves
// until SIGTERM or SIGINT, which it answers with a graceful stop.
#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app_state.hpp"
#include "housekeeping.hpp"
#include "page_models.hpp"
#include "paste_store.hpp"
#include "routes/paste.hpp"
#include "settings.hpp"
#include "web/guards.hpp"
#include "web/log.hpp"
#include "web/service.hpp"

namespace asio = boost::asio;
using namespace pastebox;

int main() {
  web::log::init("pastebox");
  const Environment env = process_environment();
  auto settings = service_settings_from(env);
  if (!settings) return web::exit_status_for("bad_settings", settings.error().message);
  auto oidc = oidc_config_from(env);
  if (!oidc) return web::exit_status_for("bad_settings", oidc.error().message);

  // The database pool, and the table when it is missing.
  auto db_config = db_config_from(env);
  if (!db_config) return web::exit_status_for("bad_settings", db_config.error().message);
  pg::PoolOptions pool_options;
  pool_options.size = settings->db_pool_size;
  pool_options.sslmode = settings->db_sslmode;
  pool_options.prepared = paste_statements();
  auto db = db_config->connect(pool_options);
  if (!db) return web::exit_status_for("database_unreachable", db.error().message);
  if (auto schema = ensure_schema(**db); !schema)
    return web::exit_status_for("schema_failed", schema.error().message);
  web::log::info("database_ready", {{"host", db_config->host},
                                    {"port", std::to_string(db_config->port)},
                                    {"database", db_config->database}});
  auto templates = Templates::load(settings->template_dir);
  if (!templates) return web::exit_status_for("templates_failed", templates.error().message);

  // The shell: a worker per database connection for blocking work.
  auto service = web::Service::start({"pastebox", settings->web, *oidc, settings->db_pool_size,
                                      web::ServiceConfig{}.provider_threads});
  if (!service) return web::exit_status_for(service.error());
  web::Service& shell = **service;

  auto state = std::make_shared<AppState>();
  state->db = *db;
  // Page reads run on the I/O threads through a pool of their own, as large as the workers'.
  pg::AsyncPoolOptions read_options;
  read_options.size = pool_options.size;
  read_options.acquire_timeout = pool_options.acquire_timeout;
  read_options.connect_timeout = std::chrono::seconds(pool_options.connect_timeout_seconds);
  read_options.query_timeout = std::chrono::milliseconds(pool_options.statement_timeout_ms + 1000);
  read_options.reconnect_backoff = pool_options.reconnect_backoff;
  read_options.max_reconnect_backoff = pool_options.max_reconnect_backoff;
  read_options.prepared = pool_options.prepared;
  state->reads = std::make_shared<pg::AsyncPool>(shell.io().get_executor(),
                                                 db_config->connection_params(pool_options),
                                                 std::move(read_options));
  state->oidc = *oidc;
  state->oidc_client = shell.oidc();
  state->sessions = shell.sessions();
  state->templates = std::make_shared<const Templates>(std::move(*templates));
  state->settings = *settings;
  shell.sign_in().failure_page = [templates = state->templates](unsigned status,
                                                                std::string_view text) {
    auto html =
        render_page(*templates, MessagePage{"Sign-in failed", std::string(text)}, PageFrame{});
    return html ? web::Response::html(status, std::move(*html))
                : web::Response::text(status, fmt::format("Sign-in failed: {}\n", text));
  };
  add_paste_routes(shell.router(), state);

  // Housekeeping in the background.
  asio::co_spawn(shell.io(),
                 cleanup_expired_pastes(state->db, state->sessions, shell.workers().get_executor(),
                                        settings->cleanup_interval),
                 asio::detached);

  // Bodies of signed-in users may hold the largest paste URL-encoded (up to three bytes per
  // byte) and a few short fields; visitors send none of any size.
  web::ServerLimits limits;
  auto largest =
      std::max(settings->free_limits.max_paste_bytes, settings->pro_limits.max_paste_bytes);
  limits.max_body_bytes = static_cast<std::size_t>(largest) * 3 + 16 * 1024;
  auto signed_in = [sessions = state->sessions](const web::Request& head) {
    return web::optional_auth(head, *sessions, web::SessionStore::Clock::now()).user.has_value();
  };
  if (auto served = shell.serve(limits, signed_in); !served)
    return web::exit_status_for(served.error());
  return 0;
}
