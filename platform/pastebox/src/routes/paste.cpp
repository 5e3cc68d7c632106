// The paste handlers and their routes.
#include "routes/paste.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "display.hpp"
#include "display_expiry.hpp"
#include "display_languages.hpp"
#include "encoding/percent.hpp"
#include "page_models.hpp"
#include "paste_id.hpp"
#include "paste_store.hpp"
#include "web/log.hpp"
#include "web/page_chrome.hpp"

namespace pastebox {

using namespace web;

namespace {

using Clock = SessionStore::Clock;

// Scripts, styles and pictures only from pastebox itself; no inline script or style, no
// frames, forms only to pastebox.
constexpr std::string_view kPageCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// `here` and the links are set for everyone, the name and the CSRF token only with a user. The
// name shown falls back from the display name to the email and then to `sub`, so a signed-in frame
// has one even when the optional claims are absent.
PageFrame frame_for(const AppState& state, const std::optional<UserClaims>& user,
                    const std::string& csrf_token, std::string here) {
  PageFrame frame;
  frame.here = std::move(here);
  frame.links = state.settings.links;
  if (!user) return frame;
  const UserClaims& u = *user;
  std::optional<std::string> name = u.display_name ? u.display_name : u.email;
  if (!name) name = u.sub;
  frame.signed_in = true;
  frame.user_name = name;
  frame.csrf_token = csrf_token;
  return frame;
}

// Pages may carry a CSRF token or a signed-in name: never stored by caches.
Response page(unsigned status, std::expected<std::string, TemplateError> html) {
  // A failed template replaces the intended status with 500, and the detail goes to the log rather
  // than to the browser.
  if (!html) {
    log::error("template_failed", {{"error", html.error().message}});
    return Response::text(500, "The page could not be shown.\n");
  }
  return Response::html(status, std::move(*html))
      .with_header("cache-control", "no-store")
      .with_header("x-content-type-options", "nosniff")
      .with_header("x-frame-options", "DENY")
      .with_header("content-security-policy", std::string(kPageCsp));
}

// Where the browser goes back to once signed in: a cookie of ours that lives as long as a
// sign-in may take, holding a path checked as local when it is set and again when it is read
// (a cookie can be planted by a neighbouring host), so it can never lead off this origin.
bool secure_cookies(const AppState& state) {
  // Decided by the configured callback URL, not by the request, so setting, reading and clearing
  // the cookie agree on its name and attributes.
  return state.oidc.redirect_url.starts_with("https://");
}

// Browsers accept a `__Host-` cookie only when it is Secure, has path "/" and names no domain.
// Over plain http it would be dropped, hence the second name.
std::string return_cookie_name(const AppState& state) {
  return secure_cookies(state) ? "__Host-pastebox_return" : "pastebox_return";
}

// Changes the given response and returns the same one, so the caller must hold it in a variable.
Response& remember_return(Response& response, const AppState& state, std::string_view path) {
  if (!web::is_local_return_path(path)) path = "/";
  CookieOptions options{secure_cookies(state), 600};
  // The path is encoded because characters such as ";" would end the cookie's value early.
  return response.with_header(
      "set-cookie",
      set_cookie(return_cookie_name(state),
                 encoding::percent_encode(path, encoding::Unescaped::unreserved_and_slash),
                 options));
}

// Absent means there was no cookie; "/" means there was one but its value was unusable. `index`
// relies on the difference to clear a bad cookie too.
std::optional<std::string> remembered_return(const Request& request, const AppState& state) {
  auto value = cookie_value(request, return_cookie_name(state));
  if (!value) return std::nullopt;
  // A "+" is part of the path here, not a form's way of writing a space.
  auto path = encoding::percent_decode(*value, encoding::Plus::literal);
  if (!path || !web::is_local_return_path(*path)) return std::string("/");
  return *path;
}

// Must use the same name as `remember_return`, or the browser would keep the old cookie.
Response& forget_return(Response& response, const AppState& state) {
  return response.with_header("set-cookie", set_cookie(return_cookie_name(state), "",
                                                       CookieOptions{secure_cookies(state), 0}));
}

// The signed-in user of a page request, or the sign-in answer that brings the browser back to
// `here` afterwards.
std::expected<AuthUser, Response> page_user(const AppState& state, const Request& request,
                                            std::string_view here) {
  auto auth = auth_user(request, *state.sessions, Clock::now());
  // Only the redirect to sign in gets the cookie; other refusals pass through unchanged.
  if (!auth && auth.error().status == 303) remember_return(auth.error(), state, here);
  return auth;
}

// A user without a plan claim, or with a plan other than the configured one, gets the free limits.
// The reference points into `state`, so it must not outlive it.
const PlanLimits& limits_for(const AppState& state, const UserClaims& user) {
  bool is_pro = user.plan && *user.plan == state.settings.pro_plan;
  return is_pro ? state.settings.pro_limits : state.settings.free_limits;
}

// The longest a new paste of this user may live; absent: for good.
std::optional<std::int64_t> lifetime_ceiling(const AppState& state, const UserClaims& user) {
  // An absent claim counts as false, so only users explicitly marked get a ceiling.
  if (user.content_expires.value_or(false)) return state.settings.content_lifetime.count();
  return std::nullopt;
}

// The front page's form for a signed-in user, with the plan's limits, and, after a refused
// try, the reason and everything that was sent.
CreateTemplate form_for(const AppState& state, const UserClaims& user) {
  CreateTemplate model;
  model.logged_in = true;
  model.email = user.email;
  model.max_bytes = limits_for(state, user).max_paste_bytes;
  model.lifetime_ceiling = lifetime_ceiling(state, user);
  return model;
}

// Shows the front page's form again under an error status. The text comes from the request, as
// nothing has been stored, and without it the user would lose what was typed.
Response refused_form(const AppState& state, const AuthUser& auth, unsigned status,
                      std::string error, const CreateForm& form, std::string_view expires) {
  CreateTemplate model = form_for(state, auth.user);
  model.error = std::move(error);
  model.title = form.title.value_or("");
  model.content = form.content;
  model.language = form.language.value_or("");
  model.expires = std::string(expires);
  return page(status, render_page(*state.templates, model,
                                  frame_for(state, auth.user, auth.csrf_token, "/")));
}

Response message(const AppState& state, unsigned status, std::string heading, std::string text,
                 const PageFrame& frame) {
  return page(status, render_page(*state.templates,
                                  MessagePage{std::move(heading), std::move(text)}, frame));
}

// Used alike for malformed ids, missing or expired pastes and another user's paste on the delete
// pages, so the answer does not tell which it was.
Response not_found(const AppState& state, const PageFrame& frame) {
  return message(state, 404, "Paste not found",
                 "There is no paste at this address. It may have expired or been deleted.", frame);
}

// The database's message goes to the log alone; the visitor gets a general text.
Response database_failure(const AppState& state, std::string_view event, const pg::Error& error,
                          const PageFrame& frame) {
  log::repeated_error(event, {{"error", error.message}});
  return message(state, 500, "Something went wrong",
                 "The paste store could not be reached. Please try again in a moment.", frame);
}

}  // namespace

// Also the last step of a sign-in: a signed-in visitor arriving with a remembered path is sent on
// to it. The cookie is cleared on that answer, so a later visit to the front page stays there.
Response index(const AppState& state, const OptionalAuth& auth,
               std::optional<std::string> return_to) {
  PageFrame frame = frame_for(state, auth.user, auth.csrf_token, "/");
  // A remembered "/" needs no redirect, as this is that page; its cookie is cleared further down.
  if (auth.user && return_to && *return_to != "/") {
    Response back = Response::redirect(*return_to);
    return forget_return(back, state);
  }
  CreateTemplate model;
  if (auth.user) model = form_for(state, *auth.user);
  Response answer = page(200, render_page(*state.templates, model, frame));
  // A visitor who is not signed in keeps the cookie, because the sign-in it belongs to may still
  // be under way.
  if (auth.user && return_to) forget_return(answer, state);
  return answer;
}

// The checks that need no database come first: size, language, then lifetime. The paste limit is
// settled last, inside the transaction that stores the paste. Each refusal hands `form` back to
// the page, so it has to stay intact until the end.
Response create(const AppState& state, const AuthUser& auth, CreateForm form,
                std::string_view expires) {
  const UserClaims& user = auth.user;
  PageFrame frame = frame_for(state, user, auth.csrf_token, "/");
  const PlanLimits& limits = limits_for(state, user);
  auto size = static_cast<std::int64_t>(form.content.size());
  // Counted in bytes, like the stored size; a paste of exactly the limit is accepted.
  if (size > limits.max_paste_bytes)
    return refused_form(
        state, auth, 413,
        fmt::format("This paste has {}; your plan allows up to {} ({} bytes). Shorten it or "
                    "split it into several pastes.",
                    format_size(size), format_limit(limits.max_paste_bytes),
                    limits.max_paste_bytes),
        form, expires);
  if (form.language) {
    auto known = find_language(*form.language);
    if (!known)
      return refused_form(state, auth, 400, "Please pick a language from the list.", form, expires);
    // Stores the list's own label in place of the text the browser sent.
    form.language = std::string(known->label);
  }
  auto lifetime = chosen_lifetime(expires, lifetime_ceiling(state, user));
  // The refused choice is not sent back: the form returns with an empty expiry, unlike the other
  // refusals here.
  if (!lifetime) return refused_form(state, auth, 400, lifetime.error(), form, "");

  // The values follow the order of NewPaste's fields. The form's texts are copied, not moved,
  // because the refusal below still shows them. `*lifetime` is itself optional, and empty means
  // the paste never expires.
  NewPaste paste{new_paste_id(), user.sub, form.title, form.content, form.language, *lifetime};
  auto stored = insert_paste_within_limit(*state.db, paste, limits.max_pastes);
  if (!stored) return database_failure(state, "paste_insert_failed", stored.error(), frame);
  // The outer result tells whether the database answered, the inner one whether there was room.
  if (!*stored)
    return refused_form(
        state, auth, 403,
        fmt::format("Your plan keeps up to {} pastes, and you have reached that. Delete some "
                    "in My pastes to make room; your text is kept below.",
                    limits.max_pastes),
        form, expires);
  log::info("paste_created", {{"id", paste.id}, {"user", user.sub}});
  return Response::redirect("/p/" + paste.id);
}

// `auth` and `id` are taken by value so that they survive the suspension at the query. `state` is
// a reference and must outlive the coroutine; the route's lambda holds a shared pointer to it.
boost::asio::awaitable<Response> view(const AppState& state, OptionalAuth auth, std::string id) {
  // Built before `id` is moved into the query. A malformed id is kept out of the page's address,
  // with "/" standing in.
  PageFrame frame =
      frame_for(state, auth.user, auth.csrf_token, is_paste_id(id) ? "/p/" + id : "/");
  if (!is_paste_id(id)) co_return not_found(state, frame);
  auto found = co_await find_paste(*state.reads, std::move(id));
  if (!found) co_return database_failure(state, "paste_read_failed", found.error(), frame);
  if (!*found) co_return not_found(state, frame);
  const Paste& paste = **found;
  // Without a signed-in user this is false, so an anonymous visitor is never treated as the owner.
  bool is_owner = auth.user && auth.user->sub == paste.user_id;
  co_return page(200, render_page(*state.templates, make_view_template(paste, is_owner), frame));
}

// Looks at no session: whoever has the id can read the text, as on the paste page. Errors are
// plain text too, since the answer is not a page.
boost::asio::awaitable<Response> raw(const AppState& state, std::string id) {
  if (!is_paste_id(id)) co_return Response::text(404, "Paste not found.\n");
  auto found = co_await find_paste(*state.reads, std::move(id));
  if (!found) {
    log::repeated_error("paste_read_failed", {{"error", found.error().message}});
    co_return Response::text(500, "The paste store could not be reached.\n");
  }
  if (!*found) co_return Response::text(404, "Paste not found.\n");
  // Plain text under a policy that allows nothing, should a browser ever render it.
  co_return Response::text(200, std::move((*found)->content))
      .with_header("content-security-policy", "default-src 'none'; sandbox");
}

boost::asio::awaitable<Response> confirm_delete(const AppState& state, AuthUser auth,
                                                std::string id) {
  PageFrame frame = frame_for(state, auth.user, auth.csrf_token,
                              is_paste_id(id) ? "/p/" + id + "/delete" : "/my");
  if (!is_paste_id(id)) co_return not_found(state, frame);
  // Passes a copy, as `id` is needed again for the form below.
  auto found = co_await find_paste(*state.reads, id);
  if (!found) co_return database_failure(state, "paste_read_failed", found.error(), frame);
  // Ownership is checked here for the page alone; the delete statement tests it again when the
  // form is posted.
  if (!*found || (*found)->user_id != auth.user.sub) co_return not_found(state, frame);
  // Takes the title from the view model, so the question names the paste as its own page does.
  DeleteTemplate model{id, make_view_template(**found, true).title};
  co_return page(200, render_page(*state.templates, model, frame));
}

Response my_pastes(const AppState& state, const AuthUser& auth) {
  PageFrame frame = frame_for(state, auth.user, auth.csrf_token, "/my");
  // Blocks on the pool, which is why the route runs on a worker thread.
  auto rows = list_pastes(*state.db, auth.user.sub);
  if (!rows) return database_failure(state, "paste_list_failed", rows.error(), frame);
  MyTemplate model;
  model.pastes.reserve(rows->size());
  for (const auto& row : *rows) model.pastes.push_back(make_paste_entry(row));
  return page(200, render_page(*state.templates, model, frame));
}

Response delete_paste(const AppState& state, const AuthUser& auth, std::string_view id) {
  PageFrame frame = frame_for(state, auth.user, auth.csrf_token, "/my");
  if (!is_paste_id(id)) return not_found(state, frame);
  // The pool as first argument selects the store's function of the same name. The owner's id goes
  // into the statement itself, so no separate read is needed beforehand.
  auto deleted = delete_paste(*state.db, id, auth.user.sub);
  if (!deleted) return database_failure(state, "paste_delete_failed", deleted.error(), frame);
  if (!*deleted) return not_found(state, frame);
  log::info("paste_deleted", {{"id", id}, {"user", auth.user.sub}});
  return Response::redirect("/my");
}

// A missing, unreadable or non-local `to` falls back to "/". With a session the browser goes there
// directly; otherwise the path waits in the cookie until `index` picks it up after the sign-in.
Response sign_in_from(const AppState& state, const Request& request) {
  std::string to = "/";
  if (auto query = parse_form(request.query); query)
    if (auto value = form_value(*query, "to"); value && web::is_local_return_path(*value))
      to = std::string(*value);
  if (optional_auth(request, *state.sessions, Clock::now()).user) return Response::redirect(to);
  Response start = Response::redirect("/login");
  return remember_return(start, state, to);
}

namespace {

// An entry with an empty body still gets a route, which answers 404.
struct Asset {
  std::string type;
  std::string body;  // empty: the file could not be read at start-up
  std::string etag;
};

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// optional, an empty file an empty string.
std::optional<std::string> read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return std::nullopt;
  return text.str();
}

Asset make_asset(std::string type, std::string body) {
  // Computed before `body` is moved away on the next line. The quotes belong to the tag: a body of
  // 10 bytes gives 16 hex digits, "-10", all within quotes.
  std::string etag = fmt::format("\"{:016x}-{}\"", std::hash<std::string>{}(body), body.size());
  return Asset{std::move(type), std::move(body), std::move(etag)};
}

// The files pages load, read once: the platform's style sheet, pastebox's own script and
// style from the template folder, and the highlighting library from its folder. A file that
// cannot be read is logged and answered 404; pages work without it, unhighlighted.
std::map<std::string, Asset, std::less<>> load_assets(const ServiceSettings& settings) {
  std::map<std::string, Asset, std::less<>> assets;
  // The platform's style and icon are constants in the program, so unlike the files below they
  // cannot be missing.
  assets.emplace(std::string(web::kPlatformCssPath),
                 make_asset("text/css; charset=utf-8", std::string(web::kPlatformCss)));
  assets.emplace(std::string(web::kPlatformIconPath),
                 make_asset("image/svg+xml", std::string(web::kPlatformIcon)));
  const std::filesystem::path templates = settings.template_dir;
  const std::filesystem::path highlight = settings.highlight_dir;
  const std::tuple<std::string_view, std::filesystem::path, std::string_view> files[] = {
      {"/static/pastebox.css", templates / "pastebox.css", "text/css; charset=utf-8"},
      {"/static/pastebox.js", templates / "pastebox.js", "text/javascript; charset=utf-8"},
      {"/static/highlight.min.js", highlight / "highlight.min.js",
       "text/javascript; charset=utf-8"},
      {"/static/highlight-light.css", highlight / "styles" / "a11y-light.css",
       "text/css; charset=utf-8"},
      {"/static/highlight-dark.css", highlight / "styles" / "a11y-dark.css",
       "text/css; charset=utf-8"},
  };
  for (const auto& [path, file, type] : files) {
    auto body = read_whole(file);
    if (!body) log::error("asset_missing", {{"path", std::string(path)}, {"file", file.string()}});
    // Added even when the read failed, with an empty body as the mark the route looks for.
    assets.emplace(std::string(path), make_asset(std::string(type), body.value_or("")));
  }
  return assets;
}

}  // namespace

// Chooses a thread for each handler: those that use the blocking pool run on workers, paste reads
// are coroutines on the asynchronous pool, and handlers that make no paste query stay on the I/O
// thread. The lambdas share ownership of `state` and the assets, so both live as long as the
// routes.
void add_paste_routes(Router& router, std::shared_ptr<const AppState> state) {
  auto assets = std::make_shared<const std::map<std::string, Asset, std::less<>>>(
      load_assets(state->settings));
  for (const auto& [path, asset] : *assets) {
    // The lambda copies `path` and the shared pointer, so it does not depend on this loop or
    // function. `at` finds its entry because the path came from the same map, which is const.
    router.add(Method::get, path, Execution::io_thread,
               [assets, path](const Request& req, const PathParams&) {
                 const Asset& a = assets->at(path);
                 if (a.body.empty()) return Response::text(404, "Not found.\n");
                 Response r{200, {}, {}};
                 // Set before the comparison below, so that a 304 carries the caching headers and
                 // the tag as well.
                 r.with_header("cache-control", "public, max-age=300")
                     .with_header("etag", a.etag)
                     .with_header("x-content-type-options", "nosniff");
                 // Matches only when the header is exactly this one tag; a list of tags or a weak
                 // form simply gets the whole body again.
                 if (req.header("if-none-match") == std::optional<std::string_view>(a.etag)) {
                   r.status = 304;
                   return r;
                 }
                 r.body = a.body;
                 return r.with_header("content-type", a.type);
               });
  }
  router.add(Method::get, "/sign-in", Execution::io_thread,
             [state](const Request& req, const PathParams&) { return sign_in_from(*state, req); });
  router.add(Method::get, "/", Execution::io_thread,
             [state](const Request& req, const PathParams&) {
               return index(*state, optional_auth(req, *state->sessions, Clock::now()),
                            remembered_return(req, *state));
             });
  router.add(Method::post, "/paste", Execution::worker,
             [state](const Request& req, const PathParams&) {
               // Uses `auth_user` rather than `page_user`: no return path is remembered, because
               // "/paste" has a route for POST only and the browser could not come back to it.
               auto auth = auth_user(req, *state->sessions, Clock::now());
               if (!auth) return auth.error();
               // The token check comes before any field is used, so a request that fails it
               // changes nothing.
               auto fields = checked_form(req, auth->csrf_token);
               if (!fields) return fields.error();
               // Read apart from the form, because `read_create_form` ignores this field. It is
               // needed both for creating the paste and for showing a refused form.
               std::string expires(form_value(*fields, "expires").value_or(""));
               auto form = read_create_form(*fields);
               if (!form) {
                 // Send back what can be shown: text fields that are valid UTF-8.
                 CreateForm sent;
                 // `read_create_form` returns no partial form, so the fields are taken again from
                 // the request. One that is not valid UTF-8 comes back empty, since it cannot be
                 // put on a page.
                 auto field = [&](std::string_view name) {
                   auto v = form_value(*fields, name);
                   return v && is_valid_utf8(*v) ? std::string(*v) : std::string();
                 };
                 sent.title = field("title");
                 sent.content = field("content");
                 sent.language = field("language");
                 if (!is_valid_utf8(expires)) expires.clear();
                 return refused_form(*state, *auth, 400, form.error(), sent, expires);
               }
               return create(*state, *auth, std::move(*form), expires);
             });
  router.add_async(Method::get, "/p/{id}", [state](const Request& req, const PathParams& params) {
    // The session is looked up before the coroutine is made, and the result and the id are handed
    // over by value.
    return view(*state, optional_auth(req, *state->sessions, Clock::now()), params.get("id"));
  });
  router.add_async(Method::get, "/p/{id}/raw", [state](const Request&, const PathParams& params) {
    return raw(*state, params.get("id"));
  });
  router.add(Method::get, "/my", Execution::worker, [state](const Request& req, const PathParams&) {
    auto auth = page_user(*state, req, "/my");
    if (!auth) return auth.error();
    return my_pastes(*state, *auth);
  });
  router.add_async(
      Method::get, "/p/{id}/delete",
      [state](const Request& req, const PathParams& params) -> boost::asio::awaitable<Response> {
        const std::string& id = params.get("id");
        // After signing in, the browser returns to this question and not to the deletion itself,
        // which takes a POST. A malformed id leads back to the front page.
        auto auth = page_user(*state, req, is_paste_id(id) ? "/p/" + id + "/delete" : "/");
        if (!auth) co_return auth.error();
        co_return co_await confirm_delete(*state, std::move(*auth), id);
      });
  router.add(Method::post, "/p/{id}/delete", Execution::worker,
             [state](const Request& req, const PathParams& params) {
               auto auth = auth_user(req, *state->sessions, Clock::now());
               if (!auth) return auth.error();
               // Here the form serves only for its token; the paste's id comes from the path.
               if (auto fields = checked_form(req, auth->csrf_token); !fields)
                 return fields.error();
               return delete_paste(*state, *auth, params.get("id"));
             });
}

}  // namespace pastebox
