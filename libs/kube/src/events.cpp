// Events on objects: building the events.k8s.io/v1 Event, and recording it.
#include "kube/events.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

namespace kube {
namespace {

using Json = nlohmann::json;

// The API server rejects events whose fields exceed its limits, so long text is cut to these sizes
// instead of losing the event.
constexpr std::size_t kMaxNoteBytes = 1024;
constexpr std::size_t kMaxShortFieldBytes = 128;
// The longest DNS subdomain name that Kubernetes accepts.
constexpr std::size_t kMaxNameBytes = 253;

// The first `limit` bytes of `text` or fewer, never splitting a UTF-8 sequence.
std::string cut_utf8(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // text[end] is the first byte left out, and it exists because the text is longer than the limit.
  // While it is a continuation byte, the cut moves back: for "aé" (61 C3 A9) and a limit of 2, end
  // goes from 2 to 1 and "a" remains.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// Reads a string at the top level when `section` is null, or one level down otherwise. A missing
// key or a value of another type gives an empty string, so callers need no checks of their own.
std::string string_at(const Json& object, const char* section, const char* key) {
  const Json* where = &object;
  if (section != nullptr) {
    auto it = object.find(section);
    if (it == object.end() || !it->is_object()) return {};
    where = &*it;
  }
  auto it = where->find(key);
  return it != where->end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The arguments are fallbacks for objects that carry no apiVersion or kind, as is usual for the
// items of a list. Anything but a JSON object yields an empty reference.
ObjectReference reference_to(const Json& object, std::string_view api_version,
                             std::string_view kind) {
  ObjectReference ref;
  if (!object.is_object()) return ref;
  ref.api_version = string_at(object, nullptr, "apiVersion");
  if (ref.api_version.empty()) ref.api_version = std::string(api_version);
  ref.kind = string_at(object, nullptr, "kind");
  if (ref.kind.empty()) ref.kind = std::string(kind);
  ref.namespace_name = string_at(object, "metadata", "namespace");
  ref.name = string_at(object, "metadata", "name");
  ref.uid = string_at(object, "metadata", "uid");
  ref.resource_version = string_at(object, "metadata", "resourceVersion");
  return ref;
}

Json make_event(const ObjectReference& regarding, const EventDetails& details,
                const EventSource& source, WallClock::time_point now) {
  // The time in nanoseconds, written in hex, sets apart the names of successive events on one
  // object. With 16 digits and the dot the suffix takes 17 bytes, which leaves 236 of the 253 for
  // the object's name.
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%llx", static_cast<unsigned long long>(nanos.count()));
  // The name must stay a DNS subdomain: cut the object's part, and no label may end in '-' or
  // '.' where the cut fell.
  std::string name = regarding.name.substr(0, kMaxNameBytes - std::string_view(suffix).size());
  while (!name.empty() && (name.back() == '-' || name.back() == '.')) name.pop_back();
  name += suffix;

  Json ref = {
      {"apiVersion", regarding.api_version}, {"kind", regarding.kind}, {"name", regarding.name}};
  // Fields that are not known are left out, not sent as empty strings.
  if (!regarding.namespace_name.empty()) ref["namespace"] = regarding.namespace_name;
  if (!regarding.uid.empty()) ref["uid"] = regarding.uid;
  if (!regarding.resource_version.empty()) ref["resourceVersion"] = regarding.resource_version;

  // An object without a namespace has its event stored in "default", while `regarding` still shows
  // no namespace. Every free-text field goes through cut_utf8, so the cuts leave valid UTF-8
  // valid.
  return Json{
      {"apiVersion", "events.k8s.io/v1"},
      {"kind", "Event"},
      {"metadata",
       {{"name", name},
        {"namespace", regarding.namespace_name.empty() ? "default" : regarding.namespace_name}}},
      {"eventTime", format_micro_time(now)},
      {"regarding", std::move(ref)},
      {"type", details.type == EventType::warning ? "Warning" : "Normal"},
      {"reason", cut_utf8(details.reason, kMaxShortFieldBytes)},
      {"action", cut_utf8(details.action, kMaxShortFieldBytes)},
      {"note", cut_utf8(details.note, kMaxNoteBytes)},
      {"reportingController", cut_utf8(source.reporting_controller, kMaxShortFieldBytes)},
      {"reportingInstance", cut_utf8(source.reporting_instance, kMaxShortFieldBytes)},
  };
}

// The clock is passed in, so event names and times can be made predictable.
EventRecorder::EventRecorder(Client client, EventSource source,
                             std::function<WallClock::time_point()> now)
    : client_(std::move(client)), source_(std::move(source)), now_(std::move(now)) {}

// The arguments are taken by value because a coroutine may run after the caller's expression has
// ended; references could dangle by then. The recorder itself must live until the call completes.
boost::asio::awaitable<std::expected<Json, Error>> EventRecorder::record(
    ObjectReference regarding, EventDetails details) const {
  Json event = make_event(regarding, details, source_, now_());
  // Copied out before the event is moved into the request. Taking it from the event ensures that
  // the request's namespace and the one in the metadata agree.
  std::string ns = event["metadata"]["namespace"];
  co_return co_await client_.create(resources::events(), std::move(ns), std::move(event));
}

}  // namespace kube
