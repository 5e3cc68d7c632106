// The Kubernetes API client over http::perform and http::stream: paths from resource.hpp,
// answers read strictly (lists, Status, watch lines) and errors from the server's Status.
#include "kube/client.hpp"

#include <fmt/format.h>

#include <chrono>
#include <strict_json/strict_json.hpp>
#include <unordered_set>
#include <utility>

#include "encoding/percent.hpp"

namespace kube {
namespace {

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kMetadataList =
    "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1";
// Also the form for a metadata watch, because its stream carries one object per event and not a
// list.
constexpr std::string_view kMetadataObject =
    "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1";
// Objects nest deeply (CRD schemas), but not without bound.
constexpr std::size_t kMaxDepth = 128;

// The marker strict_json leaves in an object that gave a key twice; the API server never
// does, and an object carrying it must not be handed on (it would be sent back).
constexpr std::string_view kRepeatedMarker = "\x01strict_json:repeated";

Error make_error(Error::Kind kind, std::string message) {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The path (like "metadata.labels") of the first object that gave a key twice, if any.
std::optional<std::string> repeated_key_path(const Json& value, const std::string& path = "") {
  if (value.is_object()) {
    // The marker is looked for before the members, so the outermost object at fault is reported.
    // One in the first container reads "spec.containers[0]: this object gives a key twice".
    if (auto it = value.find(kRepeatedMarker); it != value.end())
      return fmt::format("{}{} gives a key twice", path.empty() ? "" : path + ": ",
                         path.empty() ? "the document" : "this object");
    for (const auto& [key, item] : value.items())
      if (auto found = repeated_key_path(item, path.empty() ? key : path + "." + key)) return found;
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      if (auto found = repeated_key_path(value[i], fmt::format("{}[{}]", path, i))) return found;
  }
  return std::nullopt;
}

// Answers in send() and lines in parse_watch_event() both come through here, so the limits on size
// and depth and the ban on repeated keys hold for both. The depth limit also bounds the recursion
// of repeated_key_path.
std::expected<Json, std::string> parse_document(std::string_view text, std::size_t max_bytes) {
  auto doc = strict_json::parse(text, strict_json::Limits{max_bytes, kMaxDepth});
  if (!doc) return std::unexpected(doc.error().message());
  if (auto repeated = repeated_key_path(*doc)) return std::unexpected(*repeated);
  return std::move(*doc);
}

struct ListMetaRecord {
  std::optional<std::string> resource_version;
  std::optional<std::string> continue_token;
};
// The members are optional, and read_list turns an absent one into an empty string or an empty
// list. Items stay raw JSON, so fields this client does not know are kept.
struct ListRecord {
  std::optional<std::string> api_version;
  std::optional<std::string> kind;
  std::optional<ListMetaRecord> metadata;
  std::optional<std::vector<Json>> items;
};
struct WatchLineRecord {
  std::string type;
  Json object;
};

}  // namespace
}  // namespace kube

// A template can be specialised only in a namespace that encloses it, so namespace kube is closed
// for these three and opened again afterwards. They must also stand before the first read_as that
// uses them.
template <>
struct strict_json::Shape<kube::ListMetaRecord> {
  static constexpr std::string_view name = "ListMeta";
  static constexpr auto fields = std::tuple{
      strict_json::field("resourceVersion", &kube::ListMetaRecord::resource_version),
      strict_json::field("continue", &kube::ListMetaRecord::continue_token),
  };
};
template <>
struct strict_json::Shape<kube::ListRecord> {
  static constexpr std::string_view name = "List";
  static constexpr auto fields = std::tuple{
      strict_json::field("apiVersion", &kube::ListRecord::api_version),
      strict_json::field("kind", &kube::ListRecord::kind),
      strict_json::field("metadata", &kube::ListRecord::metadata),
      strict_json::field("items", &kube::ListRecord::items),
  };
};
template <>
struct strict_json::Shape<kube::WatchLineRecord> {
  static constexpr std::string_view name = "WatchEvent";
  static constexpr auto fields = std::tuple{
      strict_json::field("type", &kube::WatchLineRecord::type),
      strict_json::field("object", &kube::WatchLineRecord::object),
  };
};

namespace kube {
namespace {

// Converts a parsed answer to an ObjectList. An answer without items gives an empty list, but a
// single item that is not an object fails the whole list, with its index in the message.
std::expected<ObjectList, std::string> read_list(const Json& doc) {
  auto record = strict_json::read_as<ListRecord>(doc);
  if (!record) return std::unexpected(record.error().message());
  ObjectList list;
  list.api_version = record->api_version.value_or("");
  list.kind = record->kind.value_or("");
  if (record->metadata) {
    list.resource_version = record->metadata->resource_version.value_or("");
    list.continue_token = record->metadata->continue_token.value_or("");
  }
  if (record->items) list.items = std::move(*record->items);
  for (std::size_t i = 0; i < list.items.size(); ++i)
    if (!list.items[i].is_object())
      return std::unexpected(fmt::format("items[{}]: expected object, found {}", i,
                                         strict_json::kind_name(list.items[i])));
  return list;
}

// Gives an empty string when any step is missing or has the wrong type. Callers take that as
// absent: name_of makes an error of it, and WatchReader keeps the version it had.
std::string metadata_string(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) return {};
  auto value = metadata->find(key);
  if (value == metadata->end() || !value->is_string()) return {};
  return value->get<std::string>();
}

std::string_view propagation_name(PropagationPolicy policy) {
  switch (policy) {
    case PropagationPolicy::background:
      return "Background";
    case PropagationPolicy::foreground:
      return "Foreground";
    case PropagationPolicy::orphan:
      return "Orphan";
  }
  // Reached only for a value outside the enum.
  return "Background";
}

// Query parameters, percent-encoded.
class Query {
 public:
  // The first parameter brings the question mark and later ones an ampersand: watch=1 and then
  // timeoutSeconds=30 give "?watch=1&timeoutSeconds=30". Encoding all but unreserved characters
  // keeps a selector such as app=web in one piece, as app%3Dweb.
  void add(std::string_view key, std::string_view value) {
    text_ += text_.empty() ? "?" : "&";
    text_ += encoding::percent_encode(key, encoding::Unescaped::unreserved);
    text_ += '=';
    text_ += encoding::percent_encode(value, encoding::Unescaped::unreserved);
  }
  // Leaves an empty value out altogether, because a parameter sent with no value is not the same
  // request as one not sent.
  void add_if(std::string_view key, std::string_view value) {
    if (!value.empty()) add(key, value);
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

Query list_query(const ListOptions& options) {
  Query query;
  query.add_if("labelSelector", options.label_selector);
  query.add_if("fieldSelector", options.field_selector);
  // Without a limit the parameter is not sent; list_call has already refused zero and negative
  // values.
  if (options.limit) query.add("limit", std::to_string(*options.limit));
  query.add_if("continue", options.continue_token);
  query.add_if("resourceVersion", options.resource_version);
  return query;
}

// One call as the client methods describe it.
struct Call {
  std::string method = "GET";
  std::string path;
  // Either empty or starting with its own question mark, so make_request can append it to the path
  // as it is.
  std::string query;
  std::string accept{kJson};
  // Empty for calls without a body, in which case no Content-Type header is sent.
  std::string content_type;
  std::string body;
  std::string what;  // "get configmaps default/x", for messages
};

// Joins the call with the connection settings. One kind of credentials is used: a token file comes
// before a fixed token, and that before basic authentication.
std::expected<http::Request, Error> make_request(const Config& config, const ClientOptions& options,
                                                 const Call& call) {
  http::Request request;
  request.method = call.method;
  // Client::create has removed trailing slashes from the server, so a path that starts with a
  // slash joins without doubling it.
  request.url = config.server + call.path + call.query;
  request.headers.push_back({"Accept", call.accept});
  request.headers.push_back({"User-Agent", options.user_agent});
  if (!call.content_type.empty()) request.headers.push_back({"Content-Type", call.content_type});
  request.body = call.body;
  request.tls = config.tls;
  request.timeout = options.timeout;
  request.max_body_bytes = options.max_body_bytes;
  // Bodies of error answers have a limit of their own, 1 MiB (2^20 bytes), whatever max_body_bytes
  // allows for good answers.
  request.max_error_body_bytes = 1u << 20;
  if (config.token_file) {
    // The token is asked for on each request. If that fails, the call ends as unauthorized without
    // being sent, and the other credentials are not tried.
    auto token = config.token_file->token();
    if (!token)
      return std::unexpected(make_error(Error::Kind::unauthorized,
                                        fmt::format("{} failed: {}", call.what, token.error())));
    request.auth = http::bearer_token(std::move(*token));
  } else if (!config.token.empty()) {
    request.auth = http::bearer_token(config.token);
  } else if (config.basic) {
    request.auth = *config.basic;
  }
  return request;
}

// Translates failures in which no usable HTTP answer arrived. An answer with an error status does
// not pass through here; error_from_answer reads that one.
Error from_http(const std::string& what, const http::Error& e) {
  Error::Kind kind = Error::Kind::transport;
  switch (e.kind) {
    case http::Error::Kind::argument:
      kind = Error::Kind::argument;
      break;
    case http::Error::Kind::transport:
      kind = Error::Kind::transport;
      break;
    case http::Error::Kind::timeout:
      kind = Error::Kind::timeout;
      break;
    case http::Error::Kind::too_large:
      kind = Error::Kind::too_large;
      break;
    case http::Error::Kind::cancelled:
      kind = Error::Kind::cancelled;
      break;
  }
  return make_error(kind, fmt::format("{} failed: {}", what, e.detail));
}

// Sends the call and returns the answer's JSON document, or the error.
boost::asio::awaitable<std::expected<Json, Error>> send(std::shared_ptr<const Config> config,
                                                        ClientOptions options, Call call) {
  // The parameters are copies held in the coroutine's frame, so the configuration stays alive
  // through this share even if the Client is destroyed while the request is under way.
  auto request = make_request(*config, options, call);
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto response = co_await http::perform(std::move(*request));
  if (!response) co_return std::unexpected(from_http(call.what, response.error()));
  // The status is tested before the body is parsed, because an error answer need not be JSON.
  if (!response->ok())
    co_return std::unexpected(error_from_answer(call.what, response->status, response->body));
  auto doc = parse_document(response->body, options.max_body_bytes);
  if (!doc)
    co_return std::unexpected(
        make_error(Error::Kind::decode,
                   fmt::format("{}: the answer is not valid JSON: {}", call.what, doc.error())));
  // Valid JSON that is not an object, such as a bare array, is a decode error, so callers can rely
  // on getting an object.
  if (!doc->is_object())
    co_return std::unexpected(make_error(
        Error::Kind::decode, fmt::format("{}: the answer is not a JSON object", call.what)));
  co_return std::move(*doc);
}

// The group follows the plural when there is one: "get deployments.apps shop/web". A list in one
// namespace ends in a slash, "list pods shop/", and one over all namespaces reads "list pods".
std::string describe(std::string_view verb, const ResourceType& type, std::string_view ns,
                     std::string_view name) {
  std::string target = ns.empty() ? std::string(name) : fmt::format("{}/{}", ns, name);
  const std::string plural = type.group.empty() ? type.plural : type.plural + "." + type.group;
  return target.empty() ? fmt::format("{} {}", verb, plural)
                        : fmt::format("{} {} {}", verb, plural, target);
}

// Prepares a call on one named object. A path that cannot be built is returned as an error before
// any I/O. Callers add the body, content type or another Accept value where they need one.
std::expected<Call, Error> object_call(std::string method, const ResourceType& type,
                                       std::string_view ns, std::string_view name,
                                       std::string_view subresource, std::string_view verb) {
  auto path = object_path(type, ns, name, subresource);
  if (!path) return std::unexpected(std::move(path.error()));
  Call call;
  call.method = std::move(method);
  call.path = std::move(*path);
  call.what = describe(verb, type, ns, name);
  return call;
}

// A replacement takes the name for its URL from the object itself, so the URL and the body cannot
// name different objects.
std::expected<std::string, Error> name_of(const Json& object, std::string_view verb) {
  std::string name = metadata_string(object, "name");
  if (name.empty())
    return std::unexpected(make_error(Error::Kind::argument,
                                      fmt::format("{}: the object has no metadata.name", verb)));
  return name;
}

std::string_view patch_content_type(PatchType type) {
  return type == PatchType::merge ? "application/merge-patch+json" : "application/json-patch+json";
}

// Takes the result of send() as it is: a failed request passes through unchanged, and only an
// answer of the wrong shape becomes a decode error.
std::expected<ObjectList, Error> to_list(const std::string& what, std::expected<Json, Error> doc) {
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto list = read_list(*doc);
  if (!list)
    return std::unexpected(make_error(
        Error::Kind::decode, fmt::format("{}: the answer is not a list: {}", what, list.error())));
  return std::move(*list);
}

// Shared by full and metadata lists, which differ only in the Accept header and the wording of
// messages.
std::expected<Call, Error> list_call(const ResourceType& type, std::string_view ns,
                                     const ListOptions& options, bool metadata_only) {
  auto path = collection_path(type, ns);
  if (!path) return std::unexpected(std::move(path.error()));
  if (options.limit && *options.limit <= 0)
    return std::unexpected(make_error(Error::Kind::argument, "a list limit must be positive"));
  Call call;
  call.path = std::move(*path);
  call.query = list_query(options).text();
  call.what = describe(metadata_only ? "list metadata of" : "list", type, ns, "");
  if (metadata_only) call.accept = kMetadataList;
  return call;
}

// Splits the watch stream into lines and hands each decoded event on.
struct WatchReader {
  // Not owned; the handler must live as long as the reader. In watch() both are in the same
  // coroutine frame.
  const WatchHandler* handler;
  std::size_t max_event_bytes;
  // Holds the start of a line whose end has not arrived yet.
  std::string buffer;
  // The point from which a caller can resume. It moves on only after the handler has returned for
  // an event.
  std::string last_resource_version;
  std::optional<Error> failure;        // a bad or too large line
  std::optional<WatchEvent> ended_by;  // the ERROR event that ends the stream
  bool stopped = false;                // the handler returned false

  // Returns false to stop the stream.
  bool feed(std::string_view chunk) {
    // Chunks need not end where lines do. Given a whole line and the first half of another, the
    // first goes to line() and the half waits here for the next chunk.
    buffer.append(chunk);
    std::size_t start = 0;
    while (true) {
      const std::size_t end = buffer.find('\n', start);
      if (end == std::string::npos) break;
      const bool go_on = line(std::string_view(buffer).substr(start, end - start));
      start = end + 1;
      if (!go_on) return false;
    }
    // The consumed lines are removed together after the loop, so the rest of the buffer is moved
    // once per chunk and not once per line.
    buffer.erase(0, start);
    // Bounds the memory a line without an end can take. With a limit of 100, a buffer of 101 bytes
    // and no line break fails here; complete lines are measured in line().
    if (buffer.size() > max_event_bytes) {
      failure = make_error(Error::Kind::too_large,
                           fmt::format("a watch event is longer than {} bytes", max_event_bytes));
      return false;
    }
    return true;
  }

  bool line(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    // Blank lines carry no event and do not end the stream.
    if (text.empty()) return true;
    if (text.size() > max_event_bytes) {
      failure = make_error(Error::Kind::too_large,
                           fmt::format("a watch event is longer than {} bytes", max_event_bytes));
      return false;
    }
    auto event = parse_watch_event(text, max_event_bytes);
    if (!event) {
      failure =
          make_error(Error::Kind::decode, fmt::format("a watch event is bad: {}", event.error()));
      return false;
    }
    if (event->type == WatchEvent::Type::error) {
      // The event is copied before it is moved to the handler, because watch() needs it to build
      // the WatchEnd. The handler's answer is not used, as an ERROR event ends the stream in any
      // case.
      ended_by = *event;
      (*handler)(std::move(*event));
      return false;
    }
    // Must be read before the event is moved into the handler, which may take the object.
    std::string version = metadata_string(event->object, "resourceVersion");
    const bool go_on = (*handler)(std::move(*event));
    // An event without a version leaves the earlier one in place. Bookmarks take this path too, so
    // they move the resume point on even when no object changed.
    if (!version.empty()) last_resource_version = std::move(version);
    if (!go_on) stopped = true;
    return go_on;
  }
};

// Builds the end of a watch from the Status inside an ERROR event. If that cannot be read, the
// kind follows from the default code and reason.
WatchEnd end_for_error_event(const std::string& what, const WatchEvent& event,
                             std::string last_resource_version) {
  WatchEnd end;
  end.last_resource_version = std::move(last_resource_version);
  Error error;
  if (auto status = read_status(event.object)) {
    error.code = status->code;
    error.reason = status->reason;
    error.status_message = status->message;
    error.details = status->details;
  }
  error.kind = kind_for(error.code, error.reason);
  error.message = fmt::format("{}: the API server sent an ERROR event {}{}{}", what, error.code,
                              error.reason.empty() ? "" : " " + error.reason,
                              error.status_message.empty() ? "" : ": " + error.status_message);
  // Expired means the version is too old for the server to resume from, so the caller has to list
  // again; other errors do not say that.
  end.reason =
      error.kind == Error::Kind::gone ? WatchEnd::Reason::expired : WatchEnd::Reason::error;
  end.message = error.message;
  end.error = std::move(error);
  return end;
}

}  // namespace

// parse_watch_event compares against these names, so a new type needs a case here and an entry in
// its table.
std::string_view type_name(WatchEvent::Type type) {
  switch (type) {
    case WatchEvent::Type::added:
      return "ADDED";
    case WatchEvent::Type::modified:
      return "MODIFIED";
    case WatchEvent::Type::deleted:
      return "DELETED";
    case WatchEvent::Type::bookmark:
      return "BOOKMARK";
    case WatchEvent::Type::error:
      return "ERROR";
  }
  return "ERROR";
}

std::expected<WatchEvent, std::string> parse_watch_event(std::string_view line,
                                                         std::size_t max_bytes) {
  auto doc = parse_document(line, max_bytes);
  if (!doc) return std::unexpected(doc.error());
  auto record = strict_json::read_as<WatchLineRecord>(*doc);
  if (!record) return std::unexpected(record.error().message());
  WatchEvent event;
  static constexpr WatchEvent::Type kTypes[] = {
      WatchEvent::Type::added, WatchEvent::Type::modified, WatchEvent::Type::deleted,
      WatchEvent::Type::bookmark, WatchEvent::Type::error};
  bool known = false;
  for (const auto type : kTypes) {
    if (record->type == type_name(type)) {
      event.type = type;
      known = true;
    }
  }
  if (!known) {
    // The unknown type comes from the server, so it is cut to 40 bytes and its control characters
    // become question marks. The message then stays short and on one line.
    std::string shown = record->type.substr(0, 40);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20) c = '?';
    return std::unexpected(fmt::format("type: unknown event type '{}'", shown));
  }
  // Checked before the event is built, so handlers get a JSON object in every event, whatever its
  // type.
  if (!record->object.is_object())
    return std::unexpected(
        fmt::format("object: expected object, found {}", strict_json::kind_name(record->object)));
  event.object = std::move(record->object);
  return event;
}

// Checks the settings once, so that later calls can rely on an http or https server address
// without a trailing slash and on a positive timeout.
std::expected<Client, Error> Client::create(Config config, ClientOptions options) {
  if (!config.server.starts_with("http://") && !config.server.starts_with("https://"))
    return std::unexpected(
        make_error(Error::Kind::argument,
                   fmt::format("server '{}' is not an http or https URL", config.server)));
  while (config.server.back() == '/') config.server.pop_back();
  if (options.timeout.count() <= 0)
    return std::unexpected(
        make_error(Error::Kind::argument, "the request deadline must be positive"));
  Client client;
  // Copies of a Client share this one configuration, and nothing changes it after this point. The
  // options are copied with each Client, which lets list_all alter its own.
  client.config_ = std::make_shared<const Config>(std::move(config));
  client.options_ = std::move(options);
  return client;
}

boost::asio::awaitable<std::expected<Json, Error>> Client::get(ResourceType type, std::string ns,
                                                               std::string name) const {
  auto call = object_call("GET", type, ns, name, "", "get");
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await send(config_, options_, std::move(*call));
}

// Fetches a single page. When the server has more, the continue token is in the result and
// following it is up to the caller; list_all does that.
boost::asio::awaitable<std::expected<ObjectList, Error>> Client::list(ResourceType type,
                                                                      std::string ns,
                                                                      ListOptions options) const {
  auto call = list_call(type, ns, options, false);
  if (!call) co_return std::unexpected(std::move(call.error()));
  // Kept apart because the call is moved into send() before to_list needs the text.
  const std::string what = call->what;
  co_return to_list(what, co_await send(config_, options_, std::move(*call)));
}

// Follows continue tokens until the server gives none and joins the pages into one list. Passing
// any limit is an error and the pages read so far are dropped, so a caller never takes part of a
// list for all of it. The Client must outlive the call, as its options are read for each page.
boost::asio::awaitable<std::expected<ObjectList, Error>> Client::list_all(
    ResourceType type, std::string ns, ListOptions options, ListAllLimits limits) const {
  const auto started = std::chrono::steady_clock::now();
  const std::string what = describe("list", type, ns, "");
  auto bound = [&](Error::Kind kind, const std::string& which) {
    return std::unexpected(make_error(kind, fmt::format("{}: {}", what, which)));
  };
  ObjectList all;
  std::unordered_set<std::string> tokens;
  std::size_t pages = 0, bytes = 0;
  while (true) {
    // Each page gets what is left of the whole call's time, at most the usual request time.
    const auto left = limits.deadline - std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - started);
    if (left.count() <= 0)
      co_return bound(Error::Kind::timeout,
                      fmt::format("more than {} ms for every page", limits.deadline.count()));
    // The copy shares the configuration, and only its options are narrowed. With a deadline of 60
    // s, 45 s already used and a usual timeout of 30 s, this page gets 15 s.
    Client page_client = *this;
    page_client.options_.timeout = std::min(options_.timeout, left);
    // Nor may one page be larger than what is left of the bytes (with room for its envelope).
    page_client.options_.max_body_bytes =
        std::min(options_.max_body_bytes, limits.max_bytes - bytes + (std::size_t{64} << 10));
    auto page = co_await page_client.list(type, ns, options);
    if (!page) co_return std::unexpected(std::move(page.error()));
    if (all.kind.empty()) {
      all.api_version = page->api_version;
      all.kind = page->kind;
    }
    all.resource_version = page->resource_version;  // every page of one list shares it
    for (Json& item : page->items) {
      // Counts the item's compact JSON text, not the bytes received, so whitespace in the answer
      // does not count.
      bytes += item.dump().size();
      all.items.push_back(std::move(item));
    }
    // Tested after a page has been added, so exactly max_items is still accepted.
    if (all.items.size() > limits.max_items)
      co_return bound(Error::Kind::too_large, fmt::format("more than {} items", limits.max_items));
    // Besides stopping here, this keeps `bytes` at or below max_bytes for the next page, so the
    // unsigned subtraction above cannot wrap around.
    if (bytes > limits.max_bytes)
      co_return bound(Error::Kind::too_large, fmt::format("more than {} bytes", limits.max_bytes));
    if (page->continue_token.empty()) break;
    // Reached only when another page follows. With max_pages at 3, a list that ends on its third
    // page succeeds, and one whose third page has a token fails.
    if (++pages >= limits.max_pages)
      co_return bound(Error::Kind::too_large, fmt::format("more than {} pages", limits.max_pages));
    // A token seen before would lead to pages already read, and the loop would go on until another
    // limit stopped it.
    if (!tokens.insert(page->continue_token).second)
      co_return bound(Error::Kind::decode, "the server gave a continue token a second time");
    options.continue_token = std::move(page->continue_token);
    options.resource_version.clear();  // the token carries it
  }
  co_return all;
}

boost::asio::awaitable<std::expected<Json, Error>> Client::create(ResourceType type, std::string ns,
                                                                  Json object) const {
  auto path = collection_path(type, ns);
  if (!path) co_return std::unexpected(std::move(path.error()));
  // An empty namespace can stand for all of them in a list, but a new object has to go into one.
  if (type.namespaced && ns.empty())
    co_return std::unexpected(make_error(
        Error::Kind::argument, fmt::format("create {}: a namespace is needed", type.plural)));
  if (!object.is_object())
    co_return std::unexpected(
        make_error(Error::Kind::argument,
                   fmt::format("create {}: the object is not a JSON object", type.plural)));
  Call call;
  call.method = "POST";
  call.path = std::move(*path);
  call.content_type = kJson;
  call.body = object.dump();
  // The name serves only the messages and may be empty, since the server can generate one.
  call.what = describe("create", type, ns, metadata_string(object, "name"));
  co_return co_await send(config_, options_, std::move(call));
}

// Like create(), but for an object that is already JSON text.
boost::asio::awaitable<std::expected<Json, Error>> Client::create_encoded(
    ResourceType type, std::string ns, std::string name, std::string object_json) const {
  auto path = collection_path(type, ns);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (type.namespaced && ns.empty())
    co_return std::unexpected(make_error(
        Error::Kind::argument, fmt::format("create {}: a namespace is needed", type.plural)));
  Call call;
  call.method = "POST";
  call.path = std::move(*path);
  call.content_type = kJson;
  // Sent exactly as given, without parsing. `name` is not compared with the text and is used only
  // in messages, so the caller must supply a valid object.
  call.body = std::move(object_json);
  call.what = describe("create", type, ns, name);
  co_return co_await send(config_, options_, std::move(call));
}

namespace {
// The common part of replace() and replace_status(); an empty subresource means the object itself.
// The name is looked up first, since without it there is no URL to send to.
boost::asio::awaitable<std::expected<Json, Error>> replace_at(std::shared_ptr<const Config> config,
                                                              ClientOptions options,
                                                              ResourceType type, std::string ns,
                                                              Json object,
                                                              std::string subresource) {
  const std::string verb = subresource.empty() ? "replace" : "replace status of";
  auto name = name_of(object, verb);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto call = object_call("PUT", type, ns, *name, subresource, verb);
  if (!call) co_return std::unexpected(std::move(call.error()));
  call->content_type = kJson;
  // The object goes out as it is. If it has a metadata.resourceVersion, the API server refuses the
  // write when the stored object has a newer one.
  call->body = object.dump();
  co_return co_await send(std::move(config), std::move(options), std::move(*call));
}

boost::asio::awaitable<std::expected<Json, Error>> patch_at(std::shared_ptr<const Config> config,
                                                            ClientOptions options,
                                                            ResourceType type, std::string ns,
                                                            std::string name, PatchType patch_type,
                                                            Json patch, std::string subresource) {
  auto call = object_call("PATCH", type, ns, name, subresource,
                          subresource.empty() ? "patch" : "patch status of");
  if (!call) co_return std::unexpected(std::move(call.error()));
  // A merge patch has to be an object and a JSON patch an array of operations. A mismatch is
  // reported here, before anything is sent with a content type that does not fit the body.
  if (patch_type == PatchType::merge ? !patch.is_object() : !patch.is_array())
    co_return std::unexpected(make_error(
        Error::Kind::argument, fmt::format("{}: a {} patch must be a JSON {}", call->what,
                                           patch_type == PatchType::merge ? "merge" : "JSON",
                                           patch_type == PatchType::merge ? "object" : "array")));
  call->content_type = patch_content_type(patch_type);
  call->body = patch.dump();
  co_return co_await send(std::move(config), std::move(options), std::move(*call));
}
}  // namespace

boost::asio::awaitable<std::expected<Json, Error>> Client::replace(ResourceType type,
                                                                   std::string ns,
                                                                   Json object) const {
  co_return co_await replace_at(config_, options_, std::move(type), std::move(ns),
                                std::move(object), "");
}

boost::asio::awaitable<std::expected<Json, Error>> Client::patch(ResourceType type, std::string ns,
                                                                 std::string name,
                                                                 PatchType patch_type,
                                                                 Json patch) const {
  co_return co_await patch_at(config_, options_, std::move(type), std::move(ns), std::move(name),
                              patch_type, std::move(patch), "");
}

boost::asio::awaitable<std::expected<Json, Error>> Client::remove(ResourceType type, std::string ns,
                                                                  std::string name,
                                                                  DeleteOptions options) const {
  auto call = object_call("DELETE", type, ns, name, "", "delete");
  if (!call) co_return std::unexpected(std::move(call.error()));
  // The body is sent even when no option is set; the server then applies its defaults.
  Json body = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
  // The server deletes only an object with this uid, so one created again under the same name
  // after the caller looked is spared.
  if (options.precondition_uid) body["preconditions"]["uid"] = *options.precondition_uid;
  if (options.precondition_resource_version)
    body["preconditions"]["resourceVersion"] = *options.precondition_resource_version;
  if (options.propagation_policy)
    body["propagationPolicy"] = propagation_name(*options.propagation_policy);
  // Tests whether a value is present, not whether it is nonzero, so a period of 0 is sent and asks
  // for immediate deletion.
  if (options.grace_period_seconds) body["gracePeriodSeconds"] = *options.grace_period_seconds;
  call->content_type = kJson;
  call->body = body.dump();
  co_return co_await send(config_, options_, std::move(*call));
}

boost::asio::awaitable<std::expected<Json, Error>> Client::get_status(ResourceType type,
                                                                      std::string ns,
                                                                      std::string name) const {
  auto call = object_call("GET", type, ns, name, "status", "get status of");
  if (!call) co_return std::unexpected(std::move(call.error()));
  co_return co_await send(config_, options_, std::move(*call));
}

boost::asio::awaitable<std::expected<Json, Error>> Client::replace_status(ResourceType type,
                                                                          std::string ns,
                                                                          Json object) const {
  // A write to the status subresource changes the status and leaves the spec as it is stored.
  co_return co_await replace_at(config_, options_, std::move(type), std::move(ns),
                                std::move(object), "status");
}

boost::asio::awaitable<std::expected<Json, Error>> Client::patch_status(
    ResourceType type, std::string ns, std::string name, PatchType patch_type, Json patch) const {
  co_return co_await patch_at(config_, options_, std::move(type), std::move(ns), std::move(name),
                              patch_type, std::move(patch), "status");
}

boost::asio::awaitable<std::expected<Json, Error>> Client::get_metadata(ResourceType type,
                                                                        std::string ns,
                                                                        std::string name) const {
  auto call = object_call("GET", type, ns, name, "", "get metadata of");
  if (!call) co_return std::unexpected(std::move(call.error()));
  // The path is the same as for get(); this header alone makes the server leave out everything but
  // the metadata.
  call->accept = kMetadataObject;
  co_return co_await send(config_, options_, std::move(*call));
}

boost::asio::awaitable<std::expected<ObjectList, Error>> Client::list_metadata(
    ResourceType type, std::string ns, ListOptions options) const {
  // Like list(), this reads one page and leaves a continue token in the result for the caller.
  auto call = list_call(type, ns, options, true);
  if (!call) co_return std::unexpected(std::move(call.error()));
  const std::string what = call->what;
  co_return to_list(what, co_await send(config_, options_, std::move(*call)));
}

// Streams events to `on_event` until the server, the handler, a cancellation or a deadline ends
// the watch. Ends that a caller can expect, an ERROR event among them, come back as a WatchEnd;
// refusals, broken connections and unreadable lines come back as an Error.
boost::asio::awaitable<std::expected<WatchEnd, Error>> Client::watch(
    ResourceType type, std::string ns, WatchOptions options, WatchHandler on_event,
    http::Cancellation cancellation) const {
  auto path = collection_path(type, ns);
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (options.timeout.count() <= 0)
    co_return std::unexpected(
        make_error(Error::Kind::argument, "a watch timeout must be positive"));
  Query query;
  query.add("watch", "1");
  query.add_if("resourceVersion", options.resource_version);
  query.add_if("labelSelector", options.label_selector);
  query.add_if("fieldSelector", options.field_selector);
  if (options.allow_bookmarks) query.add("allowWatchBookmarks", "true");
  // Asks the server to close the stream by itself after this many seconds.
  query.add("timeoutSeconds", std::to_string(options.timeout.count()));
  Call call;
  call.path = std::move(*path);
  call.query = query.text();
  call.what = describe(options.metadata_only ? "watch metadata of" : "watch", type, ns, "");
  if (options.metadata_only) call.accept = kMetadataObject;

  auto request = make_request(*config_, options_, call);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The client waits longer than the server was asked to: 300 s of watching with a request timeout
  // of 30 s gives 330 s. The server normally closes first, and the client's deadline is left for
  // one that has gone silent.
  request->timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.timeout) + options_.timeout;

  WatchReader reader{&on_event, options_.max_event_bytes, {}, {}, {}, {}, false};
  // A stream that ends before its first event then still reports the version it started from, not
  // an empty one.
  reader.last_resource_version = options.resource_version;
  auto response = co_await http::stream(
      std::move(*request), [&reader](std::string_view chunk) { return reader.feed(chunk); },
      cancellation);

  // What the reader found is looked at before the response, because a false from feed() ends the
  // stream and the reader knows the reason for it.
  if (reader.failure) {
    Error e = std::move(*reader.failure);
    e.message = fmt::format("{} failed: {}", call.what, e.message);
    co_return std::unexpected(std::move(e));
  }
  if (reader.ended_by)
    co_return end_for_error_event(call.what, *reader.ended_by, reader.last_resource_version);
  WatchEnd end;
  if (!response) {
    // A cancellation and the client's deadline are ordinary ends of a watch and keep the resume
    // version; other transport failures are errors.
    switch (response.error().kind) {
      case http::Error::Kind::cancelled:
        end.reason = WatchEnd::Reason::stopped;
        end.message = fmt::format("{}: stopped", call.what);
        break;
      case http::Error::Kind::timeout:
        end.reason = WatchEnd::Reason::deadline;
        end.message = fmt::format("{}: the client's deadline passed", call.what);
        break;
      default:
        co_return std::unexpected(from_http(call.what, response.error()));
    }
  } else if (!response->ok()) {
    // An error status means the watch was refused as a whole, unlike an ERROR event inside a
    // stream that had begun.
    co_return std::unexpected(error_from_answer(call.what, response->status, response->body));
  } else {
    // A last line without its line break still counts.
    if (!reader.buffer.empty()) {
      const std::string rest = std::exchange(reader.buffer, {});
      reader.line(rest);
      if (reader.failure) {
        Error e = std::move(*reader.failure);
        e.message = fmt::format("{} failed: {}", call.what, e.message);
        co_return std::unexpected(std::move(e));
      }
      if (reader.ended_by)
        co_return end_for_error_event(call.what, *reader.ended_by, reader.last_resource_version);
    }
    end.reason = reader.stopped ? WatchEnd::Reason::stopped : WatchEnd::Reason::closed;
    end.message = fmt::format("{}: the server ended the stream", call.what);
  }
  // Set for each end that gets this far, so the caller can pass it as resource_version of the next
  // watch and go on from there.
  end.last_resource_version = reader.last_resource_version;
  co_return end;
}

}  // namespace kube
