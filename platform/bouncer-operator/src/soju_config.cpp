// soju's configuration for a bouncer: its listeners, its database login, the OAuth 2.0 URL and
// the configuration file itself.
#include "soju_config.hpp"

#include <algorithm>
#include <cctype>
#include <k8s/bouncer_endpoints.hpp>
#include <set>

#include "encoding/percent.hpp"

namespace bouncer {
namespace {

// The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
// negative there and count as below 0x20.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A scfg word in double quotes.
std::string scfg_word(std::string_view text) {
  // Escapes the quote and the backslash, so a"b becomes "a\"b". Control characters pass through
  // unchanged, so text from outside has to go through has_control_character first.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// A soju `http-origin` pattern is a shell glob: a name may hold '*' itself (a wildcard
// certificate name), but never the other glob characters.
bool is_origin_name(std::string_view name) {
  return !name.empty() && name.find_first_of("?[]\\ ") == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<ListenerPlan>, SpecError> plan_listeners(
    const std::vector<Listener>& listeners) {
  // A copy, so that the default listener can be added without touching the caller's list.
  std::vector<Listener> effective = listeners;
  // Without listeners soju is reachable inside the cluster by plain IRC.
  if (effective.empty()) effective.push_back(Listener{":6667", false, false});
  std::vector<ListenerPlan> plans;
  std::set<std::uint16_t> ports;
  for (std::size_t i = 0; i < effective.size(); ++i) {
    const Listener& l = effective[i];
    // The index counts from zero, as in the spec's list: a problem in the second entry is reported
    // as "listener 1", along with its address as written.
    auto fail = [&](const std::string& why) {
      return std::unexpected(
          SpecError{"listener " + std::to_string(i) + " (\"" + l.address + "\"): " + why});
    };
    auto endpoint = k8s::listener_endpoint(l);
    if (!endpoint) return fail(endpoint.error());
    ListenerPlan plan;
    plan.scheme = endpoint->scheme;
    plan.tls = endpoint->tls;
    plan.websocket = endpoint->websocket;
    plan.port = endpoint->port;
    plan.uri = endpoint->scheme + "://" + endpoint->host_port;
    plan.port_name = endpoint->short_name + "-" + std::to_string(plan.port);
    // Only the port number is compared, not the host or the scheme, so two listeners on different
    // addresses with the same port are refused too. insert reports false when the port was already
    // in the set.
    if (!ports.insert(plan.port).second)
      return fail("port " + std::to_string(plan.port) + " is used by an earlier listener");
    plans.push_back(std::move(plan));
  }
  return plans;
}

// Inside libpq's single quotes a backslash escapes a quote or another backslash: the password a'b
// is written 'a\'b'. render_soju_config then puts the whole string through scfg_word, which
// doubles that backslash to 'a\\'b'. Both layers are needed, as soju's file parser removes one and
// the database driver the other.
std::string connection_string(const DatabaseLogin& login) {
  auto value = [](std::string_view v) {
    std::string out = "'";
    for (char c : v) {
      if (c == '\'' || c == '\\') out += '\\';
      out += c;
    }
    return out + "'";
  };
  return "host=" + value(login.host) + " port=" + value(std::to_string(login.port)) +
         " dbname=" + value(login.database) + " user=" + value(login.role) +
         " password=" + value(login.password) + " sslmode=" + value(login.sslmode) +
         (login.sslrootcert.empty() ? "" : " sslrootcert=" + value(login.sslrootcert));
}

std::expected<std::string, SpecError> oauth2_url_with(
    std::string_view url, const std::optional<OauthCredentials>& creds) {
  // Has to come first: the code below takes for granted that "://" is found in the URL.
  if (auto problem = k8s::oauth2_issuer_problem(url))
    return std::unexpected(SpecError{"auth.oauth2_url " + *problem});
  // Without credentials the URL is passed on as it stands, including any user information it
  // holds.
  if (!creds) return std::string(url);
  const auto sep = url.find("://");
  std::string_view rest = url.substr(sep + 3);
  // The authority ends at the first slash, question mark or hash, so an @ further on is not taken
  // for the end of user information. For old:pw@host/x@y the authority is old:pw@host, and rest is
  // cut to host/x@y.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  using encoding::percent_encode, encoding::Unescaped;
  // Encoding everything but unreserved characters keeps a colon, slash or @ inside a credential
  // from being read as a separator: the client id a@b becomes a%40b.
  return std::string(url.substr(0, sep + 3)) +
         percent_encode(creds->client_id, Unescaped::unreserved) + ":" +
         percent_encode(creds->client_secret, Unescaped::unreserved) + "@" + std::string(rest);
}

std::vector<std::string> websocket_origins(const SojuBouncerSpec& spec) {
  std::vector<std::string> names{spec.hostname};
  if (spec.route) names.push_back(spec.route->host);
  if (spec.tls) names.insert(names.end(), spec.tls->dns_names.begin(), spec.tls->dns_names.end());
  std::vector<std::string> patterns;
  std::set<std::string> seen;
  // Names are lowercased in place before the lookup in seen, so two spellings of one name give one
  // pair of patterns. Empty names and names with other glob characters are skipped without an
  // error. The order follows first appearance, so the same spec gives the same text.
  for (auto& name : names) {
    std::ranges::transform(name, name.begin(), [](char c) {
      return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    if (!is_origin_name(name) || !seen.insert(name).second) continue;
    patterns.push_back(name);
    patterns.push_back(name + ":*");
  }
  return patterns;
}

std::expected<SojuConfig, SpecError> render_soju_config(const SojuBouncerSpec& spec,
                                                        const ConfigInput& input) {
  SojuConfig config;
  std::string& out = config.text;
  out = "# Written by bouncer-operator for soju " + std::string(kSojuVersion) +
        "; changes here are overwritten.\n";
  auto check = [](std::string_view key, std::string_view value) -> std::expected<void, SpecError> {
    if (has_control_character(value))
      return std::unexpected(SpecError{std::string(key) + " holds a control character"});
    return {};
  };
  // The check comes before the write, so a line break in a value cannot begin a directive of its
  // own. name is what soju reads; key is what the error message calls the value.
  auto directive = [&](std::string_view name, std::string_view key,
                       std::string_view value) -> std::expected<void, SpecError> {
    if (auto r = check(key, value); !r) return r;
    out += std::string(name) + " " + scfg_word(value) + "\n";
    return {};
  };
  for (const auto& l : input.listeners)
    if (auto r = directive("listen", "a listener", l.uri); !r) return std::unexpected(r.error());
  if (spec.hostname.empty()) return std::unexpected(SpecError{"hostname is empty"});
  if (auto r = directive("hostname", "hostname", spec.hostname); !r)
    return std::unexpected(r.error());
  if (spec.hostname_cloak) {
    // Never written, so whatever it holds cannot stop the bouncer or reach the configuration.
    config.notes.push_back("hostname_cloak is not supported by soju " + std::string(kSojuVersion) +
                           " and was left out");
  }
  if (spec.title)
    if (auto r = directive("title", "title", *spec.title); !r) return std::unexpected(r.error());
  // Both paths are built from constants, so they need quoting but no check for control characters.
  if (input.tls) {
    std::string dir(kTlsDir);
    out += "tls " + scfg_word(dir + "/tls.crt") + " " + scfg_word(dir + "/tls.key") + "\n";
  }
  if (std::ranges::any_of(input.listeners, [](const ListenerPlan& l) { return l.websocket; })) {
    // soju lets a WebSocket in from a page of the request's own host only; web clients served
    // under the bouncer's other names are let in too.
    std::string line = "http-origin";
    // Patterns do not pass through directive, because they share one line, so each is checked here
    // before it is added.
    for (const auto& pattern : websocket_origins(spec)) {
      if (auto r = check("a host name", pattern); !r) return std::unexpected(r.error());
      line += " " + scfg_word(pattern);
    }
    out += line + "\n";
  }
  if (has_control_character(input.login.host) || has_control_character(input.login.password))
    return std::unexpected(SpecError{"the database login holds a control character"});
  // Copied because input is const. With a database CA the login names the file by its path in the
  // pod, /etc/soju/db-ca.crt.
  DatabaseLogin login = input.login;
  if (input.database_ca)
    login.sslrootcert = std::string(kConfigDir) + "/" + std::string(kDatabaseCaFile);
  out += "db postgres " + scfg_word(connection_string(login)) + "\n";
  out += "message-store db\n";
  if (spec.auth) {
    // With input.oauth set this line carries the client secret, as the db line carries the
    // database password, so the rendered text as a whole has to be handled as a secret.
    auto url = oauth2_url_with(spec.auth->oauth2_url, input.oauth);
    if (!url) return std::unexpected(url.error());
    out += "auth oauth2 " + scfg_word(*url) + "\n";
    // soju makes a user who logged in through the authorization server only with this.
    out += "enable-user-on-auth true\n";
  }
  return config;
}

}  // namespace bouncer
