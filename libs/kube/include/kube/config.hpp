// Where the cluster is and how to prove who we are, found the way every Kubernetes tool finds
// it: an explicit kubeconfig path, else $KUBECONFIG (paths joined by ':', merged with the first
// file winning), else ~/.kube/config; else the in-cluster service account.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace kube {

struct ConfigError {
  std::string message;  // names the file, context, cluster or user and what is missing or bad
};

// A bearer token read from a file, read again whenever the file changes (a projected service
// account token is rotated in place). Thread-safe.
class TokenFile {
 public:
  explicit TokenFile(std::filesystem::path path);
  // The token (surrounding white space removed), re-read when the file's modification time or
  // size changed since the last read. An error names the path, never the token.
  std::expected<std::string, std::string> token() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  mutable std::string token_;
  mutable std::filesystem::file_time_type modified_{};
  mutable std::uintmax_t size_ = 0;
  mutable bool read_ = false;
};

struct Config {
  std::string server;     // "https://host:port" or "http://host:port", no trailing '/'
  http::TlsSettings tls;  // CA, client certificate and key, insecure-skip-tls-verify
  std::string token;      // a fixed bearer token; empty if none
  std::shared_ptr<TokenFile> token_file;      // read per request when set (takes precedence)
  std::optional<http::BasicAuth> basic;       // username/password of the kubeconfig user
  std::string default_namespace = "default";  // the context's namespace, or the pod's
  // Where this came from, for messages: "kubeconfig /root/.kube/config, context kind-dev" or
  // "in-cluster service account".
  std::string source;
};

// What the search reads. The defaults read the real environment and files; tests pass their own.
struct ConfigSources {
  std::optional<std::string> kubeconfig_path;  // --kubeconfig: used alone when set
  std::optional<std::string> context;          // --context: instead of current-context
  // Reads an environment variable (default: the process environment).
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::filesystem::path service_account_dir = "/var/run/secrets/kubernetes.io/serviceaccount";
};

// The configuration by the search above. A kubeconfig that exists but is bad is an error (the
// search does not fall through to in-cluster). When nothing is found, the error names every
// place looked at.
std::expected<Config, ConfigError> load_config(const ConfigSources& sources = {});

// One kubeconfig document (YAML or JSON). `base_dir` resolves relative file paths in it, as
// kubectl resolves them against the file's folder.
std::expected<Config, ConfigError> parse_kubeconfig(std::string_view text,
                                                    const std::filesystem::path& base_dir,
                                                    const std::optional<std::string>& context = {},
                                                    std::string_view source_name = "kubeconfig");

// Kubeconfig files merged in order (the first file to set a key wins), as $KUBECONFIG lists them.
std::expected<Config, ConfigError> load_kubeconfig_files(
    const std::vector<std::filesystem::path>& paths,
    const std::optional<std::string>& context = {});

// The in-cluster configuration: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT, the token
// file (read again when it changes) and CA file under `service_account_dir`, and its namespace
// file when present.
std::expected<Config, ConfigError> in_cluster_config(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::filesystem::path& service_account_dir);

}  // namespace kube
