// The service's routes:
//   GET    /                          the page: sign in, upload, one's pictures, delete
//   GET    /static/pics.js            its script
//   GET    /healthz                   liveness
//   GET    /api/v1/me                 the signed-in user and the CSRF token
//   POST   /api/v1/pictures           upload (body: the picture's bytes; X-CSRF-Token)
//   GET    /api/v1/pictures           the user's pictures, newest first
//   DELETE /api/v1/pictures/{id}      delete one's own picture (X-CSRF-Token)
//   GET    /i/{id}  /i/{id}/thumb     the stored copy and its thumbnail, for anyone
#pragma once

#include <memory>

#include "db_pool.hpp"
#include "storage.hpp"
#include "web/http_router.hpp"
#include "web/session_store.hpp"

namespace pics {

struct AppState {
  std::shared_ptr<pastebox::DbPool> db;
  std::shared_ptr<const Storage> store;
  std::shared_ptr<web::SessionStore> sessions;
  std::size_t max_upload_bytes = std::size_t{10} << 20;
  std::uint64_t max_pixels = 40'000'000;
};

void add_picture_routes(web::Router& router, std::shared_ptr<const AppState> state);

}  // namespace pics
