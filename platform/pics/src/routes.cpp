// Handlers of the page, the JSON API and the pictures themselves. Handlers that decode, or
// reach the store or the database, run on the worker threads; the store's operations run to
// completion there on a private I/O context.
#include "routes.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "http/blocking.hpp"
#include "imaging.hpp"
#include "page.hpp"
#include "picture_id.hpp"
#include "picture_records.hpp"
#include "web/guards.hpp"
#include "web/json_api.hpp"
#include "web/log.hpp"
#include "web/runtime.hpp"
#include "web/tokens.hpp"

namespace pics {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using web::Execution;
using web::json_error;
using web::json_or_null;
using web::json_response;
using web::Method;
using web::PathParams;
using web::Request;
using web::Response;
using Clock = web::SessionStore::Clock;

// One year; a picture never changes under its id.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// How long a client should wait before sending an upload refused for lack of room again.
constexpr std::string_view kRetryAfterSeconds = "5";

Response busy(std::string_view reason) {
  web::log::info("upload_busy", {{"reason", std::string(reason)}});
  Response r = json_error(503, "the service is busy with other pictures; please try again shortly");
  r.with_header("retry-after", std::string(kRetryAfterSeconds));
  return r;
}

// The detailed message goes to the log only; the client gets a fixed text with status 503.
Response unavailable(std::string_view event, std::string_view operation,
                     const std::string& message) {
  web::log::error(event, {{"operation", std::string(operation)}, {"error", message}});
  return json_error(503, "the picture store is unavailable; please try again shortly");
}

Json picture_json(const PictureRecord& r) {
  return Json{{"id", r.id},
              {"url", "/i/" + r.id},
              {"thumbnail_url", "/i/" + r.id + "/thumb"},
              {"page_url", "/p/" + r.id},
              {"name", json_or_null(r.original_name)},
              {"content_type", r.content_type},
              {"width", r.width},
              {"height", r.height},
              {"bytes", r.bytes},
              {"created", r.created}};
}

Response me(const AppState& state, const Request& request) {
  auto user = web::api_user(request, *state.sessions);
  if (!user) return std::move(user.error());
  return json_response(200, web::me_json(*user));
}

// Removes both objects of a picture; the first failure, if any.
std::expected<void, Error> remove_objects(const Storage& store, const std::string& id) {
  for (const auto& key : {picture_key(id), thumbnail_key(id)}) {
    auto removed = http::run_blocking(store.remove(*key));
    if (!removed) return removed;
  }
  return {};
}

// The body's length as its head announced it; nullopt for a chunked body.
std::optional<std::uint64_t> declared_length(const Request& request) {
  auto text = request.header("content-length");
  if (!text) return std::nullopt;
  std::uint64_t length = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return length;
}

Response refused(const ImageError& error) {
  if (error.kind == ImageError::Kind::metadata_kept) {
    web::log::error("metadata_kept", {{"error", error.message}});
    return json_error(500, "the picture could not be stored without its metadata");
  }
  web::log::info("upload_refused", {{"reason", error.message}});
  return json_error(error.kind == ImageError::Kind::too_many_pixels ? 422 : 415, error.message);
}

// Converts and stores an upload whose body is here; on a worker thread.
Response store_upload(const AppState& state, const Request& request, const web::AuthUser& user) {
  auto header = inspect_image(request.body, state.max_pixels);
  if (!header) return refused(header.error());
  // The decode's share of memory is kept to the answer: the copies live until stored.
  auto decode = state.decodes->try_start(header->decode_bytes);
  if (!decode && decode.error() == Decodes::Refusal::busy)
    return busy(fmt::format("no room to decode {} MiB", header->decode_bytes >> 20));
  if (!decode) {
    auto message = fmt::format(
        "the picture ({}x{}, {} frames) needs about {} MiB to decode; at most {} MiB are available",
        header->width, header->height, header->frames, header->decode_bytes >> 20,
        state.decodes->max_bytes() >> 20);
    return refused(ImageError{ImageError::Kind::too_many_pixels, std::move(message)});
  }
  auto image = convert_image(request.body, *header);
  if (!image) return refused(image.error());

  PictureRecord record;
  record.id = new_picture_id();
  record.owner = user.user.sub;
  record.content_type = image->content_type;
  record.width = image->width;
  record.height = image->height;
  record.bytes = static_cast<std::int64_t>(image->data.size());
  // The browser's file name, as data only: the keys come from the id alone.
  if (auto query = web::parse_form(request.query); query)
    if (auto name = web::form_value(*query, "name"))
      record.original_name = original_name_from(*name);

  // Objects first, then the record: a picture is listed only once both objects exist, and
  // whatever was stored is removed again when a later step fails.
  const auto picture = *picture_key(record.id);
  const auto thumbnail = *thumbnail_key(record.id);
  auto put = http::run_blocking(state.store->put(picture, std::move(image->data), record.content_type));
  if (put)
    put = http::run_blocking(state.store->put(thumbnail, std::move(image->thumbnail), "image/jpeg"));
  if (!put) {
    (void)remove_objects(*state.store, record.id);
    return unavailable("store_failed", "put", put.error().message);
  }
  if (auto inserted = insert_picture(*state.db, record); !inserted) {
    // A connection that broke while committing leaves it open whether the record exists;
    // the objects stay only when the database says so.
    auto check = find_owned_picture(*state.db, record.id, record.owner);
    if (!check || !*check) {
      if (auto removed = remove_objects(*state.store, record.id); !removed)
        web::log::error("orphan_objects", {{"id", record.id}, {"error", removed.error().message}});
      return unavailable("database_failed", "insert", inserted.error().message);
    }
  }
  // The creation time as the database keeps it, for an answer equal to the list's entries.
  if (auto stored = find_owned_picture(*state.db, record.id, record.owner); stored && *stored)
    record = std::move(**stored);
  web::log::info("picture_uploaded", {{"id", record.id},
                                      {"content_type", record.content_type},
                                      {"bytes", std::to_string(record.bytes)}});
  Response r = json_response(201, picture_json(record));
  r.with_header("location", "/i/" + record.id);
  return r;
}

// On the I/O thread that read the body: the body's reservation becomes this request's to keep
// to its end (whatever the answer), then the work goes to a worker thread.
asio::awaitable<Response> upload(std::shared_ptr<const AppState> state, const Request& request) {
  auto user = web::api_user(request, *state->sessions);
  if (!user) co_return std::move(user.error());
  Ticket body;
  if (auto length = declared_length(request))
    body = state->upload_bodies->claim(user->user.sub, *length, Clock::now());
  if (!web::csrf_header_ok(request, *user))
    co_return json_error(403, "missing or wrong X-CSRF-Token");
  // The server refuses larger bodies before reading them; this holds for any other framing.
  if (request.body.size() > state->max_upload_bytes)
    co_return json_error(
        413, fmt::format("pictures may be at most {}", size_limit_text(state->max_upload_bytes)));
  if (request.body.empty()) co_return json_error(415, "the request carries no picture");
  const AppState& s = *state;
  const web::AuthUser& u = *user;
  auto work = [&s, &request, &u] { return store_upload(s, request, u); };
  co_return co_await web::run_on_worker(*state->workers, work);
}

Response list(const AppState& state, const Request& request) {
  auto user = web::api_user(request, *state.sessions);
  if (!user) return std::move(user.error());
  auto pictures = list_pictures(*state.db, user->user.sub);
  if (!pictures) return unavailable("database_failed", "list", pictures.error().message);
  Json items = Json::array();
  for (const auto& p : *pictures) items.push_back(picture_json(p));
  return json_response(200, Json{{"items", std::move(items)}});
}

// Objects first, then the record: a delete that stops half-way leaves the record, so the
// owner still sees the picture and can delete it again.
Response remove(const AppState& state, const Request& request, const PathParams& params) {
  auto user = web::api_user(request, *state.sessions);
  if (!user) return std::move(user.error());
  if (!web::csrf_header_ok(request, *user)) return json_error(403, "missing or wrong X-CSRF-Token");
  const std::string& id = params.get("id");
  if (!is_picture_id(id)) return json_error(404, "no such picture");
  auto found = find_owned_picture(*state.db, id, user->user.sub);
  if (!found) return unavailable("database_failed", "find", found.error().message);
  if (!*found) return json_error(404, "no such picture");
  if (auto removed = remove_objects(*state.store, id); !removed)
    return unavailable("store_failed", "remove", removed.error().message);
  if (auto deleted = delete_picture(*state.db, id, user->user.sub); !deleted)
    return unavailable("database_failed", "delete", deleted.error().message);
  web::log::info("picture_deleted", {{"id", id}});
  return Response{204, {{"cache-control", "no-store"}}, {}};
}

// Goes through the comma-separated list in If-None-Match. With `W/"a", "b"` the first round
// compares "a", quotes included, and the second compares "b" after its leading space is dropped.
bool etag_matches(const Request& request, std::string_view etag) {
  auto sent = request.header("if-none-match");
  if (!sent) return false;
  std::string_view rest = *sent;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto item = rest.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Weak comparison, as If-None-Match asks for.
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    // Without a comma this was the last item, so `rest` becomes empty and the loop ends.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
  }
  return false;
}

// Only these types are sent as they are; anything else the store reports goes out as
// application/octet-stream, which a browser does not display as a page.
constexpr std::array<std::string_view, 4> kServedTypes{"image/jpeg", "image/png", "image/gif",
                                                       "image/webp"};

enum class Variant { picture, thumbnail };

Response serve(const AppState& state, const Request& request, const PathParams& params,
               Variant variant) {
  const std::string& id = params.get("id");
  auto key = variant == Variant::picture ? picture_key(id) : thumbnail_key(id);
  if (!key) return Response::text(404, "No such picture.\n");
  auto object = http::run_blocking(state.store->get(*key));
  if (!object) {
    if (object.error().kind == Error::Kind::status && object.error().status == 404)
      return Response::text(404, "No such picture.\n");
    web::log::error("store_failed", {{"operation", "get"}, {"error", object.error().message}});
    return Response::text(503, "The picture store is unavailable; please try again shortly.\n");
  }
  // The content of an id never changes: the id names it, and the variant tells the two apart.
  const std::string etag = fmt::format("\"{}{}\"", id, variant == Variant::picture ? "" : "-thumb");
  std::string type = variant == Variant::thumbnail ? "image/jpeg" : object->content_type;
  if (std::find(kServedTypes.begin(), kServedTypes.end(), type) == kServedTypes.end())
    type = "application/octet-stream";
  Response r{200, {}, {}};
  r.with_header("etag", etag)
      .with_header("cache-control", std::string(kImmutable))
      .with_header("x-content-type-options", "nosniff")
      .with_header("content-security-policy", "default-src 'none'; sandbox");
  if (etag_matches(request, etag)) {
    r.status = 304;
    return r;
  }
  r.with_header("content-type", type);
  r.body = std::move(object->data);
  return r;
}

// no-cache lets a browser keep the text but makes it ask again before each use, so a newly
// deployed page or script is picked up.
Response static_text(std::string_view type, std::string_view body) {
  return Response{200,
                  {{"content-type", std::string(type)},
                   {"cache-control", "no-cache"},
                   {"x-content-type-options", "nosniff"}},
                  std::string(body)};
}

Response page(unsigned status, std::string html) {
  Response r{status,
             {{"content-type", "text/html; charset=utf-8"},
              {"cache-control", "no-cache"},
              {"x-content-type-options", "nosniff"}},
             std::move(html)};
  r.with_header("x-frame-options", "DENY")
      .with_header("content-security-policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                   "img-src 'self'; form-action 'self'; base-uri 'none'; "
                   "frame-ancestors 'none'");
  return r;
}

// The page of one picture, for anyone with its address; a proper page when there is none.
Response picture(const AppState& state, const web::PlatformLinks& links, const PathParams& params) {
  const std::string& id = params.get("id");
  if (!is_picture_id(id)) return page(404, missing_page(links));
  auto found = find_picture(*state.db, id);
  if (!found) {
    web::log::error("database_failed", {{"operation", "find"}, {"error", found.error().message}});
    return Response::text(503, "The pictures cannot be read just now; please try again shortly.\n");
  }
  if (!*found) return page(404, missing_page(links));
  return page(200, picture_page(links, **found));
}

}  // namespace

void add_picture_routes(web::Router& router, std::shared_ptr<const AppState> state) {
  auto s = std::move(state);
  auto links = std::make_shared<const web::PlatformLinks>(s->links);
  auto front = std::make_shared<const std::string>(
      front_page(*links, UploadLimits{s->max_upload_bytes, s->max_pixels}));
  router.add(Method::get, "/", Execution::io_thread,
             [front](const Request&, const PathParams&) { return page(200, *front); });
  router.add(Method::get, "/p/{id}", Execution::worker,
             [s, links](const Request&, const PathParams& p) { return picture(*s, *links, p); });
  router.add(Method::get, std::string(web::kPlatformCssPath), Execution::io_thread,
             [](const Request&, const PathParams&) {
               return static_text("text/css; charset=utf-8", web::kPlatformCss);
             });
  router.add(Method::get, std::string(web::kPlatformIconPath), Execution::io_thread,
             [](const Request&, const PathParams&) {
               return static_text("image/svg+xml", web::kPlatformIcon);
             });
  router.add(Method::get, "/static/pics.js", Execution::io_thread,
             [](const Request&, const PathParams&) {
               return static_text("text/javascript; charset=utf-8", kPageScript);
             });
  router.add(Method::get, "/static/pics.css", Execution::io_thread,
             [](const Request&, const PathParams&) {
               return static_text("text/css; charset=utf-8", kPageStyle);
             });
  router.add(Method::get, "/api/v1/me", Execution::io_thread,
             [s](const Request& r, const PathParams&) { return me(*s, r); });
  router.add_async(Method::post, "/api/v1/pictures",
                   [s](const Request& r, const PathParams&) { return upload(s, r); });
  router.add(Method::get, "/api/v1/pictures", Execution::worker,
             [s](const Request& r, const PathParams&) { return list(*s, r); });
  router.add(Method::delete_, "/api/v1/pictures/{id}", Execution::worker,
             [s](const Request& r, const PathParams& p) { return remove(*s, r, p); });
  router.add(Method::get, "/i/{id}", Execution::worker, [s](const Request& r, const PathParams& p) {
    return serve(*s, r, p, Variant::picture);
  });
  router.add(
      Method::get, "/i/{id}/thumb", Execution::worker,
      [s](const Request& r, const PathParams& p) { return serve(*s, r, p, Variant::thumbnail); });
}

web::BodyVerdict admit_upload_body(const AppState& state, const Request& head) {
  if (head.method != Method::post || head.path != "/api/v1/pictures") return false;
  auto user = web::api_user(head, *state.sessions);
  if (!user || !web::csrf_header_ok(head, *user)) return false;
  // A chunked body has no length to reserve: it keeps the small limit.
  if (head.header("transfer-encoding")) return false;
  auto length = declared_length(head);
  if (!length || *length > state.max_upload_bytes) return false;
  if (state.upload_bodies->reserve(user->user.sub, *length, Clock::now())) return true;
  web::log::info("upload_busy",
                 {{"reason", "no room to hold the body"}, {"bytes", std::to_string(*length)}});
  // A good upload that comes at a busy moment: the client is told to try again shortly.
  Response busy =
      json_error(503, "the service is holding as many uploads as it can; try again shortly");
  busy.with_header("retry-after", "5");
  return web::BodyVerdict::refuse(std::move(busy));
}

}  // namespace pics
