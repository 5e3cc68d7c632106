// The Kubernetes API client: reads and writes of objects as JSON values, lists by page, the
// /status subresource, metadata-only reads and a watch stream, on the platform's asynchronous
// HTTP client. Every request has a deadline and every answer a bound.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.hpp"
#include "kube/config.hpp"
#include "kube/error.hpp"
#include "kube/resource.hpp"

namespace kube {

using Json = nlohmann::json;

struct ClientOptions {
  std::chrono::milliseconds timeout{30000};             // each request but watches
  std::size_t max_body_bytes = std::size_t{64} << 20;   // each answer (lists can be large)
  std::size_t max_event_bytes = std::size_t{16} << 20;  // each watch event line
  std::string user_agent = "tarnwick-kube/1";
};

struct ListOptions {
  std::string label_selector;  // "app=web,tier!=db"
  std::string field_selector;  // "metadata.name=x"
  std::optional<std::int64_t> limit;
  std::string continue_token;    // from the previous page's ObjectList::continue_token
  std::string resource_version;  // empty: the newest state
};

// What one list_all may take in all: a server that answers with an endless (or looping) chain of
// continue tokens must not hold the caller, nor fill its memory.
struct ListAllLimits {
  std::size_t max_pages = 1000;
  std::size_t max_items = 500000;
  std::size_t max_bytes = std::size_t{256} << 20;  // the items' JSON, all pages together
  std::chrono::milliseconds deadline{300000};      // the whole call, every page included
};

struct ObjectList {
  std::string api_version;
  std::string kind;  // "ConfigMapList", "PartialObjectMetadataList"
  std::string resource_version;
  std::string continue_token;  // empty on the last page
  std::vector<Json> items;     // as the server sends them (without kind/apiVersion each)
};

enum class PatchType {
  merge,  // application/merge-patch+json (RFC 7386)
  json,   // application/json-patch+json (RFC 6902)
};

enum class PropagationPolicy { background, foreground, orphan };

struct DeleteOptions {
  std::optional<std::string> precondition_uid;
  std::optional<std::string> precondition_resource_version;
  std::optional<PropagationPolicy> propagation_policy;
  std::optional<std::int64_t> grace_period_seconds;
};

struct WatchOptions {
  std::string resource_version;  // events after this one; empty or "0": the current state first
  std::string label_selector;
  std::string field_selector;
  bool allow_bookmarks = true;
  bool metadata_only = false;  // objects as PartialObjectMetadata
  // The server ends the stream after this long (timeoutSeconds); the client's own deadline is
  // this plus `ClientOptions::timeout`.
  std::chrono::seconds timeout{300};
};

struct WatchEvent {
  enum class Type { added, modified, deleted, bookmark, error };
  Type type = Type::added;
  Json object;  // the object; for Type::error the Status
};

std::string_view type_name(WatchEvent::Type type);

// Reads one line of a watch stream: {"type": "...", "object": {...}}. The line has no line
// break; the object must be a JSON object. `max_bytes` bounds the line.
std::expected<WatchEvent, std::string> parse_watch_event(std::string_view line,
                                                         std::size_t max_bytes = 16u << 20);

// How a watch ended without failing.
struct WatchEnd {
  enum class Reason {
    closed,    // the server ended the stream (its timeoutSeconds, a restart, a close)
    deadline,  // the client's deadline passed first
    stopped,   // the handler returned false or the Cancellation fired
    expired,   // an ERROR event with 410 / Expired came: list again, then watch from there
    error,     // another ERROR event came (see `error`)
  };
  Reason reason = Reason::closed;
  std::string message;                // says what ended it
  std::string last_resource_version;  // of the last event handed over; empty if none
  std::optional<Error> error;         // the Status of an ERROR event, for expired and error
};

// Called with each decoded event, ERROR events included (then the stream ends). Return false
// to stop. Runs on a strand of the watching coroutine's executor; must not block.
using WatchHandler = std::function<bool(WatchEvent event)>;

// A client of one API server. Copies share the configuration (and its token file) and may be
// used at once from any coroutines and threads. Operations never throw. Parameters are taken
// by value, so nothing need outlive the call but the Client.
class Client {
 public:
  // Checks the configuration (server URL) without contacting the server.
  static std::expected<Client, Error> create(Config config, ClientOptions options = {});

  // ns: the namespace, empty for cluster-scoped types.
  boost::asio::awaitable<std::expected<Json, Error>> get(ResourceType type, std::string ns,
                                                         std::string name) const;
  // One page. ns empty on a namespaced type: every namespace.
  boost::asio::awaitable<std::expected<ObjectList, Error>> list(ResourceType type, std::string ns,
                                                                ListOptions options = {}) const;
  // Every page, following continue tokens; a 410 on a later page is an Error of kind gone.
  // Past any of `limits` the call ends with an Error of kind too_large (timeout for the
  // deadline) that says which bound it met; no page is read past what is left of max_bytes. A
  // continue token the server gave before ends it with an Error of kind decode.
  boost::asio::awaitable<std::expected<ObjectList, Error>> list_all(
      ResourceType type, std::string ns, ListOptions options = {},
      ListAllLimits limits = {}) const;
  // POSTs `object` to the collection (the object's metadata.name, or generateName).
  boost::asio::awaitable<std::expected<Json, Error>> create(ResourceType type, std::string ns,
                                                            Json object) const;
  // POSTs `object_json`, an object its caller wrote as JSON text, byte for byte: key order
  // and all, as the caller's encoder made it. `name` only names the object in errors.
  boost::asio::awaitable<std::expected<Json, Error>> create_encoded(ResourceType type,
                                                                    std::string ns,
                                                                    std::string name,
                                                                    std::string object_json) const;
  // PUTs `object` as the new state of metadata.name; with metadata.resourceVersion set, a
  // stale version is an Error of kind conflict.
  boost::asio::awaitable<std::expected<Json, Error>> replace(ResourceType type, std::string ns,
                                                             Json object) const;
  boost::asio::awaitable<std::expected<Json, Error>> patch(ResourceType type, std::string ns,
                                                           std::string name, PatchType patch_type,
                                                           Json patch) const;
  // Answers the object (still there with a deletionTimestamp when it has finalizers) or the
  // server's Status of success.
  boost::asio::awaitable<std::expected<Json, Error>> remove(ResourceType type, std::string ns,
                                                            std::string name,
                                                            DeleteOptions options = {}) const;

  // The /status subresource.
  boost::asio::awaitable<std::expected<Json, Error>> get_status(ResourceType type, std::string ns,
                                                                std::string name) const;
  boost::asio::awaitable<std::expected<Json, Error>> replace_status(ResourceType type,
                                                                    std::string ns,
                                                                    Json object) const;
  boost::asio::awaitable<std::expected<Json, Error>> patch_status(ResourceType type, std::string ns,
                                                                  std::string name,
                                                                  PatchType patch_type,
                                                                  Json patch) const;

  // Metadata only: PartialObjectMetadata(List) answers.
  boost::asio::awaitable<std::expected<Json, Error>> get_metadata(ResourceType type, std::string ns,
                                                                  std::string name) const;
  boost::asio::awaitable<std::expected<ObjectList, Error>> list_metadata(
      ResourceType type, std::string ns, ListOptions options = {}) const;

  // Opens a watch and hands each event to `on_event` until the stream ends. An answer outside
  // 2xx when opening it (410 for a too old resourceVersion, 401, 404) is an Error; so are a
  // broken connection and a bad event line. Events are handed over in the server's order.
  boost::asio::awaitable<std::expected<WatchEnd, Error>> watch(
      ResourceType type, std::string ns, WatchOptions options, WatchHandler on_event,
      http::Cancellation cancellation = {}) const;

  const Config& config() const { return *config_; }
  const ClientOptions& options() const { return options_; }

 private:
  Client() = default;
  std::shared_ptr<const Config> config_;
  ClientOptions options_;
};

}  // namespace kube
