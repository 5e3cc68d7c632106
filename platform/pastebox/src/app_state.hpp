// The state every handler receives, shared by all requests.
#pragma once

#include <memory>

#include "pg/async_pool.hpp"
#include "pg/pool.hpp"
#include "settings.hpp"
#include "templates.hpp"
#include "web/oidc.hpp"
#include "web/session_store.hpp"

namespace pastebox {

struct AppState {
  std::shared_ptr<pg::Pool> db;          // writes, lists and housekeeping, on worker threads
  std::shared_ptr<pg::AsyncPool> reads;  // the paste page and raw text, on the I/O threads
  web::OidcConfig oidc;
  std::shared_ptr<web::OidcClient> oidc_client;  // one client, shared by every copy of the state
  std::shared_ptr<web::SessionStore> sessions;
  std::shared_ptr<const Templates> templates;
  ServiceSettings settings;
};

}  // namespace pastebox
