// pics: reads its settings, starts libvips, the database pool (making the table when missing),
// the store's client and the sign-in client, then serves until SIGINT or SIGTERM.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "imaging.hpp"
#include "picture_records.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "storage.hpp"
#include "web/guards.hpp"
#include "web/http_server.hpp"
#include "web/log.hpp"
#include "web/sealed_cookie.hpp"
#include "web/sign_in.hpp"

namespace asio = boost::asio;
using namespace pics;

namespace {

// Threads for calls to the identity provider, apart from those that decode pictures.
constexpr std::size_t kProviderThreads = 2;

int fail(std::string_view event, const std::string& message) {
  web::log::error(event, {{"error", message}});
  return 1;
}

}  // namespace

int main() {
  web::log::init("pics");
  auto settings = settings_from(web::process_environment());
  if (!settings) return fail("bad_settings", settings.error().message);
  if (auto ok = web::check_issuer_url(settings->oidc.issuer_url); !ok)
    return fail("bad_settings", ok.error().message);
  if (!start_imaging()) return fail("imaging_failed", "libvips did not start");

  auto store = Storage::create(settings->store.endpoint, settings->store.bucket,
                               settings->store.access_key, settings->store.secret_key);
  if (!store) return fail("bad_settings", store.error().message);

  pg::PoolOptions pool_options;
  pool_options.size = settings->workers;
  pool_options.sslmode = settings->db_sslmode;
  pool_options.prepared = picture_statements();
  auto db = settings->db.connect(pool_options);
  if (!db) return fail("database_unreachable", db.error().message);
  if (auto schema = ensure_schema(**db); !schema)
    return fail("schema_failed", schema.error().message);
  web::log::info("database_ready", {{"host", settings->db.host},
                                    {"port", std::to_string(settings->db.port)},
                                    {"database", settings->db.database}});

  auto oidc_client = web::OidcClient::discover(settings->oidc);
  if (!oidc_client) return fail("discovery_failed", oidc_client.error().message);
  web::log::info("provider_discovered", {{"issuer", settings->oidc.issuer_url}});

  std::optional<asio::io_context> io;
  std::optional<asio::thread_pool> workers;
  std::optional<asio::thread_pool> provider_threads;
  try {
    io.emplace(static_cast<int>(settings->web.io_threads));
    workers.emplace(settings->workers);
    provider_threads.emplace(kProviderThreads);
  } catch (const std::exception&) {
    std::fputs("Failed building the runtime\n", stderr);
    return 1;
  }

  auto state = std::make_shared<AppState>();
  state->db = *db;
  state->store = std::make_shared<const Storage>(std::move(*store));
  // Over HTTPS (the redirect URL says so) cookies are Secure.
  bool secure = settings->oidc.redirect_url.starts_with("https://");
  state->sessions = std::make_shared<web::SessionStore>(
      web::SessionCookie::for_service("pics", secure), settings->web.max_sessions);
  state->max_upload_bytes = settings->max_upload_bytes;
  state->max_pixels = settings->max_pixels;
  // An upload may send a picture up to the limit when its Content-Length fits in the upload
  // memory (a user may hold two at once); the server answers 413 from the Content-Length,
  // without reading the body, to every other request over its small limit. A reservation whose
  // body never arrives lapses once the server has surely given up reading it (its body time
  // limit, checked at most a head time limit late).
  web::ServerLimits limits;
  limits.max_body_bytes = settings->max_upload_bytes;
  limits.max_connections = settings->web.max_connections;
  state->upload_bodies = std::make_shared<UploadBodies>(
      settings->upload_memory_bytes,
      std::min<std::uint64_t>(settings->upload_memory_bytes, 2 * settings->max_upload_bytes),
      limits.body_timeout + limits.head_timeout + std::chrono::seconds(5));
  state->decodes = std::make_shared<Decodes>(settings->max_decodes, settings->decode_memory_bytes);
  state->workers = workers->get_executor();

  auto sign_in = std::make_shared<web::SignInOptions>();
  sign_in->oidc = *oidc_client;
  sign_in->sessions = state->sessions;
  // PICS_SIGN_IN_KEY was checked with the settings.
  sign_in->sealer = std::make_shared<const web::CookieSealer>(
      settings->web.sign_in_key ? *web::CookieSealer::from_hex(*settings->web.sign_in_key)
                                : web::CookieSealer::with_random_key());
  sign_in->session_ttl = settings->web.session_ttl;
  sign_in->sign_in_ttl = settings->web.sign_in_ttl;
  auto router = std::make_shared<web::Router>();
  add_picture_routes(*router, state);
  web::add_sign_in_routes(*router, sign_in);

  auto gate = [state](const web::Request& head) { return admit_upload_body(*state, head); };
  auto server =
      web::HttpServer::bind(*io, *workers, *provider_threads, router, settings->web.listen_address,
                            settings->web.port, limits, gate);
  if (!server) return fail("listen_failed", server.error());
  (*server)->start();

  // SIGTERM: stop accepting, answer what is in flight, then exit 0.
  asio::signal_set signals(*io, SIGINT, SIGTERM);
  web::stop_on_signals(signals, *io, **server, settings->web.stop_grace);

  web::log::info("listening", {{"address", settings->web.listen_address},
                               {"port", std::to_string((*server)->port())},
                               {"bucket", state->store->bucket_name()}});
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < settings->web.io_threads; ++i) threads.emplace_back([&] { io->run(); });
  io->run();
  for (auto& t : threads) t.join();
  workers->join();
  provider_threads->join();
  return 0;
}
