// The portal's routes (the shell adds /healthz and the sign-in routes): the page at "/", its
// script and style, and the JSON API
//   GET    /api/v1/me                 the signed-in user and the CSRF token
//   GET    /api/v1/bouncers           the user's bouncers, ordered by name
//   POST   /api/v1/bouncers           create one (X-CSRF-Token; body {"name", "hostname_cloak"})
//   GET    /api/v1/bouncers/{name}    one of the user's bouncers
//   DELETE /api/v1/bouncers/{name}    delete one (X-CSRF-Token)
// Sessions and CSRF tokens are checked before any Kubernetes request.
#pragma once

#include <memory>

#include "bouncer_api.hpp"
#include "bouncer_store.hpp"
#include "http/blocking.hpp"
#include "page.hpp"
#include "user_locks.hpp"
#include "web/http_router.hpp"
#include "web/page_chrome.hpp"
#include "web/session_store.hpp"

namespace portal {

struct AppState {
  std::shared_ptr<web::SessionStore> sessions;
  std::shared_ptr<const Page> page;
  std::shared_ptr<http::ClientThread> kube;  // the Kubernetes client's calls run there
  std::shared_ptr<const BouncerStore> store;
  std::shared_ptr<UserLocks> create_locks;
  NewBouncerSettings new_bouncers;
  PlanLimits plans;
  // How long a create waits for the same user's create before it (503).
  std::chrono::milliseconds create_patience{30000};
  web::PlatformLinks links;  // the header's links to the platform's other services
};

void add_portal_routes(web::Router& router, std::shared_ptr<const AppState> state);

// True for a name the Kubernetes API could hold as an object name (a DNS subdomain: lower-case
// letters, digits, '-' and '.', starting and ending with a letter or digit, 253 at most).
bool is_object_name(std::string_view name);

}  // namespace portal
