// The paste handlers and their routes.
#include "routes/paste.hpp"

#include <fmt/format.h>

#include "page_models.hpp"
#include "paste_id.hpp"
#include "paste_store.hpp"
#include "web/log.hpp"

namespace pastebox {

using namespace web;

namespace {

using Clock = SessionStore::Clock;

PageFrame frame_for(const std::optional<UserClaims>& user, const std::string& csrf_token) {
  if (!user) return PageFrame{};
  const UserClaims& u = *user;
  std::optional<std::string> name = u.display_name ? u.display_name : u.email;
  if (!name) name = u.sub;
  return PageFrame{true, name, csrf_token};
}

// Pages may carry a CSRF token or a signed-in name: never stored by caches.
Response page(unsigned status, std::expected<std::string, TemplateError> html) {
  if (!html) {
    log::error("template_failed", {{"error", html.error().message}});
    return Response::text(500, "The page could not be shown.\n");
  }
  return Response::html(status, std::move(*html))
      .with_header("cache-control", "no-store")
      .with_header("x-content-type-options", "nosniff");
}

Response message(const AppState& state, unsigned status, std::string heading, std::string text,
                 const PageFrame& frame) {
  return page(status, render_page(*state.templates,
                                  MessagePage{std::move(heading), std::move(text)}, frame));
}

Response not_found(const AppState& state, const PageFrame& frame) {
  return message(state, 404, "Paste not found",
                 "There is no paste at this address. It may have expired or been deleted.", frame);
}

Response database_failure(const AppState& state, std::string_view event, const pg::Error& error,
                          const PageFrame& frame) {
  log::repeated_error(event, {{"error", error.message}});
  return message(state, 500, "Something went wrong",
                 "The paste store could not be reached. Please try again in a moment.", frame);
}

}  // namespace

Response index(const AppState& state, const OptionalAuth& auth) {
  CreateTemplate model{auth.user.has_value(),
                       auth.user ? auth.user->email : std::optional<std::string>()};
  return page(200, render_page(*state.templates, model, frame_for(auth.user, auth.csrf_token)));
}

Response create(const AppState& state, const AuthUser& auth, const CreateForm& form) {
  const UserClaims& user = auth.user;
  PageFrame frame = frame_for(user, auth.csrf_token);
  bool is_pro = user.plan && *user.plan == state.settings.pro_plan;
  const PlanLimits& limits = is_pro ? state.settings.pro_limits : state.settings.free_limits;
  auto size = static_cast<std::int64_t>(form.content.size());
  if (size > limits.max_paste_bytes)
    return message(state, 413, "Paste too large",
                   fmt::format("Pastes on your plan may hold up to {} bytes; this one has {}.",
                               limits.max_paste_bytes, size),
                   frame);

  NewPaste paste{new_paste_id(), user.sub, form.title, form.content, form.language, std::nullopt};
  if (user.content_expires.value_or(false))
    paste.lifetime_seconds = state.settings.content_lifetime.count();
  auto stored = insert_paste_within_limit(*state.db, paste, limits.max_pastes);
  if (!stored) return database_failure(state, "paste_insert_failed", stored.error(), frame);
  if (!*stored)
    return message(state, 403, "Paste limit reached",
                   fmt::format("Your plan keeps up to {} pastes. Delete some to make room.",
                               limits.max_pastes),
                   frame);
  log::info("paste_created", {{"id", paste.id}, {"user", user.sub}});
  return Response::redirect("/p/" + paste.id);
}

boost::asio::awaitable<Response> view(const AppState& state, OptionalAuth auth, std::string id) {
  PageFrame frame = frame_for(auth.user, auth.csrf_token);
  if (!is_paste_id(id)) co_return not_found(state, frame);
  auto found = co_await find_paste(*state.reads, std::move(id));
  if (!found) co_return database_failure(state, "paste_read_failed", found.error(), frame);
  if (!*found) co_return not_found(state, frame);
  const Paste& paste = **found;
  bool is_owner = auth.user && auth.user->sub == paste.user_id;
  co_return page(200, render_page(*state.templates, make_view_template(paste, is_owner), frame));
}

boost::asio::awaitable<Response> raw(const AppState& state, std::string id) {
  if (!is_paste_id(id)) co_return Response::text(404, "Paste not found.\n");
  auto found = co_await find_paste(*state.reads, std::move(id));
  if (!found) {
    log::repeated_error("paste_read_failed", {{"error", found.error().message}});
    co_return Response::text(500, "The paste store could not be reached.\n");
  }
  if (!*found) co_return Response::text(404, "Paste not found.\n");
  co_return Response::text(200, std::move((*found)->content));
}

Response my_pastes(const AppState& state, const AuthUser& auth) {
  PageFrame frame = frame_for(auth.user, auth.csrf_token);
  auto rows = list_pastes(*state.db, auth.user.sub);
  if (!rows) return database_failure(state, "paste_list_failed", rows.error(), frame);
  MyTemplate model;
  model.pastes.reserve(rows->size());
  for (const auto& row : *rows) model.pastes.push_back(make_paste_entry(row));
  return page(200, render_page(*state.templates, model, frame));
}

Response delete_paste(const AppState& state, const AuthUser& auth, std::string_view id) {
  PageFrame frame = frame_for(auth.user, auth.csrf_token);
  if (!is_paste_id(id)) return not_found(state, frame);
  auto deleted = delete_paste(*state.db, id, auth.user.sub);
  if (!deleted) return database_failure(state, "paste_delete_failed", deleted.error(), frame);
  if (!*deleted) return not_found(state, frame);
  log::info("paste_deleted", {{"id", id}, {"user", auth.user.sub}});
  return Response::redirect("/my");
}

void add_paste_routes(Router& router, std::shared_ptr<const AppState> state) {
  router.add(Method::get, "/", Execution::io_thread,
             [state](const Request& req, const PathParams&) {
               return index(*state, optional_auth(req, *state->sessions, Clock::now()));
             });
  router.add(Method::post, "/paste", Execution::worker,
             [state](const Request& req, const PathParams&) {
               auto auth = auth_user(req, *state->sessions, Clock::now());
               if (!auth) return auth.error();
               auto fields = checked_form(req, auth->csrf_token);
               if (!fields) return fields.error();
               auto form = read_create_form(*fields);
               if (!form)
                 return message(*state, 400, "Paste not created", form.error(),
                                frame_for(auth->user, auth->csrf_token));
               return create(*state, *auth, *form);
             });
  router.add_async(Method::get, "/p/{id}",
                   [state](const Request& req, const PathParams& params) {
                     return view(*state, optional_auth(req, *state->sessions, Clock::now()),
                                 params.get("id"));
                   });
  router.add_async(Method::get, "/p/{id}/raw", [state](const Request&, const PathParams& params) {
    return raw(*state, params.get("id"));
  });
  router.add(Method::get, "/my", Execution::worker, [state](const Request& req, const PathParams&) {
    auto auth = auth_user(req, *state->sessions, Clock::now());
    if (!auth) return auth.error();
    return my_pastes(*state, *auth);
  });
  router.add(Method::post, "/p/{id}/delete", Execution::worker,
             [state](const Request& req, const PathParams& params) {
               auto auth = auth_user(req, *state->sessions, Clock::now());
               if (!auth) return auth.error();
               if (auto fields = checked_form(req, auth->csrf_token); !fields)
                 return fields.error();
               return delete_paste(*state, *auth, params.get("id"));
             });
}

}  // namespace pastebox
