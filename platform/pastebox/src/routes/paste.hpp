// The paste pages: front page, create, view, raw, the user's list, delete, and health.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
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

// The front page with the creation form for signed-in users.
Response index(const AppState& state, const OptionalAuth& auth);

// Stores a new paste of the user and sends the browser to it. Refuses content over the
// user's plan's size (413) and a user at their plan's number of pastes (403). Pastes of users
// whose content expires get the configured lifetime.
Response create(const AppState& state, const AuthUser& auth, const CreateForm& form);

// The paste page; expired pastes not yet swept are answered as not found (404). Read on the
// event loop (no worker thread), as is the raw text.
boost::asio::awaitable<Response> view(const AppState& state, OptionalAuth auth, std::string id);

// The paste's content unchanged, as plain text that browsers must not sniff.
boost::asio::awaitable<Response> raw(const AppState& state, std::string id);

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
