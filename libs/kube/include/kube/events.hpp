// Events (events.k8s.io/v1) that controllers record on the objects they work on, for
// `kubectl describe` and `kubectl events` to show.
//
// make_event() builds the Event from a reference and the time (pure); EventRecorder sends it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kube/client.hpp"
#include "kube/micro_time.hpp"

namespace kube {

// The object an Event is about.
struct ObjectReference {
  std::string api_version;  // "tarnwick.io/v1alpha1", "v1", ...
  std::string kind;
  std::string namespace_name;  // empty for a cluster-scoped object
  std::string name;
  std::string uid;
  std::string resource_version;
};

// The reference to `object` (its apiVersion, kind and metadata); `kind` and `api_version` fill
// in what the object does not carry (items of a list have neither).
ObjectReference reference_to(const nlohmann::json& object, std::string_view api_version = {},
                             std::string_view kind = {});

enum class EventType { normal, warning };

struct EventDetails {
  EventType type = EventType::normal;
  std::string reason;  // CamelCase, why the action was taken: "Reconciled", "CertificateFailed"
  std::string action;  // what was done: "Reconcile", "CreateDeployment"
  std::string note;    // for people; cut to 1024 bytes (at a UTF-8 character boundary)
};

// Who records the events: the controller's name ("tarnwick.io/bouncer-operator") and this
// instance of it (its pod name).
struct EventSource {
  std::string reporting_controller;
  std::string reporting_instance;
};

// The Event about `regarding` at `now`, named "<object name>.<hex nanoseconds since the epoch>"
// as Kubernetes' own recorders name them, in the object's namespace ("default" for
// cluster-scoped objects). reason, action, reportingController and reportingInstance are cut to
// the API server's 128 bytes.
nlohmann::json make_event(const ObjectReference& regarding, const EventDetails& details,
                          const EventSource& source, WallClock::time_point now);

// Records Events through a client. Copies share nothing but the client; use from any coroutine.
class EventRecorder {
 public:
  EventRecorder(
      Client client, EventSource source,
      std::function<WallClock::time_point()> now = [] { return WallClock::now(); });

  // Creates the Event about `regarding`; answers the Event as the server stored it. A failure
  // to record is for the caller to log: it should not fail the work the Event describes.
  boost::asio::awaitable<std::expected<nlohmann::json, Error>> record(ObjectReference regarding,
                                                                      EventDetails details) const;

 private:
  Client client_;
  EventSource source_;
  std::function<WallClock::time_point()> now_;
};

}  // namespace kube
