// Kubeconfig files (YAML, read with yaml-cpp), their merge, and the in-cluster service account.
#include "kube/config.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include "encoding/base64.hpp"

namespace kube {
namespace {

namespace fs = std::filesystem;

// Kubeconfig files, certificates and tokens are small; anything larger is refused unread.
constexpr std::uintmax_t kMaxFileBytes = 4u << 20;

ConfigError error(std::string message) { return ConfigError{std::move(message)}; }

// Reads a whole file for kubeconfigs, tokens and the service account namespace alike. The error is
// plain text rather than a ConfigError, so each caller can put its own context in front of it.
std::expected<std::string, std::string> read_small_file(const fs::path& path) {
  std::error_code ec;
  // The size is asked for before the file is opened, so an oversized file costs no memory; a
  // missing path already fails here, with the system's own message.
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), ec.message()));
  if (size > kMaxFileBytes)
    return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), kMaxFileBytes));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path.string()));
  std::ostringstream text;
  // Inserting an empty buffer sets the fail bit on text, not on in, so an empty file comes back as
  // an empty string and not as an error. Callers decide whether empty is allowed.
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", path.string()));
  return text.str();
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text that is empty or all white space gives an empty string; without this return, npos would
  // reach substr and throw.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  // For " abc\n", first is 1 and last is 3, so the length is 3 - 1 + 1 = 3 and the result is
  // "abc".
  return std::string(text.substr(first, last - first + 1));
}

// The bytes of a "<key>-data" value: standard base64, padding required, white space (line
// breaks) ignored.
std::optional<std::string> decoded_data(std::string_view text) {
  // Long base64 values are often wrapped over several lines in YAML, so the breaks are taken out
  // before the strict decoder sees the text.
  std::string clean;
  for (const char c : text)
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') clean += c;
  auto decoded =
      encoding::base64_decode(clean, encoding::Alphabet::standard, encoding::Padding::padded);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

// One named entry of a kubeconfig's clusters, contexts or users, with the folder its
// relative paths are resolved against.
struct Entry {
  // A YAML::Node is a handle that shares ownership of its document's memory, so the body stays
  // valid after the document parsed in merge_into goes out of scope.
  YAML::Node body;
  fs::path base_dir;
};

// Kubeconfig documents merged: the first to name an entry, or to set current-context, wins.
struct Merged {
  std::string current_context;
  // Keyed by entry name. Clusters, contexts and users are separate name spaces, so a user and a
  // cluster may share a name.
  std::map<std::string, Entry> clusters, contexts, users;
  std::string source;  // file names, for messages
};

// A missing key and a null value both give nullopt, while an explicit "" gives an empty string,
// which is why callers test for both. A list or mapping throws; merge_into and resolve_config
// catch that and turn it into a ConfigError, so a new caller needs such a handler too.
std::optional<std::string> scalar(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  if (!value || value.IsNull()) return std::nullopt;
  if (!value.IsScalar())
    throw YAML::Exception(YAML::Mark::null_mark(), std::string(key) + " is not a scalar");
  return value.as<std::string>();
}

// Adds one document to merged and returns nullopt on success. On an error merged may already hold
// part of the document, so callers must drop it and not go on to resolve_config.
std::optional<ConfigError> merge_into(Merged& merged, std::string_view text,
                                      const fs::path& base_dir, std::string_view source_name) {
  YAML::Node doc;
  try {
    doc = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return error(fmt::format("{} is not YAML: {}", source_name, e.what()));
  }
  if (doc.IsNull()) return std::nullopt;  // an empty file sets nothing
  if (!doc.IsMap())
    return error(fmt::format("{} is not a kubeconfig (not a mapping)", source_name));
  try {
    // An empty string stands for "not set yet", so a file with a missing, null or blank
    // current-context leaves the choice to a later file.
    if (merged.current_context.empty())
      merged.current_context = scalar(doc, "current-context").value_or("");
    // Pairs each section name with the map it fills, so one loop checks and loads all three kinds
    // in the same way.
    const std::pair<const char*, std::map<std::string, Entry>*> sections[] = {
        {"clusters", &merged.clusters}, {"contexts", &merged.contexts}, {"users", &merged.users}};
    for (const auto& [section, entries] : sections) {
      const YAML::Node list = doc[section];
      if (!list || list.IsNull()) continue;
      if (!list.IsSequence())
        return error(fmt::format("{}: {} is not a list", source_name, section));
      // The body key is the section name without its last letter: an item of "clusters" keeps its
      // settings under "cluster", one of "users" under "user". A new section has to follow this
      // pattern.
      const std::string body_key = std::string(section).substr(0, std::string(section).size() - 1);
      for (const YAML::Node& item : list) {
        if (!item.IsMap())
          return error(fmt::format("{}: an entry of {} is not a mapping", source_name, section));
        const auto name = scalar(item, "name");
        if (!name || name->empty())
          return error(fmt::format("{}: an entry of {} has no name", source_name, section));
        YAML::Node body = item[body_key];
        if (!body || !body.IsMap())
          return error(
              fmt::format("{}: {} '{}' has no {} mapping", source_name, body_key, *name, body_key));
        // emplace does nothing when the name is already there, which is what makes the first
        // definition win, across files and within one. The checks above run first, so even a
        // duplicate that is then ignored must be well formed.
        entries->emplace(*name, Entry{body, base_dir});
      }
    }
  } catch (const YAML::Exception& e) {
    return error(fmt::format("{}: {}", source_name, e.what()));
  }
  // Reached only when the document was merged; an empty file returned earlier and so is not listed
  // in later messages.
  if (!merged.source.empty()) merged.source += ", ";
  merged.source += std::string(source_name);
  return std::nullopt;
}

// Relative paths belong to the folder of the file that defined the entry, not to the working
// directory: "pki/ca.crt" with base_dir "/home/u/.kube" becomes "/home/u/.kube/pki/ca.crt". With
// an empty base_dir the path is left as written.
fs::path resolve(const Entry& entry, const std::string& path) {
  const fs::path p(path);
  return p.is_absolute() || entry.base_dir.empty() ? p : entry.base_dir / p;
}

// A PEM value from "<key>-data" (base64) or from the file "<key>".
std::expected<void, ConfigError> pem_or_file(const Entry& entry, const std::string& what,
                                             const char* key, const char* data_key,
                                             std::string& pem, std::string& file) {
  // Inline data wins over the file, and at most one of pem and file is filled. If neither key has
  // a value, both stay untouched and the call still succeeds; whether that is acceptable is left
  // to resolve_config.
  if (const auto data = scalar(entry.body, data_key); data && !data->empty()) {
    auto decoded = decoded_data(*data);
    if (!decoded)
      return std::unexpected(error(fmt::format("{}: {} is not base64", what, data_key)));
    pem = std::move(*decoded);
  } else if (const auto path = scalar(entry.body, key); path && !path->empty()) {
    const fs::path resolved = resolve(entry, *path);
    std::error_code ec;
    // Only existence is checked, so a wrong path is reported now with the entry's name; the
    // contents are not read here. A failed lookup, such as a folder that cannot be searched, also
    // counts as not existing.
    if (!fs::exists(resolved, ec))
      return std::unexpected(
          error(fmt::format("{}: {} {} does not exist", what, key, resolved.string())));
    file = resolved.string();
  }
  return {};
}

// Missing, null and non-scalar values are false. A scalar that is not a YAML boolean makes
// as<bool> throw, which the handler in resolve_config reports.
bool boolean(const YAML::Node& node, const char* key) {
  const YAML::Node value = node[key];
  return value && value.IsScalar() && value.as<bool>();
}

// Follows the names from context to cluster and user and builds the Config from the three entries.
// It runs after all files are merged, so a context in one file may name a cluster or user defined
// in another.
std::expected<Config, ConfigError> resolve_config(
    const Merged& merged, const std::optional<std::string>& context_override) {
  const std::string where = merged.source.empty() ? "kubeconfig" : "kubeconfig " + merged.source;
  try {
    // A given override replaces current-context entirely; an override that is an empty string ends
    // in the error below, not in a fall back to the file.
    const std::string context_name = context_override.value_or(merged.current_context);
    if (context_name.empty())
      return std::unexpected(error(fmt::format("{}: current-context is not set", where)));
    const auto context = merged.contexts.find(context_name);
    if (context == merged.contexts.end())
      return std::unexpected(
          error(fmt::format("{}: context '{}' is not defined", where, context_name)));
    const std::string cluster_name = scalar(context->second.body, "cluster").value_or("");
    const std::string user_name = scalar(context->second.body, "user").value_or("");
    if (cluster_name.empty())
      return std::unexpected(
          error(fmt::format("{}: context '{}' names no cluster", where, context_name)));
    const auto cluster = merged.clusters.find(cluster_name);
    if (cluster == merged.clusters.end())
      return std::unexpected(
          error(fmt::format("{}: context '{}' names cluster '{}', which is not defined", where,
                            context_name, cluster_name)));

    Config config;
    config.source = fmt::format("{}, context {}", where, context_name);
    if (auto ns = scalar(context->second.body, "namespace"); ns && !ns->empty())
      config.default_namespace = *ns;

    const std::string cluster_what = fmt::format("{}: cluster '{}'", where, cluster_name);
    std::string server = trimmed(scalar(cluster->second.body, "server").value_or(""));
    if (server.empty())
      return std::unexpected(error(fmt::format("{} has no server", cluster_what)));
    // The comparison is case-sensitive, and a bare "host:6443" is refused rather than given a
    // default scheme.
    if (!server.starts_with("https://") && !server.starts_with("http://"))
      return std::unexpected(
          error(fmt::format("{}: server '{}' is not an http or https URL", cluster_what, server)));
    while (server.back() == '/') server.pop_back();
    config.server = server;
    if (auto r = pem_or_file(cluster->second, cluster_what, "certificate-authority",
                             "certificate-authority-data", config.tls.ca_pem, config.tls.ca_file);
        !r)
      return std::unexpected(r.error());
    config.tls.insecure_skip_verify = boolean(cluster->second.body, "insecure-skip-tls-verify");

    if (user_name.empty()) return config;  // no credentials: anonymous
    const auto user = merged.users.find(user_name);
    if (user == merged.users.end())
      return std::unexpected(
          error(fmt::format("{}: context '{}' names user '{}', which is not defined", where,
                            context_name, user_name)));
    const std::string user_what = fmt::format("{}: user '{}'", where, user_name);
    const YAML::Node& body = user->second.body;
    // A key that is present counts even if its value is null. Refusing here gives a clear reason
    // at load time instead of requests sent without the user's credentials.
    if (body["exec"] || body["auth-provider"])
      return std::unexpected(error(fmt::format(
          "{} needs a credential plugin (exec or auth-provider), which this client does not run",
          user_what)));
    if (auto r =
            pem_or_file(user->second, user_what, "client-certificate", "client-certificate-data",
                        config.tls.client_cert_pem, config.tls.client_cert_file);
        !r)
      return std::unexpected(r.error());
    if (auto r = pem_or_file(user->second, user_what, "client-key", "client-key-data",
                             config.tls.client_key_pem, config.tls.client_key_file);
        !r)
      return std::unexpected(r.error());
    // Inline and file forms count alike, so a certificate given as data may be paired with a key
    // given as a path.
    const bool has_cert =
        !config.tls.client_cert_pem.empty() || !config.tls.client_cert_file.empty();
    const bool has_key = !config.tls.client_key_pem.empty() || !config.tls.client_key_file.empty();
    // A certificate and its key are only usable together; having neither is fine, as the user may
    // log in with a token or a password.
    if (has_cert != has_key)
      return std::unexpected(
          error(fmt::format("{} has a client {} but no client {}", user_what,
                            has_cert ? "certificate" : "key", has_cert ? "key" : "certificate")));
    config.token = trimmed(scalar(body, "token").value_or(""));
    if (auto token_file = scalar(body, "tokenFile"); token_file && !token_file->empty()) {
      // Held by shared_ptr, so copies of the Config share one TokenFile and with it the cached
      // token and its mutex. A literal token is kept alongside when both are set.
      config.token_file = std::make_shared<TokenFile>(resolve(user->second, *token_file));
      // Read once now so that a missing or empty token file fails the load, not the first request.
      // The value is dropped here, but the TokenFile has cached it.
      if (auto t = config.token_file->token(); !t)
        return std::unexpected(error(fmt::format("{}: {}", user_what, t.error())));
    }
    const auto username = scalar(body, "username");
    // The user name decides: a password without one is ignored, and a user name without a password
    // gets an empty password.
    if (username && !username->empty())
      config.basic = http::BasicAuth{*username, scalar(body, "password").value_or("")};
    return config;
  } catch (const YAML::Exception& e) {
    return std::unexpected(error(fmt::format("{}: {}", where, e.what())));
  }
}

std::optional<std::string> real_getenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, because the buffer behind getenv's pointer can change when the environment is
  // modified.
  return std::string(value);
}

}  // namespace

TokenFile::TokenFile(std::filesystem::path path) : path_(std::move(path)) {}

// Returns the current token, reading the file again only when its modification time or size has
// changed, so a rotated token is picked up without a restart. The mutex guards the cached fields,
// which lets several threads call this on one object.
std::expected<std::string, std::string> TokenFile::token() const {
  std::error_code ec;
  const auto modified = fs::last_write_time(path_, ec);
  // file_size clears ec when it succeeds, so it is skipped after a failed last_write_time;
  // otherwise the first error could be lost.
  const auto size = ec ? 0 : fs::file_size(path_, ec);
  const std::lock_guard lock(mutex_);
  if (ec) {
    // A file that vanished for a moment (being replaced) keeps the last token.
    if (read_) return token_;
    return std::unexpected(fmt::format("token file {}: {}", path_.string(), ec.message()));
  }
  // read_ must be tested too: before the first successful read the stored time and size mean
  // nothing.
  if (read_ && modified == modified_ && size == size_) return token_;
  auto text = read_small_file(path_);
  if (!text) {
    if (read_) return token_;
    return std::unexpected(fmt::format("token file: {}", text.error()));
  }
  std::string token = trimmed(*text);
  // An empty or multi-line file is an error even when an earlier token is held. The cached fields
  // are not touched, so the stored time and size still differ and the next call reads the file
  // again.
  if (token.empty()) return std::unexpected(fmt::format("token file {} is empty", path_.string()));
  // Breaks at the ends were trimmed, so one found here lies inside the text: "abc\n" passes,
  // "abc\ndef" does not.
  if (token.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(fmt::format("token file {} holds more than one line", path_.string()));
  token_ = std::move(token);
  // These values were taken before the read. If the file was replaced in between, they describe
  // the older file, so the next call sees a difference and reads again.
  modified_ = modified;
  size_ = size;
  read_ = true;
  return token_;
}

std::expected<Config, ConfigError> parse_kubeconfig(std::string_view text,
                                                    const std::filesystem::path& base_dir,
                                                    const std::optional<std::string>& context,
                                                    std::string_view source_name) {
  Merged merged;
  if (auto e = merge_into(merged, text, base_dir, source_name)) return std::unexpected(*e);
  return resolve_config(merged, context);
}

// The order of paths is the order of precedence, as the first definition of a name wins. One
// unreadable or malformed file fails the whole load; skipping absent files is up to the caller.
std::expected<Config, ConfigError> load_kubeconfig_files(
    const std::vector<fs::path>& paths, const std::optional<std::string>& context) {
  Merged merged;
  for (const fs::path& path : paths) {
    auto text = read_small_file(path);
    if (!text) return std::unexpected(error(fmt::format("kubeconfig: {}", text.error())));
    // Made absolute first, since the parent of a plain "config" is empty and its relative paths
    // would then depend on the working directory at the time of use.
    const fs::path absolute = fs::absolute(path);
    if (auto e = merge_into(merged, *text, absolute.parent_path(), path.string()))
      return std::unexpected(*e);
  }
  return resolve_config(merged, context);
}

std::expected<Config, ConfigError> in_cluster_config(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::filesystem::path& service_account_dir) {
  const auto host = getenv("KUBERNETES_SERVICE_HOST");
  const auto port = getenv("KUBERNETES_SERVICE_PORT");
  if (!host || host->empty() || !port || port->empty())
    return std::unexpected(
        error("in-cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must both be set"));
  Config config;
  config.source = "in-cluster service account";
  const bool ipv6 = host->find(':') != std::string::npos;
  config.server = ipv6 ? fmt::format("https://[{}]:{}", *host, *port)
                       : fmt::format("https://{}:{}", *host, *port);
  config.token_file = std::make_shared<TokenFile>(service_account_dir / "token");
  if (auto t = config.token_file->token(); !t)
    return std::unexpected(error(fmt::format("in-cluster: {}", t.error())));
  const fs::path ca = service_account_dir / "ca.crt";
  std::error_code ec;
  if (!fs::exists(ca, ec))
    return std::unexpected(
        error(fmt::format("in-cluster: CA file {} does not exist", ca.string())));
  config.tls.ca_file = ca.string();
  // The namespace file is optional: if it is unreadable or blank, default_namespace keeps its
  // initial value, unlike the token and the CA file, which are required.
  if (auto ns = read_small_file(service_account_dir / "namespace")) {
    if (const std::string name = trimmed(*ns); !name.empty()) config.default_namespace = name;
  }
  return config;
}

// Tries the explicit path, KUBECONFIG, the file under HOME and the in-cluster account, in that
// order. The first source that is present decides: if it then fails to load, its error is returned
// and no later source is tried.
std::expected<Config, ConfigError> load_config(const ConfigSources& sources) {
  // The lookup can be supplied by the caller, and it is also passed on to in_cluster_config, so
  // all variables come from the same place.
  const auto getenv = sources.getenv ? sources.getenv : real_getenv;
  if (sources.kubeconfig_path)
    return load_kubeconfig_files({fs::path(*sources.kubeconfig_path)}, sources.context);

  std::string looked;
  if (const auto list = getenv("KUBECONFIG"); list && !list->empty()) {
    std::vector<fs::path> paths;
    std::string missing;
    std::size_t start = 0;
    // With "a:b" the items are [0, 1) and [2, 3), then start becomes 4 and the loop ends. The last
    // find gives npos, which min cuts to the size. Empty items, as in "a::b" or after a trailing
    // colon, are skipped.
    while (start <= list->size()) {
      const std::size_t end = std::min(list->find(':', start), list->size());
      const std::string item = list->substr(start, end - start);
      std::error_code ec;
      if (!item.empty()) {
        if (fs::exists(item, ec))
          paths.emplace_back(item);
        else
          missing += (missing.empty() ? "" : ", ") + item;
      }
      start = end + 1;
    }
    // Like kubectl, files it names that do not exist are skipped; none at all is an error.
    if (paths.empty())
      return std::unexpected(error(fmt::format("KUBECONFIG names no existing file ({})", missing)));
    return load_kubeconfig_files(paths, sources.context);
  }
  // Collects what was tried, so the final error tells the user about every place that was looked
  // at.
  looked = "no --kubeconfig, KUBECONFIG is not set";

  if (const auto home = getenv("HOME"); home && !home->empty()) {
    const fs::path path = fs::path(*home) / ".kube" / "config";
    std::error_code ec;
    if (fs::exists(path, ec)) return load_kubeconfig_files({path}, sources.context);
    looked += fmt::format(", {} does not exist", path.string());
  } else {
    looked += ", HOME is not set";
  }

  // The host variable alone selects the in-cluster path; a missing port is then reported by
  // in_cluster_config. The requested context is not used there, as a service account has none.
  if (const auto host = getenv("KUBERNETES_SERVICE_HOST"); host && !host->empty())
    return in_cluster_config(getenv, sources.service_account_dir);
  looked += ", KUBERNETES_SERVICE_HOST is not set (not in a cluster)";
  return std::unexpected(error(fmt::format("no Kubernetes configuration found: {}", looked)));
}

}  // namespace kube
