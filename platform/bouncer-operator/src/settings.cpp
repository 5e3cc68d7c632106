// Settings from the environment.
#include "settings.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>

namespace bouncer {
namespace {

// Parses into an unsigned, wider than a port, so that "70000" is read in full and then refused by
// the range check. from_chars skips no spaces and takes no sign, and the comparison of end with
// the end of the text refuses trailing characters: "5432x" stops at the x and fails.
std::expected<std::uint16_t, std::string> port_value(std::string_view name,
                                                     const std::string& text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
      value > 65535)
    return std::unexpected(std::string(name) + " must be a port from 1 to 65535, not \"" + text +
                           "\"");
  return static_cast<std::uint16_t>(value);
}

// A certificate file: a few kilobytes; anything past 1 MiB is not one.
std::expected<std::string, std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path);
  // The buffer is exactly the limit, and a read that fills it counts as too large: 1048575 bytes
  // pass, 1048576 are refused. Nothing beyond the buffer is read, whatever the size of the file.
  std::string content(1 << 20, '\0');
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  // Reaching the end before the buffer is full sets eofbit and failbit, which is the normal case
  // here. Only badbit means a real read error.
  if (in.bad()) return std::unexpected("cannot read " + path);
  if (in.gcount() == static_cast<std::streamsize>(content.size()))
    return std::unexpected(path + " is larger than 1 MiB");
  content.resize(static_cast<std::size_t>(in.gcount()));
  return content;
}

}  // namespace

Environment process_environment() {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy of the
  // name. An unset variable gives nullopt and an empty one gives "", but read_environment treats
  // both as not set.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

// Stops at the first error, and the fields read before it keep their new values, so the caller
// should not go on with settings after a failure.
std::expected<void, std::string> read_environment(const Environment& env, Settings& settings) {
  // Writes out only when the variable has a value, so a default already in the field survives.
  // With required false the result is true either way and callers ignore it. With required true it
  // tells whether a value was found, which the CA file and the issuer name further down use as a
  // plain "is it set", not as a demand.
  auto text = [&](std::string_view name, std::string& out, bool required) -> bool {
    auto value = env(name);
    if (value && !value->empty()) {
      out = *value;
      return true;
    }
    return !required;
  };
  DbSettings& db = settings.db;
  if (!text("BOUNCER_OPERATOR_DB_HOST", db.host, true))
    return std::unexpected("BOUNCER_OPERATOR_DB_HOST is required");
  if (!text("BOUNCER_OPERATOR_DB_USER", db.user, true))
    return std::unexpected("BOUNCER_OPERATOR_DB_USER is required");
  if (!text("BOUNCER_OPERATOR_DB_PASSWORD", db.password, true))
    return std::unexpected("BOUNCER_OPERATOR_DB_PASSWORD is required");
  text("BOUNCER_OPERATOR_DB_NAME", db.database, false);
  text("BOUNCER_OPERATOR_DB_SSLMODE", db.sslmode, false);
  static constexpr std::string_view kModes[] = {"disable", "allow",     "prefer",
                                                "require", "verify-ca", "verify-full"};
  // Runs on the field and not on the variable, so a default that was left in place goes through
  // the same check.
  if (std::ranges::find(kModes, db.sslmode) == std::end(kModes))
    return std::unexpected(
        "BOUNCER_OPERATOR_DB_SSLMODE must be one of disable, allow, prefer, "
        "require, verify-ca, verify-full, not \"" +
        db.sslmode + "\"");
  if (auto port = env("BOUNCER_OPERATOR_DB_PORT"); port && !port->empty()) {
    auto value = port_value("BOUNCER_OPERATOR_DB_PORT", *port);
    if (!value) return std::unexpected(value.error());
    db.port = *value;
  }
  if (auto size = env("BOUNCER_OPERATOR_DB_POOL_SIZE"); size && !size->empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), value);
    // Parsed as strictly as a port: "8 " and "+8" are refused, as are 0 and 65.
    if (ec != std::errc{} || end != size->data() + size->size() || value == 0 || value > 64)
      return std::unexpected("BOUNCER_OPERATOR_DB_POOL_SIZE must be from 1 to 64");
    db.pool_size = value;
  }

  BuildSettings& build = settings.build;
  // The bouncers start from the operator's own host and port, so this has to come after both were
  // read. With only BOUNCER_OPERATOR_DB_HOST and BOUNCER_OPERATOR_DB_PORT set, the bouncers get
  // the same two values; their own variables replace either one separately.
  build.database_host = db.host;
  build.database_port = db.port;
  text("BOUNCER_OPERATOR_BOUNCER_DB_HOST", build.database_host, false);
  if (auto port = env("BOUNCER_OPERATOR_BOUNCER_DB_PORT"); port && !port->empty()) {
    auto value = port_value("BOUNCER_OPERATOR_BOUNCER_DB_PORT", *port);
    if (!value) return std::unexpected(value.error());
    build.database_port = *value;
  }
  // soju's own driver knows fewer modes than libpq: the bouncers get a setting of their own.
  text("BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE", build.database_sslmode, false);
  if (std::ranges::find(kSojuSslModes, build.database_sslmode) == std::end(kSojuSslModes))
    return std::unexpected(
        "BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE must be one of disable, require, verify-ca, "
        "verify-full (the modes soju accepts), not \"" +
        build.database_sslmode + "\"");
  std::string ca_file;
  // A file that is named is read and checked under any sslmode. Only when none is named does the
  // mode matter: the verify- modes need a CA and end in an error, the others go on without one.
  if (text("BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE", ca_file, true)) {
    auto ca = read_small_file(ca_file);
    if (!ca) return std::unexpected("BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE: " + ca.error());
    // Looks for the PEM marker only, which catches a wrong file such as a key or a DER
    // certificate; the certificate itself is not parsed here.
    if (ca->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      return std::unexpected("BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE: " + ca_file +
                             " holds no PEM certificate");
    build.database_ca = std::move(*ca);
  } else if (build.database_sslmode.starts_with("verify-")) {
    return std::unexpected("BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE " + build.database_sslmode +
                           " needs BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE");
  }
  if (auto publish = env("BOUNCER_OPERATOR_PUBLISH_HOSTNAME"); publish && !publish->empty()) {
    if (*publish != "true" && *publish != "false")
      return std::unexpected("BOUNCER_OPERATOR_PUBLISH_HOSTNAME must be true or false, not \"" +
                             *publish + "\"");
    build.publish_hostname = *publish == "true";
  }
  // A bouncer pod's defaults where its spec is silent; "none" takes one away.
  struct DefaultQuantity {
    const char* variable;
    // A reference into build.default_resources, so assigning or resetting it in the loop changes
    // the settings directly.
    std::optional<std::string>& value;
  };
  ResourceRequirements& defaults = build.default_resources;
  // Both lists must exist before the loop, because its table binds references to fields inside
  // them. Values already present are kept.
  if (!defaults.requests) defaults.requests = ResourceList{};
  if (!defaults.limits) defaults.limits = ResourceList{};
  for (DefaultQuantity q : {DefaultQuantity{"BOUNCER_OPERATOR_BOUNCER_MEMORY_REQUEST",
                                            defaults.requests->memory},
                            DefaultQuantity{"BOUNCER_OPERATOR_BOUNCER_CPU_REQUEST",
                                            defaults.requests->cpu},
                            DefaultQuantity{"BOUNCER_OPERATOR_BOUNCER_MEMORY_LIMIT",
                                            defaults.limits->memory},
                            DefaultQuantity{"BOUNCER_OPERATOR_BOUNCER_CPU_LIMIT",
                                            defaults.limits->cpu}}) {
    auto value = env(q.variable);
    // Unset leaves the built-in default, whereas "none" below removes it, so that the pod gets no
    // such request or limit by default.
    if (!value || value->empty()) continue;
    if (*value == "none") {
      q.value.reset();
      continue;
    }
    // A Kubernetes quantity: digits, an optional fraction, an optional suffix (m, Ki, Mi, G...).
    const bool quantity =
        std::isdigit(static_cast<unsigned char>(value->front())) &&
        value->find_first_not_of("0123456789.mkKMGTPEi") == std::string::npos && value->size() < 32;
    // The test looks at characters, not at the full grammar: "64Mi" and "100m" pass, while "-1"
    // and ".5" fail on the first character and "64 Mi" on the space. The cast to unsigned char is
    // there because isdigit is undefined for negative char values.
    if (!quantity)
      return std::unexpected(std::string(q.variable) + " must be a quantity such as 64Mi or 100m, "
                             "or none, not \"" + *value + "\"");
    q.value = *value;
  }
  text("BOUNCER_OPERATOR_SOJU_IMAGE", build.soju_image, false);
  // The kind has a default but the name has none. Without a name default_issuer is left as it was,
  // and a kind set alone has no effect.
  std::string issuer_name, issuer_kind = "ClusterIssuer";
  text("BOUNCER_OPERATOR_DEFAULT_ISSUER_KIND", issuer_kind, false);
  if (text("BOUNCER_OPERATOR_DEFAULT_ISSUER_NAME", issuer_name, true))
    build.default_issuer = IssuerRef{issuer_name, issuer_kind};
  return {};
}

}  // namespace bouncer
