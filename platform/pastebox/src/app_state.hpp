// The state every handler receives, shared by all requests.
#pragma once

#include <memory>

#include "db_pool.hpp"
#include "oidc.hpp"
#include "session_store.hpp"
#include "settings.hpp"
#include "templates.hpp"

namespace pastebox {

struct AppState {
  std::shared_ptr<DbPool> db;
  OidcConfig oidc;
  std::shared_ptr<OidcClient> oidc_client;  // one client, shared by every copy of the state
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<const Templates> templates;
  ServiceSettings settings;
  bool secure_cookies = false;  // the service is reached over HTTPS (its redirect URL says so)
};

}  // namespace pastebox
