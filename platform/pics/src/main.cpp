// pics: reads its settings, starts libvips, the store's client and the database pool (making
// the table when missing), starts the service shell (runtime, sign-in, sessions), adds its
// routes, then serves until SIGTERM or SIGINT, which it answers with a graceful stop.
#include <algorithm>
#include <chrono>

#include "imaging.hpp"
#include "picture_records.hpp"
#include "routes.hpp"
#include "settings.hpp"
#include "storage.hpp"
#include "web/log.hpp"
#include "web/service.hpp"

using namespace pics;

int main() {
  web::log::init("pics");
  auto settings = settings_from(web::process_environment());
  if (!settings) return web::exit_status_for("bad_settings", settings.error().message);
  if (!start_imaging()) return web::exit_status_for("imaging_failed", "libvips did not start");

  auto store = Storage::create(settings->store.endpoint, settings->store.bucket,
                               settings->store.access_key, settings->store.secret_key);
  if (!store) return web::exit_status_for("bad_settings", store.error().message);

  pg::PoolOptions pool_options;
  pool_options.size = settings->workers;
  pool_options.sslmode = settings->db_sslmode;
  pool_options.prepared = picture_statements();
  auto db = settings->db.connect(pool_options);
  if (!db) return web::exit_status_for("database_unreachable", db.error().message);
  if (auto schema = ensure_schema(**db); !schema)
    return web::exit_status_for("schema_failed", schema.error().message);
  web::log::info("database_ready", {{"host", settings->db.host},
                                    {"port", std::to_string(settings->db.port)},
                                    {"database", settings->db.database}});

  // The shell: the workers decode pictures and wait on the store and the database.
  auto service = web::Service::start({"pics", settings->web, settings->oidc, settings->workers,
                                      web::ServiceConfig{}.provider_threads});
  if (!service) return web::exit_status_for(service.error());
  web::Service& shell = **service;

  auto state = std::make_shared<AppState>();
  state->db = *db;
  state->store = std::make_shared<const Storage>(std::move(*store));
  state->sessions = shell.sessions();
  state->max_upload_bytes = settings->max_upload_bytes;
  state->max_pixels = settings->max_pixels;
  state->links = settings->links;
  // An upload may send a picture up to the limit when its Content-Length fits in the upload
  // memory (a user may hold two at once); the server answers 413 from the Content-Length,
  // without reading the body, to every other request over its small limit. A reservation whose
  // body never arrives lapses once the server has surely given up reading it (its body time
  // limit, checked at most a head time limit late).
  web::ServerLimits limits;
  limits.max_body_bytes = settings->max_upload_bytes;
  state->upload_bodies = std::make_shared<UploadBodies>(
      settings->upload_memory_bytes,
      std::min<std::uint64_t>(settings->upload_memory_bytes, 2 * settings->max_upload_bytes),
      limits.body_timeout + limits.head_timeout + std::chrono::seconds(5));
  state->decodes = std::make_shared<Decodes>(settings->max_decodes, settings->decode_memory_bytes);
  state->workers = shell.workers().get_executor();
  add_picture_routes(shell.router(), state);

  auto gate = [state](const web::Request& head) { return admit_upload_body(*state, head); };
  if (auto served = shell.serve(limits, gate, {{"bucket", state->store->bucket_name()}}); !served)
    return web::exit_status_for(served.error());
  return 0;
}
