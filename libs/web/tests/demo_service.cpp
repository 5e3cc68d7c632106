// web_demo_service: the smallest service on the web layer's shell, for the shell's own tests:
// sign-in, sessions, the guards of pages, forms and the JSON API, and the graceful stop. Its
// settings are the shell's, with the prefix DEMO_.
//   GET  /              who is signed in, and a form carrying the CSRF token
//   GET  /private       a signed-in user's page (visitors are sent to sign in)
//   POST /private       a form with the CSRF token
//   GET  /api/v1/me     the signed-in user as JSON, with the CSRF token
//   POST /api/v1/echo   the body back, for a request with the X-CSRF-Token header
#include <string>

#include "web/guards.hpp"
#include "web/json_api.hpp"
#include "web/service.hpp"

using web::Execution;
using web::Method;
using web::PathParams;
using web::Request;
using web::Response;

int main() {
  web::log::init("web-demo");
  const auto env = web::process_environment();
  auto settings = web::web_settings_from(env, "DEMO");
  if (!settings) return web::exit_status_for("bad_settings", settings.error().message);
  auto oidc = web::oidc_config_from(env, "DEMO");
  if (!oidc) return web::exit_status_for("bad_settings", oidc.error().message);

  auto service = web::Service::start({"demo", *settings, *oidc});
  if (!service) return web::exit_status_for(service.error());
  web::Service& shell = **service;
  auto sessions = shell.sessions();
  web::Router& router = shell.router();

  router.add(Method::get, "/", Execution::io_thread,
             [sessions](const Request& request, const PathParams&) {
               auto auth = web::optional_auth(request, *sessions, web::SessionStore::Clock::now());
               std::string who = auth.user ? "signed in as " + auth.user->sub : "visitor";
               return Response::html(
                   200, "<!doctype html><title>demo</title><p id=\"who\">" + who +
                            "</p><form method=\"post\" action=\"/logout\">"
                            "<input type=\"hidden\" name=\"csrf_token\" value=\"" +
                            auth.csrf_token + "\"></form>\n");
             });
  router.add(Method::get, "/private", Execution::io_thread,
             [sessions](const Request& request, const PathParams&) {
               auto auth = web::auth_user(request, *sessions, web::SessionStore::Clock::now());
               if (!auth) return std::move(auth.error());
               return Response::text(200, "private page of " + auth->user.sub + "\n");
             });
  router.add(Method::post, "/private", Execution::worker,
             [sessions](const Request& request, const PathParams&) {
               auto auth = web::auth_user(request, *sessions, web::SessionStore::Clock::now());
               if (!auth) return std::move(auth.error());
               auto fields = web::checked_form(request, auth->csrf_token);
               if (!fields) return std::move(fields.error());
               auto note = web::form_value(*fields, "note");
               return Response::text(200, "noted: " + std::string(note.value_or("")) + "\n");
             });
  router.add(Method::get, "/api/v1/me", Execution::io_thread,
             [sessions](const Request& request, const PathParams&) {
               auto user = web::api_user(request, *sessions);
               if (!user) return std::move(user.error());
               return web::json_response(200, {{"sub", user->user.sub},
                                               {"email", web::json_or_null(user->user.email)},
                                               {"csrf_token", user->csrf_token}});
             });
  router.add(Method::post, "/api/v1/echo", Execution::io_thread,
             [sessions](const Request& request, const PathParams&) {
               auto user = web::api_user(request, *sessions);
               if (!user) return std::move(user.error());
               if (!web::csrf_header_ok(request, *user))
                 return web::json_error(403, "missing or wrong X-CSRF-Token");
               return web::json_response(200, {{"echo", request.body}});
             });

  web::ServerLimits limits;
  limits.max_anonymous_body_bytes = 1024;
  auto served = shell.serve(limits, [](const Request&) { return web::BodyVerdict(false); });
  if (!served) return web::exit_status_for(served.error());
  return 0;
}
