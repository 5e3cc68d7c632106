// How clients reach a bouncer: the endpoint each listener address names, and the rule for the
// OAuth 2.0 issuer URL its users log in through. The operator tells soju these; the portal
// shows them to users.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "bouncer_spec_parts.hpp"

namespace k8s {

// The soju user the operator makes for the owner of a bouncer without "auth"; its password is
// in the bouncer's Secret "<name>-login" (keys "username", "password").
inline constexpr std::string_view kInitialSojuUser = "admin";

struct ListenerEndpoint {
  std::string scheme;      // soju's: "ircs", "irc+insecure", "wss", "ws+insecure"
  std::string short_name;  // "ircs", "irc", "wss", "ws"
  std::string host_port;   // the address after any scheme, as written: "0.0.0.0:6697", ":8443"
  std::uint16_t port = 0;  // the port named, else the scheme's usual one
  bool tls = false;
  bool websocket = false;
};

// The endpoint of `listener`. An address "IP:PORT", ":PORT" or "[V6]:PORT" gets the scheme of
// the listener's flags (TLS and WebSocket: wss; TLS: ircs; WebSocket: ws+insecure; neither:
// irc+insecure). An address with "://" names its own scheme; without a port it takes the
// scheme's usual one (6697, 6667, 443, 80). The host, when given, must be an IP address: soju
// binds what it names, and in a pod a host name is no address of its own. The error says what
// is wrong with the address (a control character, an unknown scheme, a path, a host name, a
// port out of range).
std::expected<ListenerEndpoint, std::string> listener_endpoint(const Listener& listener);

// What is wrong with `url` as a bouncer's OAuth 2.0 URL, as a phrase to follow the setting's
// name ("must be ..."); nullopt when nothing is. The URL is the authorization server's issuer:
// soju reads the server's endpoints from <issuer>/.well-known/oauth-authorization-server
// (RFC 8414) once at start and stops when that fails. So it must be http:// or https://, hold
// no space or control character, no query or fragment, and its path must not end in an
// endpoint ("/introspect", "/token", ...) nor name the well-known document.
std::optional<std::string> oauth2_issuer_problem(std::string_view url);

}  // namespace k8s
