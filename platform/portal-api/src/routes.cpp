// Handlers of the page and the JSON API.
#include "routes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "web/guards.hpp"
#include "web/json_api.hpp"
#include "web/log.hpp"
#include "web/page_chrome.hpp"
#include "web/tokens.hpp"

namespace portal {

namespace {

using Json = nlohmann::ordered_json;
using web::Execution;
using web::json_error;
using web::json_response;
using web::Method;
using web::PathParams;
using web::Request;
using web::Response;
using Clock = web::SessionStore::Clock;

// Answers requests for the page, its assets and the JSON API out of one shared AppState. The page,
// the assets and "me" need only memory and sessions, so they run on I/O threads, while the bouncer
// handlers block in kube->run and therefore run on workers. A bouncer handler checks the session
// first, then the CSRF header if it changes something, then the input, and only then calls the
// store. Store failures come back through store_error, which logs the cluster's own message where
// there is one to keep and gives the client a fixed sentence.
Response store_error(const StoreError& e, std::string_view operation) {
  switch (e.kind) {
    case StoreError::Kind::not_found:
      return json_error(404, "no such bouncer");
    case StoreError::Kind::name_taken:
      return json_error(409, "that name is taken");
    case StoreError::Kind::unavailable:
      web::log::error("cluster_unavailable", {{"operation", operation}, {"error", e.message}});
      return json_error(503, "the cluster cannot be reached; please try again shortly");
    case StoreError::Kind::refused:
      web::log::error("bouncer_refused", {{"operation", operation}, {"error", e.message}});
      return json_error(400, "the cluster refused this bouncer");
    // This leaves the switch for the 502 below it. With no default label, a compiler can warn here
    // when a new kind is added to the enum.
    case StoreError::Kind::failed:
      break;
  }
  web::log::error("cluster_failed", {{"operation", operation}, {"error", e.message}});
  return json_error(502, "the cluster answered unexpectedly; please try again later");
}

// Bouncers on their way out do not use up the plan, so a user can create a replacement while the
// old one is still being removed. Three listed with one being deleted count as 2.
std::size_t active_count(const std::vector<SojuBouncer>& bouncers) {
  return static_cast<std::size_t>(std::count_if(
      bouncers.begin(), bouncers.end(), [](const auto& b) { return !is_being_deleted(b); }));
}

// Works for visitors without a session too: optional_auth leaves the user empty and the page is
// rendered signed out.
Response page(const AppState& state, const Request& request) {
  auto auth = web::optional_auth(request, *state.sessions, Clock::now());
  const web::PlatformLinks& links = state.links;
  kainjow::mustache::data data;
  // An unset link is left out of the data instead of being set to an empty string, so a template
  // section on that key is skipped.
  if (!links.pastebox.empty()) data.set("pastebox_url", links.pastebox);
  if (!links.pics.empty()) data.set("pics_url", links.pics);
  // Only exactly 1 is singular: 0 gives "0 bouncers", 1 gives "1 bouncer", 5 gives "5 bouncers".
  auto bouncers = [](std::int64_t n) { return fmt::format("{} bouncer{}", n, n == 1 ? "" : "s"); };
  data.set("bouncer_domain", state.new_bouncers.bouncer_domain);
  data.set("basic_bouncers", bouncers(state.plans.max_bouncers));
  data.set("pro_bouncers", bouncers(state.plans.max_bouncers_pro));
  data.set("signed_in", auth.user.has_value());
  // The name shown falls back from display name to email to sub. The CSRF token is put in the page
  // only for a signed-in user, whose script must send it back in X-CSRF-Token.
  if (auth.user) {
    data.set("user_name",
             auth.user->display_name.value_or(auth.user->email.value_or(auth.user->sub)));
    data.set("csrf_token", auth.csrf_token);
  }
  auto html = state.page->render(data);
  if (!html) {
    web::log::error("page_failed", {{"error", html.error().message}});
    return Response::text(500, "Internal error.\n");
  }
  Response r = Response::html(200, std::move(*html));
  // The page holds the user's name and CSRF token, so no cache may keep it. The policy lets
  // scripts, styles and API calls come from this origin only and blocks inline ones, so anything
  // new the page loads needs a route here or a change to the policy.
  r.with_header("cache-control", "no-store")
      .with_header("x-content-type-options", "nosniff")
      .with_header("x-frame-options", "DENY")
      .with_header("content-security-policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                   "img-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
  return r;
}

// The "no-cache" value lets a browser keep the file but makes it ask again before reuse, so a
// newly deployed script is picked up. With "nosniff" the browser relies on the given type, so a
// wrong one would stop the script or style from loading.
Response asset(std::string_view type, const std::string& body) {
  Response r{200,
             {{"content-type", std::string(type)},
              {"cache-control", "no-cache"},
              {"x-content-type-options", "nosniff"}},
             body};
  return r;
}

Response me(const AppState& state, const Request& request) {
  auto user = web::api_user(request, *state.sessions);
  // The error of api_user is already a finished Response, so it is moved out unchanged.
  if (!user) return std::move(user.error());
  Json body = web::me_json(*user);
  // The page can learn the limit from here; create_bouncer works it out again for itself and does
  // not rely on what the client was told.
  body["max_bouncers"] = bouncer_limit(user->user, state.plans);
  return json_response(200, body);
}

Response list_bouncers(const AppState& state, const Request& request) {
  auto user = web::api_user(request, *state.sessions);
  if (!user) return std::move(user.error());
  auto bouncers = state.kube->run(state.store->list_owned(user->user.sub));
  if (!bouncers) return store_error(bouncers.error(), "list");
  // Starting from an array makes a user without bouncers get {"items":[]} instead of null.
  // Bouncers being deleted are not filtered out here, so the list can be longer than the number
  // counted against the plan.
  Json items = Json::array();
  for (const auto& b : *bouncers) items.push_back(to_api_json(b));
  return json_response(200, Json{{"items", std::move(items)}});
}

Response get_bouncer(const AppState& state, const Request& request, const PathParams& params) {
  auto user = web::api_user(request, *state.sessions);
  if (!user) return std::move(user.error());
  const std::string& name = params.get("name");
  // Checked before the store is asked, so a name such as ".." or "a_b" causes no cluster request.
  // It gets the same answer as a bouncer that does not exist.
  if (!is_object_name(name)) return json_error(404, "no such bouncer");
  auto bouncer = state.kube->run(state.store->get_owned(user->user.sub, name));
  if (!bouncer) return store_error(bouncer.error(), "get");
  return json_response(200, to_api_json(*bouncer));
}

Response delete_bouncer(const AppState& state, const Request& request, const PathParams& params) {
  auto user = web::api_user(request, *state.sessions);
  if (!user) return std::move(user.error());
  // This comes after the session check because the expected token belongs to the session.
  if (!web::csrf_header_ok(request, *user)) return json_error(403, "missing or wrong X-CSRF-Token");
  const std::string& name = params.get("name");
  if (!is_object_name(name)) return json_error(404, "no such bouncer");
  auto removed = state.kube->run(state.store->remove_owned(user->user.sub, name));
  if (!removed) return store_error(removed.error(), "delete");
  web::log::info("bouncer_deleted", {{"name", name}});
  return Response{204, {{"cache-control", "no-store"}}, {}};
}

// The plan limit holds against concurrent creates in two ways. In this process, a user's
// creates run one at a time under the user's lock, so the count taken first is still true
// when the object is made. Across several replicas of the portal that lock is not shared:
// after creating, the user's bouncers are counted again, and a create that finds the user
// over the limit deletes its own object and answers 403. Lists are consistent reads, so of
// two racing creates at least the later count sees both; at worst both back off, never both
// stay.
Response create_bouncer(const AppState& state, const Request& request) {
  auto user = web::api_user(request, *state.sessions);
  if (!user) return std::move(user.error());
  if (!web::csrf_header_ok(request, *user)) return json_error(403, "missing or wrong X-CSRF-Token");
  auto wanted = parse_create_request(request.body);
  if (!wanted) return json_error(400, fmt::format("malformed request: {}", wanted.error()));
  const std::string& sub = user->user.sub;
  // The object is built and checked before the lock is taken, so bad input neither waits for
  // another create nor reaches the cluster.
  auto bouncer = new_bouncer(*wanted, sub, state.new_bouncers);
  if (!bouncer) return json_error(400, bouncer.error());
  // A copy, because the bouncer is moved into the store's create below while the name is still
  // needed for logs, the undo and the location header.
  const std::string name = *bouncer->metadata.name;
  // A negative limit must become 0 before the cast: -1 as a std::size_t would be a huge number and
  // lift the limit altogether.
  const auto limit =
      static_cast<std::size_t>(std::max<std::int64_t>(0, bouncer_limit(user->user, state.plans)));
  auto refusal = [&] {
    return json_error(403,
                      fmt::format("your plan allows {} bouncer{}", limit, limit == 1 ? "" : "s"));
  };

  // The lock is held until the function returns, so it covers the count, the create, the recount
  // and the undo. Releasing it earlier would let the same user's next create count in the middle
  // of this one.
  auto held = state.create_locks->acquire(sub, state.create_patience);
  if (!held) return json_error(503, "another create of yours is still running; try again");
  auto before = state.kube->run(state.store->list_owned(sub));
  if (!before) return store_error(before.error(), "count");
  // The new bouncer is not in this count yet, so reaching the limit is enough to refuse. With a
  // limit of 1, one active bouncer refuses; a limit of 0 refuses every create.
  if (active_count(*before) >= limit) return refusal();

  auto created = state.kube->run(state.store->create(std::move(*bouncer)));
  if (!created) return store_error(created.error(), "create");

  // This count includes the new object, so the test below is "more than" where the first was "at
  // least". With a limit of 1, finding 1 is fine and finding 2 means another one appeared in
  // between.
  auto after = state.kube->run(state.store->list_owned(sub));
  if (!after) {
    // The object exists and this process counted under the lock; only a racing replica
    // could have gone past the limit, which its own count after creating catches.
    web::log::error("recount_failed", {{"name", name}, {"error", after.error().message}});
  } else if (active_count(*after) > limit) {
    web::log::info("plan_race_backed_off", {{"name", name}});
    auto undone = state.kube->run(state.store->remove_owned(sub, name));
    // An object that is already gone counts as undone, so it is not logged as an error.
    if (!undone && undone.error().kind != StoreError::Kind::not_found)
      web::log::error("undo_failed", {{"name", name}, {"error", undone.error().message}});
    return refusal();
  }
  web::log::info("bouncer_created", {{"name", name}});
  // The body is built from what the store returned, not from the request. The location is the path
  // that get_bouncer serves.
  Response r = json_response(201, to_api_json(*created));
  r.with_header("location", "/api/v1/bouncers/" + name);
  return r;
}

}  // namespace

bool is_object_name(std::string_view name) {
  // The empty check must come first, since front() and back() are undefined on an empty view.
  if (name.empty() || name.size() > 253) return false;
  // Plain ASCII ranges do not depend on the locale, and they turn down the bytes of UTF-8 letters
  // such as "é".
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(name.front()) || !alnum(name.back())) return false;
  return std::all_of(name.begin(), name.end(),
                     [&](char c) { return alnum(c) || c == '-' || c == '.'; });
}

// Handlers that need the state copy the shared pointer, so it lives as long as the router keeps
// them. A new route that calls kube->run belongs on Execution::worker, because on an I/O thread it
// would hold up other connections.
void add_portal_routes(web::Router& router, std::shared_ptr<const AppState> state) {
  auto s = std::move(state);
  router.add(Method::get, "/", Execution::io_thread,
             [s](const Request& r, const PathParams&) { return page(*s, r); });
  router.add(Method::get, "/static/portal.js", Execution::io_thread,
             [s](const Request&, const PathParams&) {
               return asset("text/javascript; charset=utf-8", s->page->script());
             });
  router.add(Method::get, "/static/portal.css", Execution::io_thread,
             [s](const Request&, const PathParams&) {
               return asset("text/css; charset=utf-8", s->page->style());
             });
  router.add(Method::get, std::string(web::kPlatformCssPath), Execution::io_thread,
             [](const Request&, const PathParams&) {
               // Built on the first request and kept, since asset takes a std::string. C++ makes
               // this initialisation thread-safe, which matters as several I/O threads can get
               // here at once.
               static const std::string css(web::kPlatformCss);
               return asset("text/css; charset=utf-8", css);
             });
  router.add(Method::get, std::string(web::kPlatformIconPath), Execution::io_thread,
             [](const Request&, const PathParams&) {
               static const std::string icon(web::kPlatformIcon);
               return asset("image/svg+xml", icon);
             });
  router.add(Method::get, "/api/v1/me", Execution::io_thread,
             [s](const Request& r, const PathParams&) { return me(*s, r); });
  router.add(Method::get, "/api/v1/bouncers", Execution::worker,
             [s](const Request& r, const PathParams&) { return list_bouncers(*s, r); });
  router.add(Method::post, "/api/v1/bouncers", Execution::worker,
             [s](const Request& r, const PathParams&) { return create_bouncer(*s, r); });
  router.add(Method::get, "/api/v1/bouncers/{name}", Execution::worker,
             [s](const Request& r, const PathParams& p) { return get_bouncer(*s, r, p); });
  router.add(Method::delete_, "/api/v1/bouncers/{name}", Execution::worker,
             [s](const Request& r, const PathParams& p) { return delete_bouncer(*s, r, p); });
}

}  // namespace portal
