// The paste pages: front page, create, view, raw, the user's list, delete, and health.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "records.hpp"
#include "web/guards.hpp"
#include "web/http_router.hpp"

namespace pastebox {

using web::AuthUser;
using web::OptionalAuth;
using web::Request;
using web::Response;
using web::Router;

// The front page with the creation form for signed-in users: the plan's size limit, the
// languages and the expiry choices within the plan's ceiling. A signed-in user who comes back
// from sign-in with a remembered path (`return_to`, already checked as local) is sent there
// once, and the cookie that held it is cleared.
Response index(const AppState& state, const OptionalAuth& auth,
               std::optional<std::string> return_to = std::nullopt);

// Stores a new paste of the user and sends the browser to it. `expires` is the form's expiry
// choice (empty: the longest the plan allows; pastes of users whose content expires never
// outlive the configured lifetime). Refusals answer the form again with the reason and the
// text kept: content over the plan's size (413), an unknown language or expiry choice (400),
// a user at their plan's number of pastes (403).
Response create(const AppState& state, const AuthUser& auth, CreateForm form,
                std::string_view expires);

// The paste page; expired pastes not yet swept are answered as not found (404). Read on the
// event loop (no worker thread), as is the raw text.
boost::asio::awaitable<Response> view(const AppState& state, OptionalAuth auth, std::string id);

// The paste's content unchanged, as plain text that browsers must not sniff.
boost::asio::awaitable<Response> raw(const AppState& state, std::string id);

// The page that asks the owner before deleting; another user's or a missing paste is not
// found (404).
boost::asio::awaitable<Response> confirm_delete(const AppState& state, AuthUser auth,
                                                std::string id);

// GET /sign-in?to=PATH: remembers PATH (when it is a local path; "/" otherwise) in a cookie for
// ten minutes and starts sign-in; the front page sends the browser there afterwards. A user
// already signed in goes straight to PATH.
Response sign_in_from(const AppState& state, const Request& request);

// The user's unexpired pastes, newest first.
Response my_pastes(const AppState& state, const AuthUser& auth);

// Deletes the paste when the user owns it and sends the browser to their list; a paste of
// another user stays and is answered as not found.
Response delete_paste(const AppState& state, const AuthUser& auth, std::string_view id);

// Always "ok".
// GET /, POST /paste, GET /p/{id}, GET /p/{id}/raw, GET /my, POST /p/{id}/delete (the shell
// adds /healthz and the sign-in routes). Guards run before any database work.
void add_paste_routes(Router& router, std::shared_ptr<const AppState> state);

}  // namespace pastebox
