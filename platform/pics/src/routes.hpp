// The service's routes (the shell adds /healthz and the sign-in routes):
//   GET    /                          the page: sign in, upload, one's pictures, delete
//   GET    /p/{id}                    a picture's page (share link, embeds), for anyone; 404 page
//   GET    /static/pics.js, pics.css, tarnwick.css, tarnwick.svg   its script and styles
//   GET    /api/v1/me                 the signed-in user and the CSRF token
//   POST   /api/v1/pictures[?name=N]  upload (body: the picture's bytes; X-CSRF-Token); N is
//                                     the original file name, kept as data only
//   GET    /api/v1/pictures           the user's pictures, newest first
//   DELETE /api/v1/pictures/{id}      delete one's own picture (X-CSRF-Token)
//   GET    /i/{id}  /i/{id}/thumb     the stored copy and its thumbnail, for anyone
#pragma once

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <optional>

#include "admission.hpp"
#include "pg/pool.hpp"
#include "storage.hpp"
#include "web/http_router.hpp"
#include "web/http_server.hpp"
#include "web/page_chrome.hpp"
#include "web/session_store.hpp"

namespace pics {

struct AppState {
  std::shared_ptr<pg::Pool> db;
  std::shared_ptr<const Storage> store;
  std::shared_ptr<web::SessionStore> sessions;
  std::size_t max_upload_bytes = std::size_t{10} << 20;
  std::uint64_t max_pixels = 40'000'000;
  std::shared_ptr<UploadBodies> upload_bodies;
  std::shared_ptr<Decodes> decodes;
  // Where uploads are converted and stored; their bodies are claimed on the I/O thread first.
  std::optional<boost::asio::thread_pool::executor_type> workers;
  web::PlatformLinks links;  // the header's links to the platform's other services
};

void add_picture_routes(web::Router& router, std::shared_ptr<const AppState> state);

// The server's body gate (it runs on the I/O thread with the head only): a request may send a
// body up to the upload limit only when it is an upload (POST /api/v1/pictures) of a signed-in
// user with the session's CSRF token, its Content-Length is within the limit, and that length
// fits in the upload memory, where it is reserved. An upload that would fit but finds the
// upload memory full is answered 503 with Retry-After before its body is read; every other
// request gets the server's small body limit (so a refused upload is answered 413).
web::BodyVerdict admit_upload_body(const AppState& state, const web::Request& head);

}  // namespace pics
